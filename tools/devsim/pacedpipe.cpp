#include "pacedpipe.h"
#include "systemerror.h"

#include "devicesim.h"
#include "pacehub.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <utility>

#include <unistd.h>

namespace {

constexpr int kReadBuffer = 4096;
constexpr qint64 kRetryNs = 1000000; // a sink that took nothing is tried again after 1 ms
constexpr QLatin1String kEnded("read: end of line");

} // namespace

PacedPipe::PacedPipe(PaceHub *pacer, int from, int to, qint64 nsPerByte, qint64 hold,
                     QObject *parent)
    : QObject(parent), hub(pacer), source(from), sink(to), paceNs(nsPerByte), holdNs(hold)
{
    if (source != kInProcess)
        watched = hub->watch(source, this);
}

PacedPipe::~PacedPipe()
{
    hub->forget(this, source);
}

void PacedPipe::stop(const QString &reason)
{
    // A dead descriptor stays readable: stop listening before the loop spins on it.
    hub->forget(this, source);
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
    if (n == 0) {
        hub->unwatch(source);
        end();
        return;
    }
    put(buffer, n);
}

void PacedPipe::end()
{
    // Bytes already on the wire still arrive: the line closes after them.
    ended = true;
    if (queue.empty() && unwritten.isEmpty())
        stop(kEnded);
}

void PacedPipe::put(const char *bytes, qsizetype n)
{
    const bool idle = queue.empty() && unwritten.isEmpty();
    // The bytes queue behind whatever is still on the wire in this direction.
    const qint64 start = std::max(DeviceSim::nowNs(), busyUntilNs);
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
    queue.push_back(Chunk{dueNs, QByteArray(bytes, n)});
    if (idle)
        hub->wakeAt(this, dueNs);
}

// Everything due by now goes in one write: when the wake-up came late (the
// loop was busy), the bytes the wire has carried meanwhile go together.
void PacedPipe::onDue(qint64 now)
{
    while (!queue.empty() && queue.front().dueNs <= now) {
        unwritten.append(queue.front().bytes);
        queue.pop_front();
    }
    if (sink == kInProcess && !unwritten.isEmpty()) {
        // Taken whole: the receiver may put bytes into a pipe, or end one,
        // before it returns.
        const QByteArray due = std::exchange(unwritten, QByteArray());
        if (deliver)
            deliver(due);
    }
    while (!unwritten.isEmpty()) {
        const ssize_t n = ::write(sink, unwritten.constData(), size_t(unwritten.size()));
        if (n > 0) {
            unwritten.remove(0, n);
        } else if (n < 0 && errno == EINTR) {
            continue;
        } else if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            hub->wakeAt(this, now + kRetryNs);
            return;
        } else {
            stop(systemError("write"));
            return;
        }
    }
    if (!queue.empty())
        hub->wakeAt(this, queue.front().dueNs);
    else if (ended)
        stop(kEnded);
}
