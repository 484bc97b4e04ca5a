// A time-out that is pushed back far more often than it runs out: the
// response time of every frame of an update, a lamp that stays lit while
// frames flow. QTimer::start() on a running timer takes it out of the event
// loop's timer list and puts it back, thousands of times a second during a
// transfer. This one moves only its deadline; its timer, when it fires before
// the deadline, waits once more for what is left.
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

    // timeout() comes intervalMs from now, whatever was due before.
    void restart();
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
};

#endif // LAZYTIMER_H
