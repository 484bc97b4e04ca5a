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
    // A board's state as the tiles show it, with the window's colours.
    enum class State
    {
        waiting,  // no board on the port (yet, or any more): ready for the next
        finding,  // probing for the device
        updating, // the device answered; the image is going over
        updated,
        failed
    };
    static constexpr State kUnderWay[] = {State::finding, State::updating};
    // The state's name in the JSON and the page: waiting, finding...
    static QString stateName(State state);
    // The word a tile shows for it.
    static QString stateText(State state);

    struct Board
    {
        QString port;
        QString name;   // the port's short name (ttyUSB0)
        QString serial; // what tells the adapter apart: its serial number; empty when unknown
        State state = State::waiting;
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
    QString keyId;          // the trusted key the image's signature verified with; empty: none
    QString trustedComment; // the signature's trusted comment
    QString watch;
    QStringList ports;
    qint64 updated = 0;
    qint64 failed = 0;
    qint64 stopped = 0;
    qint64 leftAlone = 0;
    qint64 sentBytes = 0;
    double boardsPerHour = -1; // -1: too early to say
    QString lastFailure;
    QString holding; // why no new board is started; empty while they are
    // Finished runs by result name, every result listed.
    QList<QPair<QString, qint64>> finished;
    QList<Board> boards;

    qint64 boardsIn(State state) const;
    // Boards being updated now.
    qint64 underWay() const;
    // The /api/status object (keys in docs/http.md).
    QJsonObject toJson() const;
    // The page: the template with the set-up, the totals and the boards as a
    // plain table filled in, for a browser that runs no script.
    QByteArray page(const QByteArray &pageTemplate, int pollMs, int refreshSeconds) const;
};

#endif // STATIONVIEW_H
