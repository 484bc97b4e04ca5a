#include "lazytimer.h"

#include <algorithm>

namespace {

constexpr qint64 kNsPerMs = 1000 * 1000;

} // namespace

LazyTimer::LazyTimer(int interval, QObject *parent) : QObject(parent), intervalMs(interval)
{
    // A tick that comes early waits for the rest, so a time-out never runs
    // out before its deadline; precise, so that a late one is late because
    // this process did not run.
    timer.setSingleShot(true);
    timer.setTimerType(Qt::PreciseTimer);
    connect(&timer, &QTimer::timeout, this, &LazyTimer::onTick);
}

void LazyTimer::restart(Pause pause)
{
    grace = pause == Pause::forgiven ? Grace::available : Grace::none;
    due.setRemainingTime(intervalMs);
    if (!timer.isActive())
        arm(grace == Grace::none ? intervalMs : intervalMs / kLooksPerInterval);
}

void LazyTimer::stop()
{
    due = QDeadlineTimer(QDeadlineTimer::Forever);
}

void LazyTimer::arm(qint64 ms)
{
    tickDue.setRemainingTime(ms, Qt::PreciseTimer);
    timer.start(int(ms));
}

void LazyTimer::onTick()
{
    if (due.isForever())
        return;
    // remainingTimeNSecs() says 0 once a deadline is past: how far past it
    // this tick came is read off the clock.
    const qint64 lateNs = QDeadlineTimer::current().deadlineNSecs() - tickDue.deadlineNSecs();
    if (grace == Grace::available && lateNs > kPauseToleranceMs * kNsPerMs)
        grace = Grace::earned;
    const qint64 leftNs = due.remainingTimeNSecs();
    if (leftNs > 0) {
        // Pushed back since the timer was set, or a look in: wait for the
        // rest, rounded up, or until the next look.
        const qint64 leftMs = (leftNs + kNsPerMs - 1) / kNsPerMs;
        arm(grace == Grace::available ? std::min<qint64>(leftMs, intervalMs / kLooksPerInterval)
                                      : leftMs);
        return;
    }
    if (grace == Grace::earned) {
        grace = Grace::none;
        due.setRemainingTime(intervalMs);
        arm(intervalMs);
        return;
    }
    due = QDeadlineTimer(QDeadlineTimer::Forever);
    emit timeout();
}
