// Ctrl-C (SIGINT), SIGTERM and SIGHUP (the terminal or the ssh session went
// away) as a Qt signal: the handler only writes a byte to a pipe, and the
// event loop reads it, so ports are closed and summaries written from
// ordinary code, never from inside a handler. SIGPIPE is ignored: a write to
// a reader that went away fails as a write, instead of killing the process
// in the middle of an update.
#ifndef SIGNALWATCHER_H
#define SIGNALWATCHER_H

#include <QObject>
#include <QSocketNotifier>
#include <QString>

class SignalWatcher : public QObject
{
    Q_OBJECT

public:
    // One per process: the handlers write to this one's pipe.
    explicit SignalWatcher(QObject *parent = nullptr);
    ~SignalWatcher() override;

    bool isWatching() const { return notifier.isEnabled(); }
    QString errorString() const { return error; }

signals:
    // Once per batch of signals that came together.
    void interrupted();

private:
    void onReadable();

    int pipeFds[2] = {-1, -1}; // the handlers write to [1], the event loop reads [0]
    QSocketNotifier notifier;
    QString error;
};

#endif // SIGNALWATCHER_H
