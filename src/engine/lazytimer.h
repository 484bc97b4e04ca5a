// A time-out that is pushed back far more often than it runs out: the
// response time of every frame of an update, a lamp that stays lit while
// frames flow. QTimer::start() on a running timer takes it out of the event
// loop's timer list and puts it back, thousands of times a second during a
// transfer. This one moves only its deadline; its timer, when it fires before
// the deadline, waits once more for what is left.
//
// A response time counts the time this process ran, not a pause of its own:
// restarted with its pause forgiven, a tick that comes well after its
// deadline (the process was stopped, swapped out or starved on a loaded
// machine) means the other side's answer may be waiting behind the pause, so
// the timer gives it one whole interval more, counted from then, once.
#ifndef LAZYTIMER_H
#define LAZYTIMER_H

#include <QDeadlineTimer>
#include <QObject>
#include <QTimer>

class LazyTimer : public QObject
{
    Q_OBJECT

public:
    explicit LazyTimer(int intervalMs, QObject *parent = nullptr);

    // How late a tick may come before the time is taken as a pause of this
    // process: the timer is precise, so a tick's lateness is the process's,
    // and under ordinary load it comes within a few ms.
    static constexpr int kPauseToleranceMs = 5;
    enum class Pause
    {
        counted,  // the interval runs on through a pause of this process
        forgiven, // a pause of this process past the deadline buys one interval more
    };

    // timeout() comes intervalMs from now, whatever was due before.
    void restart(Pause pause = Pause::counted);
    // Nothing is due any more. The timer may still fire once, for nothing.
    void stop();
    bool isPending() const { return !due.isForever(); }

signals:
    void timeout();

private:
    void onTick();

    QTimer timer;
    QDeadlineTimer due{QDeadlineTimer::Forever};
    int intervalMs;
    Pause pause = Pause::counted; // what a late tick gets until the next restart()
};

#endif // LAZYTIMER_H
