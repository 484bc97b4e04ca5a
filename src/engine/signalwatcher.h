// Ctrl-C (SIGINT), SIGTERM and SIGHUP (the terminal or the ssh session went
// away) as a Qt signal, and on Windows a console's Ctrl-C, Ctrl-Break,
// close, log-off and shut-down: the system's handler only passes the word
// on to the watcher's thread, so ports are closed and summaries written from
// ordinary code, never from inside a handler. SIGPIPE is ignored: a write to
// a reader that went away fails as a write, instead of killing the process
// in the middle of an update. Each system's side is its own
// file (signalwatcher_posix.cpp: a self-pipe that the event loop reads;
// signalwatcher_windows.cpp: a console control handler).
#ifndef SIGNALWATCHER_H
#define SIGNALWATCHER_H

#include <QObject>
#include <QString>

#include <memory>

class SignalWatcher : public QObject
{
    Q_OBJECT

public:
    // One per process: the system's handlers reach this one.
    explicit SignalWatcher(QObject *parent = nullptr);
    ~SignalWatcher() override;

    bool isWatching() const { return error.isEmpty(); }
    QString errorString() const { return error; }

signals:
    // Once per batch of signals that came together.
    void interrupted();

private:
    struct Hook; // the system's side: how its word reaches this object
    std::unique_ptr<Hook> hook;
    QString error;
};

#endif // SIGNALWATCHER_H
