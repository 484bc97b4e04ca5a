#include "lazytimer.h"

namespace {

constexpr qint64 kNsPerMs = 1000 * 1000;

} // namespace

LazyTimer::LazyTimer(int interval, QObject *parent) : QObject(parent), intervalMs(interval)
{
    // Coarse, as QTimer is by default: a tick that comes early waits for the
    // rest, so a time-out never runs out before its deadline.
    timer.setSingleShot(true);
    connect(&timer, &QTimer::timeout, this, &LazyTimer::onTick);
}

void LazyTimer::restart()
{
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
    due = QDeadlineTimer(QDeadlineTimer::Forever);
    emit timeout();
}
