#include "pacedpipe.h"
#include "systemerror.h"

#include <QSocketNotifier>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <ctime>

#include <sys/timerfd.h>
#include <unistd.h>

namespace {

constexpr int kReadBuffer = 4096;
constexpr qint64 kNsPerSecond = 1000000000;
constexpr qint64 kRetryNs = 1000000; // a sink that took nothing is tried again after 1 ms
constexpr QLatin1String kEnded("read: end of line");

qint64 monotonicNs()
{
    timespec ts = {};
    ::clock_gettime(CLOCK_MONOTONIC, &ts);
    return qint64(ts.tv_sec) * kNsPerSecond + ts.tv_nsec;
}

} // namespace

PacedPipe::PacedPipe(int from, int to, qint64 nsPerByte, qint64 hold, QObject *parent)
    : QObject(parent), source(from), sink(to), paceNs(nsPerByte), holdNs(hold)
{
    // A timer file descriptor keeps the microsecond timing that QTimer's
    // milliseconds would round away: a frame takes under 3 ms on the wire.
    timerFd = ::timerfd_create(CLOCK_MONOTONIC, TFD_NONBLOCK | TFD_CLOEXEC);
    if (timerFd < 0)
        return;
    timerNotifier = new QSocketNotifier(timerFd, QSocketNotifier::Read, this);
    connect(timerNotifier, &QSocketNotifier::activated, this, &PacedPipe::onTimer);
    readNotifier = new QSocketNotifier(source, QSocketNotifier::Read, this);
    connect(readNotifier, &QSocketNotifier::activated, this, &PacedPipe::onReadable);
}

PacedPipe::~PacedPipe()
{
    delete readNotifier;
    delete timerNotifier;
    if (timerFd >= 0)
        ::close(timerFd);
}

void PacedPipe::stop(const QString &reason)
{
    // A dead descriptor stays readable: stop listening before the loop spins on it.
    readNotifier->setEnabled(false);
    timerNotifier->setEnabled(false);
    emit closed(reason);
}

void PacedPipe::onReadable()
{
    char buffer[kReadBuffer];
    const ssize_t n = ::read(source, buffer, sizeof buffer);
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR))
        return;
    if (n < 0) {
        stop(systemError("read"));
        return;
    }
    const bool idle = queue.empty() && unwritten.isEmpty();
    if (n == 0) {
        // Bytes already on the wire still arrive: the line closes after them.
        readNotifier->setEnabled(false);
        ended = true;
        if (idle)
            stop(kEnded);
        return;
    }
    // The bytes queue behind whatever is still on the wire in this direction.
    const qint64 start = std::max(monotonicNs(), busyUntilNs);
    busyUntilNs = start + qint64(n) * paceNs;
    qint64 dueNs = busyUntilNs;
    if (holdNs > 0) {
        // The first byte the adapter gets while it keeps nothing starts its
        // timer; bytes that arrive before it runs out go out with that one.
        // (A chunk still arriving then goes out whole with its last byte.)
        const qint64 firstNs = start + paceNs;
        if (firstNs >= heldUntilNs)
            heldUntilNs = firstNs + holdNs;
        dueNs = std::max(dueNs, heldUntilNs);
    }
    queue.push_back(Chunk{dueNs, QByteArray(buffer, n)});
    if (idle)
        arm(dueNs);
}

void PacedPipe::arm(qint64 dueNs)
{
    itimerspec due = {};
    due.it_value.tv_sec = time_t(dueNs / kNsPerSecond);
    due.it_value.tv_nsec = long(dueNs % kNsPerSecond);
    if (due.it_value.tv_sec == 0 && due.it_value.tv_nsec == 0)
        due.it_value.tv_nsec = 1; // zero would disarm the timer
    ::timerfd_settime(timerFd, TFD_TIMER_ABSTIME, &due, nullptr);
}

void PacedPipe::onTimer()
{
    quint64 expirations = 0;
    if (::read(timerFd, &expirations, sizeof expirations) < 0 && errno != EAGAIN)
        return;
    const qint64 now = monotonicNs();
    while (!queue.empty() && queue.front().dueNs <= now) {
        unwritten.append(queue.front().bytes);
        queue.pop_front();
    }
    while (!unwritten.isEmpty()) {
        const ssize_t n = ::write(sink, unwritten.constData(), size_t(unwritten.size()));
        if (n > 0) {
            unwritten.remove(0, n);
        } else if (n < 0 && errno == EINTR) {
            continue;
        } else if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            arm(now + kRetryNs);
            return;
        } else {
            stop(systemError("write"));
            return;
        }
    }
    if (!queue.empty())
        arm(queue.front().dueNs);
    else if (ended)
        stop(kEnded);
}
