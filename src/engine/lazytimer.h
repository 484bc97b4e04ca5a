// A time-out that is pushed back far more often than it runs out: the
// response time of every frame of an update, a lamp that stays lit while
// frames flow. QTimer::start() on a running timer takes it out of the event
// loop's timer list and puts it back, thousands of times a second during a
// transfer. This one moves only its deadline; its timer, when it fires before
// the deadline, waits once more for what is left.
//
// A response time counts the time this process ran, not a pause of its own:
// restarted with its pause forgiven, it looks in on itself a few times an
// interval, and a look that comes well after it was due means the process
// was paused meanwhile (stopped, swapped out or starved on a loaded
// machine). The other side's answer may then be waiting behind the pause, so
// at the deadline the timer gives it one whole interval more, counted from
// then, once.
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
    // process: the timer is precise, so a tick's lateness is the process's.
    // A quarter of a response time: the jitter of a loaded machine is less,
    // and a shorter pause cannot make an answer in time late.
    static constexpr int kPauseToleranceMs = 50;
    // How often a forgiving interval looks in on itself: a pause anywhere in
    // it shows as one late look.
    static constexpr int kLooksPerInterval = 4;
    enum class Pause
    {
        counted,  // the interval runs on through a pause of this process
        forgiven, // a pause of this process past the deadline buys one interval more
    };

    // timeout() comes intervalMs from now, whatever was due before.
    void restart(Pause pause = Pause::counted);
    // Nothing is due any more. The timer may still fire once, for nothing.
    void stop();

signals:
    void timeout();

private:
    enum class Grace
    {
        none,      // the interval counts every pause
        available, // no pause seen yet in this interval
        earned,    // a pause seen: the deadline moves on once
    };

    void onTick();
    void arm(qint64 ms);

    QTimer timer;
    QDeadlineTimer due{QDeadlineTimer::Forever};
    QDeadlineTimer tickDue; // when the running tick should come
    int intervalMs;
    Grace grace = Grace::none;
};

#endif // LAZYTIMER_H
