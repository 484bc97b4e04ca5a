// Lines for a file descriptor that is written without ever waiting for its
// reader (stdout piped to a script that may stall): what the descriptor
// will not take now is queued and tried again, and the queue is bounded:
// once kMaxQueuedLines wait, backlogged(true) says so, and backlogged(false)
// once every line is written. Nothing queued is ever dropped while the
// program runs; drain() gives the reader a last while, then says how many
// lines it never took. How a descriptor is written without waiting is each
// system's own (outputqueue_posix.cpp: poll() first; outputqueue_windows.cpp:
// a pipe in no-wait mode).
#ifndef OUTPUTQUEUE_H
#define OUTPUTQUEUE_H

#include <QByteArray>
#include <QObject>
#include <QTimer>

class OutputQueue : public QObject
{
    Q_OBJECT

public:
    static constexpr int kRetryMs = 50;        // a full descriptor is tried again this often...
    static constexpr int kDrainMs = 3000;      // ...and at the end for this long at most
    static constexpr int kMaxQueuedLines = 64; // a few KiB besides the pipe's own
    // The C library's descriptors of the standard streams, on every system.
    static constexpr int kStdout = 1;
    static constexpr int kStderr = 2;

    explicit OutputQueue(int fd, QObject *parent = nullptr);

    // Writes at most a pipe's atomic write (PIPE_BUF) of bytes if fd takes
    // them without waiting; how many were written, 0 when none could be, -1
    // on an error (errno says which).
    static qsizetype writeSome(int fd, const QByteArray &bytes);

    // Queues lines (each ending in a newline) and writes what fd takes now.
    void push(const QByteArray &lines);
    // Writes what is queued, for kDrainMs at most, then emits drained().
    void drain();
    // A write failed (failed() said why): nothing more is written.
    bool hasFailed() const { return broken; }

signals:
    void backlogged(bool full);
    // The error of the write that failed (an errno).
    void failed(int error);
    // The end: unwritten lines were still queued when the reader's while ran out.
    void drained(int unwritten);

private:
    void flush();
    void finishDrain();

    int fd;
    QTimer retryTimer;
    QTimer drainTimer;
    QByteArray queue; // what fd has not taken yet
    int queuedLines = 0;
    bool backlog = false; // backlogged(true) was the last said
    bool draining = false;
    bool broken = false;
};

#endif // OUTPUTQUEUE_H
