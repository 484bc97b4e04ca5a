#include "signalwatcher.h"

#include <QSocketNotifier>

#include <cerrno>
#include <csignal>
#include <cstring>

#include <fcntl.h>
#include <unistd.h>

namespace {

constexpr int kDrainBytes = 16;
constexpr int kWatched[] = {SIGINT, SIGTERM, SIGHUP};

// The one thing a handler can reach: the write end of the watching
// object's pipe, or -1 when none watches.
volatile std::sig_atomic_t wakeFd = -1;

void onSignal(int)
{
    // The handler interrupts ordinary code, whose errno must survive it.
    const int savedErrno = errno;
    const char byte = 1;
    // Nothing can be done about a full pipe inside a handler, and a full
    // pipe already holds a byte that wakes the loop.
    [[maybe_unused]] const ssize_t n = ::write(wakeFd, &byte, 1);
    errno = savedErrno;
}

void handle(int signal, void (*handler)(int))
{
    struct sigaction action = {};
    action.sa_handler = handler;
    // A read or write the signal interrupts goes on instead of failing with EINTR.
    action.sa_flags = SA_RESTART;
    sigemptyset(&action.sa_mask);
    ::sigaction(signal, &action, nullptr);
}

} // namespace

// The self-pipe: the handlers write a byte to [1], the event loop reads [0].
struct SignalWatcher::Hook
{
    int pipeFds[2] = {-1, -1};
    QSocketNotifier notifier{QSocketNotifier::Read};

    // Several signals may have come at once: one interruption covers them.
    void drain()
    {
        char bytes[kDrainBytes];
        while (::read(pipeFds[0], bytes, sizeof bytes) > 0)
            continue;
    }
};

SignalWatcher::SignalWatcher(QObject *parent) : QObject(parent), hook(std::make_unique<Hook>())
{
    if (::pipe2(hook->pipeFds, O_CLOEXEC | O_NONBLOCK) != 0) {
        error = QString::fromLocal8Bit(std::strerror(errno));
        hook->notifier.setEnabled(false);
        return;
    }
    hook->notifier.setSocket(hook->pipeFds[0]);
    wakeFd = hook->pipeFds[1];
    hook->notifier.setEnabled(true);
    connect(&hook->notifier, &QSocketNotifier::activated, this, [this] {
        hook->drain();
        emit interrupted();
    });
    for (int each : kWatched)
        handle(each, onSignal);
    handle(SIGPIPE, SIG_IGN);
}

SignalWatcher::~SignalWatcher()
{
    if (hook->pipeFds[0] < 0)
        return;
    for (int each : kWatched)
        handle(each, SIG_DFL);
    wakeFd = -1;
    hook->notifier.setEnabled(false);
    for (int fd : hook->pipeFds)
        ::close(fd);
}
