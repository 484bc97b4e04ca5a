// The station seen from a browser and scraped by Prometheus: a read-only
// face over the station core, served by Qt's HTTP server in the station's
// event loop behind HttpGate. No request starts, stops or changes anything.
//
//   /              the page: file, hashes, what is watched, a tile per
//                  board, the totals; live with scripts, a refreshed table
//                  without
//   /api/status    the same as JSON
//   /api/results   this run's records, one JSON object per line
//   /results.csv   the same as CSV
//   /metrics       Prometheus' text format
//
// A request costs the same however long the shift behind the station: each
// answer's body is built from the core's line view and records once the
// station has changed, at most once every kBuildIntervalMs (and once more
// when it ends), and kept; a request only takes the body as it is.
#ifndef WEBFACE_H
#define WEBFACE_H

#include "httpaddress.h"
#include "stationview.h"

#include <QByteArray>
#include <QByteArrayList>
#include <QElapsedTimer>
#include <QHttpServer>
#include <QJsonObject>
#include <QObject>
#include <QPointer>
#include <QString>

#include <functional>

class HttpGate;
class Station;

class WebFace : public QObject
{
    Q_OBJECT

public:
    static constexpr int kPollMs = 1000;      // the page asks for the status this often
    static constexpr int kRefreshSeconds = 5; // the page without scripts reloads this often
    // A body is built again at most this often, a quarter of the page's
    // poll: a screen sees what is at most this old.
    static constexpr int kBuildIntervalMs = kPollMs / 4;

    explicit WebFace(QObject *parent = nullptr);

    // Listens at address; false with errorString() (the port is in use, the
    // address is not this computer's...).
    bool listen(const HttpAddress &address);
    QString errorString() const { return error; }
    // http://HOST:PORT/ once listening (the port the system chose for 0).
    QString url() const;
    // Listening at an address of every interface (0.0.0.0, ::): the
    // station is reachable from the network, which says so and where;
    // empty otherwise.
    QString networkWarning() const;

    // The station shown from now on; null: none (not started yet).
    void show(const Station *station);

    // The station as it is now.
    StationView view() const;
    // This run's records, oldest first: each as the results log holds it
    // (one compact JSON line) or, without a log, the result's own fields...
    QByteArrayList recordLines() const;
    // ...and the same, parsed.
    QList<QJsonObject> records() const;

private:
    // One answer's body, kept until the station changes.
    struct Body
    {
        QByteArray bytes;
        quint64 generation = 0; // of the station it was built from; 0: never built
        QElapsedTimer age;
    };
    // body, built again with build() when it is out of date.
    const QByteArray &current(Body &body, const std::function<QByteArray()> &build);
    void changed() { ++generation; }

    QHttpServer server;
    HttpGate *gate; // this face's until listen() binds it to server
    QPointer<const Station> station;
    QString error;
    quint64 generation = 1; // counts the station's changes
    Body page;
    Body status;
    Body results;
    Body csv;
    Body metrics;
};

#endif // WEBFACE_H
