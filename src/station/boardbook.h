// What the station shows of each port it has run: a board per port, with
// where its run is, the steps of that run, and this session's last results.
// Bounded for a station running a whole shift: the last kKeptBoards results
// (the log keeps them all), and beside the ports present at most kGoneBoards
// whose path went. The station tells it what happens on each port, once the
// port's news is due (PortNews); LineView renders it.
#ifndef BOARDBOOK_H
#define BOARDBOOK_H

#include "portreport.h"

#include <QByteArray>
#include <QDateTime>
#include <QElapsedTimer>
#include <QList>
#include <QString>

#include <deque>
#include <map>

class PortNews;

class BoardBook
{
public:
    // Where a board is, as a face shows it.
    enum class BoardState
    {
        finding,   // the port is open and probed: no device has answered yet
        updating,  // the device answered; the image is going over
        finished,  // the run has its result (recorded); station mode: the board is still there
        ready,     // station mode: silent long enough; the next board that answers is updated
        held,      // station mode: silent long enough, but the station holds new devices (the
                   // words say why): no board is started, the last result stands
        leftAlone, // station mode: answered within the settle time after its update and not
                   // updated again (recorded): the same board restarting, or one placed too soon
        gone       // the port's path went away
    };

    // A step of a run, as a face lists it.
    struct Event
    {
        QDateTime at; // UTC
        QString what; // RunMessages' wording, without the port
    };

    // One port the station has run, now.
    struct Board
    {
        QString port;   // as the station names it (the path given or matched)
        QString label;  // the port as a line shows it (escaped, one line)
        QString name;   // the socket as the engineer named it: the watched path's own name
                        // (station-1, a by-id link), or the port as given
        QString node;   // the device node it led to when its last run began (ttyUSB0, pts/3)
        QString serial; // what tells its adapter apart (the system's serial number, or from a
                        // by-id name); empty when unknown
        BoardState state = BoardState::finding;
        int percent = 0;        // of the file sent, in whole percent
        qint32 offset = 0;      // file bytes sent so far
        qint32 fileSize = 0;    // bytes of the firmware file
        qint64 imageSize = 0;   // bytes the device gets: the file padded to whole packets
        QByteArray version;     // hex of the device's version; empty until it answered
        QString words;          // the port's line now, without the port (RunMessages' wording)
        double seconds = 0;     // of the run under way so far, or of the last run
        int runs = 0;           // runs started on this port
        int leftAlone = 0;      // times its board answered again within the settle time
        bool hasResult = false; // a run on this port has a result...
        PortReport last;        // ...this one
        // The run under way's steps, or the last run's: its start, the device
        // found with its version, the progress by tenths, its end. None once
        // the port's path has gone.
        QList<Event> events;
    };

    // The results kept for a face: this session's last boards, so that a
    // station running a whole shift stays flat. The log keeps them all.
    static constexpr int kKeptBoards = 1000;
    // Boards whose path went (each board with a name of its own) kept in
    // view beside the ports present, the last gone first: a shift of such
    // boards keeps no more.
    static constexpr int kGoneBoards = 32;
    // A run's progress is among its events every this many percent.
    static constexpr int kEventPercentStep = 10;

    // A board whose port has news on its way (news) is never forgotten.
    // Watching, a board is named by its path's own name; else by the port as
    // given. Every device gets the file of fileSize bytes, imageSize padded.
    BoardBook(const PortNews &news, bool watching, qint32 fileSize, qint64 imageSize);

    // A run began on port, which led to node, with the adapter the system
    // told apart (PortIdentity::adapter; empty when it did not); first: its
    // board's first attempt, as far as the station can tell.
    void started(const QString &port, const QString &node, const QString &adapter, bool first);
    void found(const QString &port, const QByteArray &versionHex);
    // The run has been sent offset bytes of fileSize. Returns the bytes
    // beyond the furthest it was sent before: a device may ask for a block
    // again, or ask ahead and come back.
    qint32 progressed(const QString &port, int percent, qint32 offset, qint32 fileSize);
    // Silent long enough: the next board that answers is updated...
    void ready(const QString &port);
    // ...or none is, for why; the last result stands.
    void held(const QString &port, const QString &why);
    // Every held board now says why.
    void heldFor(const QString &why);
    // The port's path went: its records stay, the steps of its last run go.
    void gone(const QString &port);
    // Past kGoneBoards boards whose path went, the ones gone longest are
    // forgotten (their records stay in the log). Once a board gone is told.
    void keepBounded();
    // The run under way on port was its board's first attempt: true once a
    // run, for the result that counts as that attempt.
    bool takeFirstAttempt(const QString &port);
    // report is recorded: its board shows it, among this session's results.
    // Returns the bytes of an update's last packet not counted yet by
    // progressed(), which counts where each packet begins.
    qint32 recorded(const PortReport &report);

    // The ports present, in the order they first appeared, then at most
    // kGoneBoards whose path went, the last gone first.
    QList<Board> boards() const;
    // The port's board; a Board with an empty port when there is none.
    Board board(const QString &port) const;
    // This session's last kKeptBoards results, oldest first.
    QList<PortReport> records() const;
    // Those of port, oldest first.
    QList<PortReport> history(const QString &port) const;

private:
    struct Entry
    {
        Board board;
        quint64 order = 0;         // when the port first appeared
        quint64 goneOrder = 0;     // when its path went (gone)
        bool firstAttempt = false; // the run under way is its board's first
        QElapsedTimer clock;       // of the run under way
        qint32 furthest = 0;       // the furthest offset the run under way was sent, counted
    };

    Entry &entry(const QString &port);
    static void addEvent(Board &board, const QDateTime &at, QString what);

    const PortNews &news;
    const bool watching;
    const qint32 fileBytes;  // of the firmware file...
    const qint64 imageBytes; // ...and of the image the devices get
    std::map<QString, Entry> entries;
    quint64 nextOrder = 0;
    std::deque<PortReport> results; // the session's last kKeptBoards
};

#endif // BOARDBOOK_H
