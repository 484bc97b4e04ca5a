#include "lazytimer.h"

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

void LazyTimer::restart(Pause paused)
{
    pause = paused;
    due.setRemainingTime(intervalMs);
    if (!timer.isActive())
        timer.start(intervalMs);
}

void LazyTimer::stop()
{
    due = QDeadlineTimer(QDeadlineTimer::Forever);
}

void LazyTimer::onTick()
{
    if (due.isForever())
        return;
    const qint64 leftNs = due.remainingTimeNSecs();
    if (leftNs > 0) {
        // Pushed back since the timer was set: wait for the rest, rounded up.
        timer.start(int((leftNs + kNsPerMs - 1) / kNsPerMs));
        return;
    }
    // remainingTimeNSecs() says 0 once the deadline is past: how far past
    // it this tick came is read off the clock.
    const qint64 lateNs = QDeadlineTimer::current().deadlineNSecs() - due.deadlineNSecs();
    if (pause == Pause::forgiven && lateNs > kPauseToleranceMs * kNsPerMs) {
        pause = Pause::counted;
        due.setRemainingTime(intervalMs);
        timer.start(intervalMs);
        return;
    }
    due = QDeadlineTimer(QDeadlineTimer::Forever);
    emit timeout();
}
