// The station core: one engine per device, all in one event loop and all at
// the same time, so that one device's failure never stops or slows another.
// Given a list of ports, it ends when every port has its result; given a
// watch pattern, it updates each device whose path appears and runs until
// stop(). A device is known by what it is, not by its path: two watched
// paths that lead to one device make one run. After a run the port stays
// watched (DeviceRun): a board that restarts within the settle time is left
// alone, the next board after it is updated. A watched path is the board's
// name (udev's by-id names carry the adapter's or the board's serial
// number): a path that comes back within the settle time after an update is
// the same board restarting, whatever tty it now leads to. Every board left
// alone is a record of its own (PortReport::Result::leftAlone), since the
// host cannot tell a restart from a board swapped in too soon.
//
// Everything a station promises is kept here, the same for every face (the
// command line, the station window, the HTTP face): every result is recorded
// in the results log before it is reported (deviceFinished() is its
// confirmation), and the totals and each board's state and history are the
// core's. Records wait for a slow or refusing disk, never dropped: while
// settings.maxRecordsBehind are not on the disk yet, or the log refuses one
// (a full disk: it is kept and tried again), no new device is started, and
// once the log has every record they are again. A stop() gives the records
// still waiting kRecordsWaitMs; those the log has not taken by then are
// reported as not logged, and recordsNotWritten() hands them on. A face starts and stops the
// station and shows what it reports; it writes no record and keeps no count of its own.
#ifndef STATION_H
#define STATION_H

#include "boardbook.h"
#include "devicerun.h"
#include "imagesignature.h"
#include "portnews.h"
#include "portreport.h"
#include "portwatcher.h"

#include <QByteArray>
#include <QByteArrayList>
#include <QDateTime>
#include <QElapsedTimer>
#include <QList>
#include <QObject>
#include <QString>
#include <QStringList>
#include <QTimer>

#include <deque>
#include <map>
#include <memory>

class RecordWriter;
class ResultsLog;

class Station : public QObject
{
    Q_OBJECT

public:
    struct Settings
    {
        // Taken once: every device gets this image, whatever the file on disk
        // becomes meanwhile. Required.
        std::shared_ptr<const ImageSnapshot> image;
        // Who signed image, as its signature was verified before the
        // station was made; every record carries it. Empty: no key trusted.
        ImageSignature::Signer signer;
        QStringList ports;     // update these, in order; or...
        QString watchPattern;  // ...watch for paths matching this (station mode)
        int findTimeoutMs = 0; // a device that has not answered within this fails; 0: never
        int settleMs = kDefaultSettleMs; // station mode: silence that makes a board removed
        QString logPath;                 // the results log (create() opens it); empty: no log
        // Records not on the disk yet past which no new device is started.
        int maxRecordsBehind = kMaxRecordsBehind;
    };

    // What a face shows of each port (BoardBook).
    using BoardState = BoardBook::BoardState;
    using Event = BoardBook::Event;
    using Board = BoardBook::Board;

    // Since start().
    struct Totals
    {
        int updated = 0;          // boards that confirmed the whole image
        int failed = 0;           // runs that ended otherwise, by the device's or the line's doing
        int stopped = 0;          // runs the operator or a signal ended (stop())
        int leftAlone = 0;        // left-alone records: answers within the settle time, not updated
        int notLogged = 0;        // results whose record could not be written...
        int updatedNotLogged = 0; // ...of which boards updated
        int running = 0;          // runs without a result (or whose record is not confirmed yet)
        qint64 bytesSent = 0;     // file bytes the devices took, every run together
        QDateTime startedAt;      // start(), UTC; invalid before
        qint64 elapsedMs = 0;     // since start(), until done()
        QString lastFailure;      // the message of the last failed run; empty when none
        bool holding = false;     // no new device is started...
        QString holdReason;       // ...and why, as holding() said it
        std::map<PortReport::Result, int> byResult; // runs ended, by result (absent: none yet)

        int updatedRecently = 0; // boards updated over the last rateWindowMs...
        qint64 rateWindowMs = 0; // ...kRateWindowMs, or the time since start() when shorter
        int firstTried = 0;      // boards tried: first attempts that came to updated or failed
        int firstUpdated = 0;    // of which updated

        // Boards updated an hour, over the last kRateWindowMs (never
        // failures); -1 while there is no pace to tell: before kRateResults
        // boards updated within kRateMinMs of the start.
        double boardsPerHour() const;
        // First-pass yield: boards updated at their first attempt over boards
        // tried, from 0 to 1; -1 before the first board tried. A run on a
        // port whose last runs failed (DeviceRun's failures in a row) is the
        // same board's next attempt; a left-alone restart and a stopped run
        // are no attempt.
        double firstPassYield() const;

        // Every run so far ended updated, and every record was written.
        bool allUpdated() const { return failed == 0 && stopped == 0 && notLogged == 0; }
    };

