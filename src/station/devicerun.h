// One device's update at a station: the engine on that port, driven from the
// first probe to a final result without anyone pressing a button, and the
// result put into plain words with the facts a report needs.
//
// In station mode (stayFor()) the run stays on its port after the result and
// tells boards apart by silence. After an update the port keeps being
// probed: a board that answers again before the settle time of silence has
// passed is the same board restarting with its new firmware and is left
// alone; once the line has been silent that long, the next board that
// answers is updated. After a failure, a short silence is enough (the
// board was swapped or restarted), so a board still answering is not
// retried in a loop; after kFailuresBeforeRemoval failures in a row (a
// board that restarts on every attempt), the settle time is. Silence is
// counted in unanswered probes, not only in time: a busy event loop must
// not make a board that answers look silent.
//
// Where the run is, is one State; every rule that moves it is in next(), a
// pure function of the state, the event and the few counts it looks at, and
// the run only carries out the Step it returns (the port, the silence timer,
// the signals). The counts stay counts: probes unanswered since the last
// answer, failures in a row.
//
// Between runs the port must stay watched, or no board is ever noticed on
// it: when it will not open (another program holds it) or its line drops
// while the path stays, watch() is tried again every probe interval, and the
// run says once why the port is not watched, and again when it is.
// Held, the run never claims to be ready for a board it will not start.
#ifndef DEVICERUN_H
#define DEVICERUN_H

#include "portreport.h"
#include "updater.h"

#include <QByteArray>
#include <QElapsedTimer>
#include <QObject>
#include <QString>
#include <QTimer>

#include <memory>
#include <optional>

class DeviceRun : public QObject
{
    Q_OBJECT

public:
    enum class State
    {
        running,              // a run is on: its result is due
        stopping,             // interrupt() during a run: the engine's result is the last
        losing,               // lose() during a run: the same, told as lost
        settlingAfterUpdate,  // probing: a board that answers is the one updated
        detached,             // settling after an update, the path gone: the port is closed
        returned,             // the path came back while settling: the next answer is the board
        settlingAfterFailure, // probing: a short silence, and the next board is tried
        waitingForRemoval,    // too many failures in a row: the settle time of silence is needed
        ready,                // silent long enough: the next answer starts a run (unless held)
        over                  // the port is closed for good
    };
    Q_ENUM(State)

    enum class Event
    {
        updated,   // the engine's result: the board was updated
        failed,    // the engine's result: a failure the port outlives
        portGone,  // the engine's result: a port that would not open or a lost line
        answered,  // between runs: the board answered a probe
        silence,   // the silence timer ran out
        interrupt, // interrupt(): Stop, Ctrl-C
        lose,      // lose(): the path went away
        detach,    // detach(): the path went away while settling after an update
        reattach,  // reattach(): and came back
        hold,      // hold(): no new board is started from now on...
        resume,    // resume(): ...until now
        watched,   // watch() has the port open: it is probed
        refused,   // watch() could not open the port (the engine says why)
        dropped,   // between runs, the line dropped under the watch
        retry      // the retry timer ran out: watch() again
    };
    Q_ENUM(Event)

    // What the run tells when it takes a step.
    enum class Report
    {
        nothing,
        result,               // finished()
        resultWaitForRemoval, // the notice that the board must be removed, then finished()
        leftAlone,            // leftAlone()
        readyForNext,         // readyForNext()
        restarted,            // restarted()
        held,                 // held(): silent long enough, but no board is started
        notWatched,           // the notice of why the port is not watched, retried
        watchedAgain          // the notice that it is watched again
    };
    Q_ENUM(Report)

    // What becomes of the engine on the port.
    enum class Engine
    {
        keep,
        start, // a run begins
        watch, // the port is probed; answers start nothing
        close  // the port closes (a run that is on ends as stopped)
    };
    Q_ENUM(Engine)

    // What becomes of the silence timer.
    enum class Silence
    {
        keep,
        restart,  // the state's silence counts afresh, and so do the probes
        oneProbe, // late answers came within it: one more probe interval
        stop
    };
    Q_ENUM(Silence)

    // What the rules look at besides the state.
    struct Facts
    {
        std::optional<int>
            settleMs;         // station mode's settle time; none: the port closes after a result
        bool held = false;    // hold(): no new board is started
        bool portOpen = true; // the engine has the port open
        int probesSinceAnswer = 0; // probes unanswered since the last answer between runs
        int failuresInRow = 0;     // runs that failed since the last update or removal
        bool toldUnwatched =
            false; // the run said the port is not watched, and not since that it is
    };

