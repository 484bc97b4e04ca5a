#include "pacehub.h"

#include "devicesim.h"
#include "pacedpipe.h"
#include "systemerror.h"

#include <QSocketNotifier>

#include <algorithm>
#include <ctime>

#include <sys/timerfd.h>
#include <unistd.h>

namespace {

constexpr qint64 kNsPerSecond = 1000000000;

// The heap's order: the earliest due time on top.
constexpr auto later = [](const auto &a, const auto &b) { return a.dueNs > b.dueNs; };

} // namespace

PaceHub::PaceHub(QObject *parent) : QObject(parent)
{
    // A timer file descriptor keeps the microsecond timing that QTimer's
    // milliseconds would round away: a frame takes under 3 ms on the wire.
    epollFd = ::epoll_create1(EPOLL_CLOEXEC);
    timerFd = ::timerfd_create(CLOCK_MONOTONIC, TFD_NONBLOCK | TFD_CLOEXEC);
    epoll_event timerEvent = {};
    timerEvent.events = EPOLLIN;
    timerEvent.data.ptr = this;
    if (epollFd < 0 || timerFd < 0 ||
        ::epoll_ctl(epollFd, EPOLL_CTL_ADD, timerFd, &timerEvent) != 0) {
        lastError = systemError(QStringLiteral("cannot set up the pacing clock"));
        return;
    }
    notifier = new QSocketNotifier(epollFd, QSocketNotifier::Read, this);
    connect(notifier, &QSocketNotifier::activated, this, &PaceHub::onEvents);
}

PaceHub::~PaceHub()
{
    delete notifier;
    for (int fd : {timerFd, epollFd}) {
        if (fd >= 0)
            ::close(fd);
    }
}

bool PaceHub::watch(int fd, PacedPipe *pipe)
{
    epoll_event event = {};
    event.events = EPOLLIN;
    event.data.ptr = pipe;
    if (::epoll_ctl(epollFd, EPOLL_CTL_ADD, fd, &event) == 0)
        return true;
    lastError = systemError(QStringLiteral("epoll_ctl"));
    return false;
}

void PaceHub::unwatch(int fd)
{
    if (fd < 0) // a pipe fed by this program has nothing to unwatch
        return;
    ::epoll_ctl(epollFd, EPOLL_CTL_DEL, fd, nullptr);
}

void PaceHub::wakeAt(PacedPipe *pipe, qint64 dueNs)
{
    wakes.push_back(Wake{dueNs, pipe});
    std::push_heap(wakes.begin(), wakes.end(), later);
    arm();
}

void PaceHub::forget(PacedPipe *pipe, int fd)
{
    unwatch(fd);
    // The events of the batch being served may name it still.
    for (int i = batchNext; i < batchSize; ++i) {
        if (batch[size_t(i)].data.ptr == pipe)
            batch[size_t(i)].data.ptr = nullptr;
    }
    wakes.erase(std::remove_if(wakes.begin(), wakes.end(),
                               [pipe](const Wake &w) { return w.pipe == pipe; }),
                wakes.end());
    std::make_heap(wakes.begin(), wakes.end(), later);
}

void PaceHub::onEvents()
{
    do {
        batchSize = ::epoll_wait(epollFd, batch.data(), kBatch, 0);
        for (batchNext = 0; batchNext < batchSize;) {
            void *who = batch[size_t(batchNext++)].data.ptr;
            if (who == this) {
                quint64 expirations = 0;
                [[maybe_unused]] const ssize_t n =
                    ::read(timerFd, &expirations, sizeof expirations);
                armedNs = -1;
            } else if (who) {
                static_cast<PacedPipe *>(who)->onReadable();
            }
        }
    } while (batchSize == kBatch);
    batchNext = batchSize = 0;
    serveDue();
}

// Every pipe whose time has come, however many: one wake-up for all of them.
void PaceHub::serveDue()
{
    const qint64 now = DeviceSim::nowNs();
    while (!wakes.empty() && wakes.front().dueNs <= now) {
        std::pop_heap(wakes.begin(), wakes.end(), later);
        PacedPipe *pipe = wakes.back().pipe;
        wakes.pop_back();
        pipe->onDue(now);
    }
    arm();
}

void PaceHub::arm()
{
    if (wakes.empty() || wakes.front().dueNs == armedNs)
        return;
    const qint64 dueNs = std::max<qint64>(wakes.front().dueNs, 1); // zero would disarm
    itimerspec due = {};
    due.it_value.tv_sec = time_t(dueNs / kNsPerSecond);
    due.it_value.tv_nsec = long(dueNs % kNsPerSecond);
    ::timerfd_settime(timerFd, TFD_TIMER_ABSTIME, &due, nullptr);
    armedNs = wakes.front().dueNs;
}
