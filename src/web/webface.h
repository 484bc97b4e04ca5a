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
// answer's body is built from the core's line view once the station has
// changed, at most once every kBuildIntervalMs (and once more when it ends),
// and kept, and the records' bodies grow by the records the log has gained;
// a request only takes the body as it is.
#ifndef WEBFACE_H
#define WEBFACE_H

#include "httpaddress.h"
#include "stationview.h"

#include <QByteArray>
#include <QByteArrayList>
#include <QElapsedTimer>
#include <QHttpServer>
#include <QHttpServerRequest>
#include <QHttpServerResponder>
#include <QHttpServerResponse>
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

    // What --name says, on both programs.
    static const QString kNameHelp;
    // Why name cannot name a station (empty, or not one line of printable
    // text); empty when it can.
    static QString nameProblem(const QString &name);
    // The station's name on the page, in /api/status and on /metrics; empty:
    // the host name.
    void setStationName(const QString &name) { stationName = name; }

    // The station shown from now on; null: none (not started yet).
    void show(const Station *station);

    // The station as it is now.
    StationView view() const;

private:
    // response to a GET; to a HEAD its head alone. body, when given, is the
    // body in blocks, in place of response's own.
    static void answer(const QHttpServerRequest &request, QHttpServerResponder &&responder,
                       const QHttpServerResponse &response, const QByteArrayList &body = {});
    // Each path's answer to a GET; the records' give the head alone, their
    // body being recordLines and recordsCsv.
    QHttpServerResponse pageResponse();
    QHttpServerResponse statusResponse();
    QHttpServerResponse resultsResponse();
    QHttpServerResponse csvResponse();
    QHttpServerResponse metricsResponse();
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
    // The records' bodies take the records the log has gained since: a
    // record is rendered once, whatever the number before it.
    void takeRecords();
    // text at the end of blocks: in the last block while it stays within
    // kRecordBlockBytes, else in a new one.
    static void appendInBlocks(QByteArrayList &blocks, const QByteArray &text);

    QHttpServer server;
    HttpGate *gate; // this face's until listen() binds it to server
    QPointer<const Station> station;
    QString stationName;
    QString error;
    quint64 generation = 1; // counts the station's changes
    Body page;
    Body status;
    Body metrics;
    // The records' bodies in blocks of about kRecordBlockBytes. A block once
    // full is never written to again, so that an answer still being sent
    // shares all but the last with the body as it grows, and clients that
    // do not read hold no copy of their own of a shift's records.
    static constexpr qsizetype kRecordBlockBytes = 64 * 1024;
    QByteArrayList recordLines; // /api/results: the session's records in the log, a line each
    QByteArrayList recordsCsv;  // /results.csv: the same
    qsizetype recordsTaken = 0;
    QElapsedTimer recordsAge;
};

#endif // WEBFACE_H
