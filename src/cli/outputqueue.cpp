/*
 * Queues lines for a descriptor that may not take them at once: push() appends and writes what it
 * can, and a timer retries the rest. drain() allows the rest a bounded time, then reports how many
 * lines stayed behind. A failed write ends all further writing.
 */
#include "outputqueue.h"

#include <algorithm>
#include <cerrno>

OutputQueue::OutputQueue(int descriptor, QObject *parent) : QObject(parent), fd(descriptor)
{
    retryTimer.setSingleShot(true);
    retryTimer.setInterval(kRetryMs);
    connect(&retryTimer, &QTimer::timeout, this, &OutputQueue::flush);
    drainTimer.setSingleShot(true);
    drainTimer.setInterval(kDrainMs);
    connect(&drainTimer, &QTimer::timeout, this, &OutputQueue::finishDrain);
}

void OutputQueue::push(const QByteArray &lines)
{
    if (broken)
        return;
    queue += lines;
    queuedLines += int(lines.count('\n'));
    flush();
    if (!backlog && queuedLines >= kMaxQueuedLines) {
        backlog = true;
        emit backlogged(true);
    }
}

void OutputQueue::flush()
{
    while (!queue.isEmpty() && !broken) {
        const qsizetype n = writeSome(fd, queue);
        if (n < 0) {
            broken = true;
            emit failed(errno);
            break;
        }
        if (n == 0) {
            retryTimer.start();
            return;
        }
        // Counted before the bytes go: of two 3-byte lines with 4 bytes written, one newline
        // leaves, so the count drops from 2 to 1.
        queuedLines -= int(queue.left(n).count('\n'));
        queue.remove(0, n);
    }
    if (backlog && queue.isEmpty() && !broken) {
        backlog = false;
        emit backlogged(false);
    }
    if (draining)
        finishDrain();
}

void OutputQueue::drain()
{
    draining = true;
    drainTimer.start();
    flush();
}

void OutputQueue::finishDrain()
{
    // Both flush() and drainTimer lead here; the flag lets drained() go out once per drain.
    if (!draining)
        return;
    draining = false;
    drainTimer.stop();
    retryTimer.stop();
    // A line cut short by the end counts as one not written.
    const int unwritten = queue.isEmpty() || broken ? 0 : std::max(queuedLines, 1);
    if (unwritten > 0)
        broken = true;
    emit drained(unwritten);
}
