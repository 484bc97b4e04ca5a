// What the web face shows of a station at one moment, taken from the core
// when a request comes and dropped with its answer: the set-up, the totals
// and a board per port. Plain data, so that each rendering (JSON, the page,
// the metrics) is one function of it.
#ifndef STATIONVIEW_H
#define STATIONVIEW_H

#include <QByteArray>
#include <QJsonObject>
#include <QList>
#include <QPair>
#include <QString>
#include <QStringList>

struct StationView
{
    struct Board
    {
        QString port;
        QString name;      // what tells the port apart from the others
        QString serial;    // the adapter's serial number; empty when unknown
        QString state;     // waiting, finding, updating, updated, failed
        QString stateText; // the window's word for it
        int percent = 0;
        QString version;    // hex of the version reply; empty when none came
        double seconds = 0; // so far, or the run's time
        QString result;     // the record's result once there is one
        QString reason;     // the failure's message; empty otherwise
    };

    QString programName;
    QString programVersion;
    QString host;
    qint64 startMs = 0; // since the epoch
    bool running = false;
    QString file;
    qint64 imageBytes = 0;
    QString imageSha256;
    QString watch;
    QStringList ports;
    qint64 updated = 0;
    qint64 failed = 0;
    qint64 leftAlone = 0;
    qint64 sentBytes = 0;
    double boardsPerHour = -1; // -1: too early to say
    QString lastFailure;
    // Finished runs by result name, every result listed.
    QList<QPair<QString, qint64>> finished;
    QList<Board> boards;

    // The states of a board being updated now.
    static QStringList underWayStates();
    qint64 boardsIn(const QString &state) const;
    // Boards being updated now.
    qint64 underWay() const;
    // The /api/status object (keys in docs/http.md).
    QJsonObject toJson() const;
    // The page: the template with the set-up, the totals and the boards as a
    // plain table filled in, for a browser that runs no script.
    QByteArray page(const QByteArray &pageTemplate, int pollMs, int refreshSeconds) const;
};

#endif // STATIONVIEW_H