    // Where the station is: made, started, stopping (stop() came; done()
    // follows once the records are written), ended (done() came). Every
    // entry point looks at it: news of a port seen before stop() and
    // delivered after it starts no run.
    enum class Lifecycle
    {
        idle,
        running,
        stopping,
        ended
    };
    Q_ENUM(Lifecycle)

    static constexpr int kDefaultSettleMs = 2000;
    // What the faces start a run with when not told otherwise: a port whose
    // device has not answered the probe within this long fails.
    static constexpr int kDefaultFindTimeoutS = 10;
    // Below a few probe intervals a restart cannot be told from a new board:
    // an answer can be a whole probe interval away.
    static constexpr int kMinSettleMs = 500;
    static_assert(kMinSettleMs >= 2 * vorby::kProbeIntervalMs);
    // Boards per hour counts the boards updated over this much of the last while...
    static constexpr qint64 kRateWindowMs = 15 * 60 * 1000;
    // ...and is said from this many on, or once the station has run this long.
    static constexpr int kRateResults = 2;
    static constexpr qint64 kRateMinMs = 60 * 1000;
    // Given ports are taken on this many a turn of the event loop: opening
    // one takes milliseconds (its lock file, flags, the adapter's latency
    // timer), and a long list opened in one go would hold every run already
    // under way, and the face, for the whole of it.
    static constexpr int kPortsPerTurn = 4;
    // Records not on the disk yet that hold new devices: a slow disk delays
    // boards rather than leaving updated ones without their record.
    static constexpr int kMaxRecordsBehind = 64;
    // After stop(), the records still waiting for the disk are given this
    // long: a station told to end ends, whatever the disk does.
    static constexpr int kRecordsWaitMs = 5000;

    // The station for settings, or null with *error saying why: no image,
    // neither ports nor a watch pattern (or both), two names of one device
    // among the ports, a bad pattern, a settle time below kMinSettleMs, or a
    // results log that cannot be opened for writing.
    static std::unique_ptr<Station> create(const Settings &settings, QString *error,
                                           QObject *parent = nullptr);
    // The same with the results log already open (settings.logPath is not
    // used); the station owns it from now on. log may be null: no log.
    static std::unique_ptr<Station> create(const Settings &settings,
                                           std::unique_ptr<ResultsLog> log, QString *error,
                                           QObject *parent = nullptr);
    // Records still queued are written before it returns.
    ~Station() override;

    // Starts the watch, or every port: a run for each (deviceAdded()), then
    // each is opened, kPortsPerTurn of each a turn of the event loop. Every
    // run exists before the first is opened, so that a port that fails at
    // once is not taken for the last one. done() comes on a later turn.
    void start();
    // Every unfinished run is stopped (its result is stopped, its port
    // closed; a port not opened yet is not opened); done() follows once
    // their records are written, or kRecordsWaitMs later without them.
    void stop();

    // No new device is started from now on (watching: paths that appear are
    // left alone); the runs under way finish. For a face that can no longer
    // show results (an output nobody reads); why is said with holding().
    // The station holds by itself, for as long as records wait for the log.
    void holdNewDevices(const QString &why);

    // One device, one run: what to say of two names of one device among
    // ports (a port given twice, a link and its target); empty when none.
    static QString samePortProblem(const QStringList &ports);

    bool isWatching() const { return !settings.watchPattern.isEmpty(); }
    // What the station was given: a watch pattern, or ports.
    QString watchPattern() const { return settings.watchPattern; }
    QStringList ports() const { return settings.ports; }
    Lifecycle lifecycle() const { return life; }
    // done() has been emitted.
    bool isDone() const { return life == Lifecycle::ended; }
    // Why no new device is started; empty while they are.
    QString holdReason() const { return sums.holdReason; }
    // stop() was called: the station did not end by itself.
    bool stopRequested() const { return stopAsked; }
    // Runs started that have no result yet.
    int unfinishedCount() const;
    // The results log's path; empty when no log is kept.
    QString logPath() const;
    // The image every device gets.
    const ImageSnapshot &image() const { return *settings.image; }
    // Who signed it; empty when no key was trusted.
    const ImageSignature::Signer &signer() const { return settings.signer; }