    struct Step
    {
        State to = State::over;
        Report report = Report::nothing;
        Engine engine = Engine::keep;
        Silence silence = Silence::keep;
        int failuresInRow = 0;
        bool retry = false; // watch() again in a probe interval
        bool toldUnwatched = false;
    };

    // image: taken once for the whole batch; this device gets exactly it.
    DeviceRun(const QString &port, std::shared_ptr<const ImageSnapshot> image, int findTimeoutMs,
              QObject *parent = nullptr);

    // Between runs, a board counts as removed after this much silence.
    static constexpr int kQuietMs = 3 * vorby::kProbeIntervalMs; // three probes unanswered
    // Failures in a row on the port after which the board must be removed
    // (silent for the settle time) before the next try.
    static constexpr int kFailuresBeforeRemoval = 3;
    // Probes unanswered in a row that make a board gone for a moment (a
    // restart, or a swap): one late answer on a busy host is not.
    static constexpr int kSilentProbes = 2;

    // Every rule of the run: where event takes it from state, and what it does on the way.
    static Step next(State state, Event event, const Facts &facts);
    // The silence that ends a board in a state that waits for one.
    static int silenceMs(State state, int settleMs);

    State currentState() const { return state; }
    // Runs on the port that failed since the last update or removal.
    int failuresInRow() const { return facts.failuresInRow; }
    // The run's result is in (or it never began and was ended).
    bool isDone() const
    {
        return state != State::running && state != State::stopping && state != State::losing;
    }
    // After an update, inside the settle time: the board is left alone.
    bool isSettling() const
    {
        return state == State::settlingAfterUpdate || state == State::detached ||
               state == State::returned;
    }
    // Station mode: after each result, stay on the port and wait for the
    // next board (settleMs of silence after an update).
    void stayFor(int settleMs) { facts.settleMs = settleMs; }
    // No new board is started on this port from now on; a run under way goes on.
    void hold();
    // New boards are started again: a port silent long enough is ready.
    void resume();

    // Opens the port and probes; the download begins as soon as the device
    // has answered the probe and the version request. A port that cannot be
    // opened finishes before this returns.
    void start();
    // Stop or Ctrl-C: the port is closed and the run ends as stopped.
    void interrupt();
    // The port's path went away (station mode): the run ends as lost.
    void lose();
    // Station mode, settling after an update: the path went (a board that
    // re-enumerates as it restarts), the port closes and the settle time
    // runs on...
    void detach();
    // ...and it came back, the same device: watched again, left alone.
    void reattach();

signals:
    void found(const QString &port, const QByteArray &versionHex);
    // Something about the line worth knowing, e.g. a slow adapter, with the fix.
    void noticed(const QString &text);
    // The share of the file sent, in whole percent, each time it moves.
    void progressed(const QString &port, int percent, qint32 offset, qint32 fileSize);
    void finished(const PortReport &report);
    // Station mode: the board answered again within the settle time.
    void leftAlone(const QString &port);
    // Station mode: silent long enough; the next board that answers is updated.
    void readyForNext(const QString &port);
    // Station mode: a board answered after readyForNext(); a new run is on.
    void restarted(const QString &port);
    // Station mode, held: silent long enough, but no board is started here.
    void held(const QString &port);

private:
    // result: the engine's, for the events that bring one (updated, failed,
    // portGone); the only events after which next() reports a result.
    void take(Event event, const PortReport &result = PortReport());
    void begin();
    void onVersion(const QByteArray &version);
    void onFrameSent(quint8 type, qint32 offset, qint32 fileSize);
    void onStalled(const Updater::Result &result);
    void onResult(const Updater::Result &result);
    PortReport::Result kindOf(Updater::Outcome outcome) const;
    QString describe(const Updater::Result &result, double seconds) const;
    double elapsedSeconds() const;
    PortReport reportOf(const Updater::Result &run, double seconds) const;

    Updater updater;
    QString portName;
    std::shared_ptr<const ImageSnapshot> image;
    int findTimeoutMs;
    QElapsedTimer clock;
    QByteArray version; // hex
    qint32 offset = 0;  // the last offset answered
    int percent = -1;
    bool badOffsetAsked = false; // the device asked for an offset that names no byte...
    qint32 badOffset = 0;        // ...this one, and has asked for no good one since
    State state = State::running;
    Facts facts;
    QTimer silence; // runs out when the line has been silent long enough
    QTimer retry;   // runs out when a port not watched is to be tried again
};

#endif // DEVICERUN_H
