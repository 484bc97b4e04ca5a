// The ears and the clock of every paced pipe in the program. One epoll set
// holds the descriptors the pipes read from and one timer file descriptor
// holds the earliest time a pipe has bytes due, so the event loop watches two
// descriptors however many devices run, and one wake-up serves every pipe
// with bytes to read or due by then: the cost of a wake-up grows with the
// work waiting, not with the number of lines.
#ifndef PACEHUB_H
#define PACEHUB_H

#include <QObject>
#include <QString>

#include <sys/epoll.h>

#include <array>
#include <vector>

class PacedPipe;
class QSocketNotifier;

class PaceHub : public QObject
{
    Q_OBJECT

public:
    explicit PaceHub(QObject *parent = nullptr);
    ~PaceHub() override;

    bool isValid() const { return notifier != nullptr; }
    QString errorString() const { return lastError; }

    // The pipe's onReadable() runs whenever fd has bytes (or its end) to read.
    bool watch(int fd, PacedPipe *pipe);
    void unwatch(int fd);
    // The pipe's onDue() runs once the monotonic clock (DeviceSim::nowNs())
    // has reached dueNs.
    void wakeAt(PacedPipe *pipe, qint64 dueNs);
    // The pipe goes: no more calls for it, watched or due.
    void forget(PacedPipe *pipe, int fd);

private:
    struct Wake
    {
        qint64 dueNs;
        PacedPipe *pipe;
    };

    void onEvents();
    void serveDue();
    void arm();

    static constexpr int kBatch = 64; // events taken per epoll_wait

    int epollFd = -1;
    int timerFd = -1;
    QSocketNotifier *notifier = nullptr;
    QString lastError;
    std::vector<Wake> wakes; // a min-heap on dueNs
    qint64 armedNs = -1;     // what the timer is set to; -1 disarmed
    std::array<epoll_event, kBatch> batch = {};
    int batchNext = 0; // the events of the batch not served yet
    int batchSize = 0;
};

#endif // PACEHUB_H