    Totals totals() const;
    // The ports present, in the order they first appeared, then at most
    // BoardBook::kGoneBoards whose path went, the last gone first.
    QList<Board> boards() const { return book.boards(); }
    // The port's board; a Board with an empty port when there is none.
    Board board(const QString &port) const { return book.board(port); }
    // This session's results, oldest first: the last BoardBook::kKeptBoards
    // (with a log, each with its record as written).
    QList<PortReport> records() const { return book.records(); }
    // Those of port, oldest first.
    QList<PortReport> history(const QString &port) const { return book.history(port); }
    // Every record of this session on the disk, oldest first, each a line
    // of JSON as written (without a log: every result's, as --json says it).
    // Not bounded like records(): a few hundred bytes a board, a shift's
    // boards in a few MB.
    QByteArrayList loggedRecords() const { return logged; }

signals:
    // A run began on port (the first, or the next board's).
    void deviceAdded(const QString &port);
    void deviceFound(const QString &port, const QByteArray &versionHex);
    // The share of the file sent, in whole percent, each time it moves.
    void deviceProgress(const QString &port, int percent, qint32 offset, qint32 fileSize);
    // Something worth knowing, e.g. a slow adapter with the fix, or the file
    // on disk no longer being the image the devices get.
    void notice(const QString &text);
    // The run's result, recorded: on the disk in the log when one is kept
    // (report.notLogged when it could not be written).
    void deviceFinished(const PortReport &report);
    // Station mode: the board on port answered again within the settle
    // time and was not updated: the same board restarting, or one swapped in
    // too soon. report (result leftAlone) is recorded as deviceFinished()'s.
    void deviceLeftAlone(const PortReport &report);
    // Station mode: port has been silent for the settle time; the next
    // board that answers on it is updated.
    void deviceReady(const QString &port);
    // Station mode, holding: port has been silent for the settle time (or
    // was ready when the hold began), but no board is started on it.
    void deviceHeld(const QString &port);
    // Watching: the path of a device the station ran went away (after its
    // result, or cutting its run short); a board there again is a new one.
    void deviceGone(const QString &port);
    // When the station starts holding, and when why changes: records wait
    // for the log (RunMessages::logBehind(), logRefused()), or
    // holdNewDevices() was called.
    void holding(const QString &why);
    // The log has caught up and nothing else holds: new devices are started
    // again (why says so).
    void resumed(const QString &why);
    // The station ends with these records not in the log (why): each as one
    // line of JSON, as the log would have held it, in order. Their results
    // are reported as not logged.
    void recordsNotWritten(const QList<QByteArray> &records, const QString &why);
    // Once: every port has its result, or stop() was called, and every
    // record is written.
    void done();

private:
    struct Slot
    {
        std::unique_ptr<DeviceRun> run;
        PortIdentity identity;
        bool pathGone = false;     // settling after an update while its path is away
        QElapsedTimer sinceResult; // since the last run's result
    };
    Station(const Settings &settings, std::unique_ptr<ResultsLog> log, QObject *parent);

    DeviceRun &add(const QString &port, const PortIdentity &identity);
    void startSome();
    void stopUnopened();
    void onStarted(const QString &port);
    void onFound(const QString &port, const QByteArray &versionHex);
    void onProgress(const QString &port, int percent, qint32 offset, qint32 fileSize);
    void onLeftAlone(const QString &port);
    void onAppeared(const QString &path, const PortIdentity &identity);
    void onDisappeared(const QString &path);
    void onReady(const QString &port);
    void onHeld(const QString &port);
    void onQuiet(const QString &port, bool held);
    void onFinished(const PortReport &report);
    void record(PortReport report);
    void onRecorded(PortReport report, bool ok);
    void onRefused(const QString &error);
    void holdForLog(const QString &why);
    void applyHold();
    void giveUpRecords();
    void markGone(const QString &port);
    void checkFile();
    void maybeEnd();
    void end();

    Settings settings;
    PortWatcher watcher;
    std::unique_ptr<RecordWriter> writer; // null: no log
    // A run stays with its port after its result (station mode: until its
    // path goes), so that a board still plugged in is not updated twice.
    std::map<QString, Slot> runs;
    // Watched paths that lead to a device another path's run serves.
    std::map<QString, QString> aliases;
    PortNews news;  // each port's news, held back while its results are on their way
    BoardBook book; // what each port's board shows
    // Given ports: the next step of start(), counting a run added for each
    // port, then a run opened for each; and what takes one batch a turn.
    int nextStep = 0;
    QTimer starter;
    QByteArrayList logged;          // the session's records in the log
    std::deque<qint64> updatedAtMs; // since start(): the boards updated within kRateWindowMs
    Totals sums;
    QElapsedTimer sinceStart;
    qint64 endedMs = 0;               // since start(), when done() came
    int unconfirmed = 0;              // results whose record is not written yet...
    std::deque<PortReport> unwritten; // ...those given to the log, in order
    QString faceHold;                 // why a face holds new devices, for good; empty: it does not
    QString logHold;                  // why records waiting for the log hold them; empty: none wait
    QString logError;                 // why the log refused the record it has not taken since
    QTimer recordsWait; // after stop(): runs out when the records waiting are given up
    std::map<QString, PortIdentity> heldBack; // watched paths that appeared while holding
    bool fileMoved = false; // the file on disk is no longer the image taken: said once
    Lifecycle life = Lifecycle::idle;
    bool stopAsked = false;    // stop() was called (what a face says at the end, no rule)
    bool interrupting = false; // inside stop(), the runs being cut short: done() waits
};

#endif // STATION_H
