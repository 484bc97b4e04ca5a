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

class DeviceRun : public QObject
{
    Q_OBJECT

public:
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

    bool isDone() const { return done; }
    // After an update, inside the settle time: the board is left alone.
    bool isSettling() const { return phase == Phase::settling && lastOk; }
    // Station mode: after each result, stay on the port and wait for the
    // next board (settleMs of silence after an update).
    void stayFor(int settleMs) { stayMs = settleMs; }
    // No new board is started on this port from now on; a run under way goes on.
    void hold() { held = true; }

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

private:
    enum class Phase
    {
        running,  // a run is on
        settling, // after a result: probing, waiting for silence
        ready,    // silent long enough: the next answer starts a run
        over      // interrupted, lost, or no port to stay on
    };

    void begin();
    void stay(bool updated);
    void onAnswered();
    void onSilence();
    int quietMs() const;
    void onVersion(const QByteArray &version);
    void onFrameSent(quint8 type, qint32 offset, qint32 fileSize);
    void onStalled(const Updater::Result &result);
    void onResult(const Updater::Result &result);
    PortReport::Result kindOf(Updater::Outcome outcome) const;
    QString describe(const Updater::Result &result, double seconds) const;
    double elapsedSeconds() const;
    void report(PortReport::Result result, const QString &message, double seconds);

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
    bool lostPath = false;       // lose() stopped the run: its path went away
    bool done = false;
    bool held = false; // hold(): the next board is left alone
    Phase phase = Phase::running;
    int stayMs = -1;           // station mode's settle time; -1: not staying
    bool lastOk = false;       // the last run updated its board
    QTimer silence;            // runs out when the line has been silent long enough
    int probesSinceAnswer = 0; // probes sent since the last answer between runs
    bool returning = false;    // reattach(): the next answer is the board back
    int failuresInRow = 0;     // runs that failed since the last update or removal
};

#endif // DEVICERUN_H
