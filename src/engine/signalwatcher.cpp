#include "signalwatcher.h"

#include <cerrno>
#include <csignal>
#include <cstring>

#include <fcntl.h>
#include <unistd.h>

namespace {

constexpr int kDrainBytes = 16;
constexpr int kWatched[] = {SIGINT, SIGTERM, SIGHUP};

int signalPipe[2] = {-1, -1};

void onSignal(int)
{
    // The handler interrupts ordinary code, whose errno must survive it.
    const int savedErrno = errno;
    const char byte = 1;
    // Nothing can be done about a full pipe inside a handler, and a full
    // pipe already holds a byte that wakes the loop.
    [[maybe_unused]] const ssize_t n = ::write(signalPipe[1], &byte, 1);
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

SignalWatcher::SignalWatcher(QObject *parent) : QObject(parent), notifier(QSocketNotifier::Read)
{
    if (::pipe2(signalPipe, O_CLOEXEC | O_NONBLOCK) != 0) {
        error = QString::fromLocal8Bit(std::strerror(errno));
        notifier.setEnabled(false);
        return;
    }
    notifier.setSocket(signalPipe[0]);
    notifier.setEnabled(true);
    connect(&notifier, &QSocketNotifier::activated, this, &SignalWatcher::onReadable);
    for (int each : kWatched)
        handle(each, onSignal);
    handle(SIGPIPE, SIG_IGN);
}

SignalWatcher::~SignalWatcher()
{
    if (signalPipe[0] < 0)
        return;
    for (int each : kWatched)
        handle(each, SIG_DFL);
    notifier.setEnabled(false);
    for (int &fd : signalPipe) {
        ::close(fd);
        fd = -1;
    }
}

void SignalWatcher::onReadable()
{
    // Several signals may have come at once: one interruption covers them.
    char bytes[kDrainBytes];
    while (::read(signalPipe[0], bytes, sizeof bytes) > 0)
        continue;
    emit interrupted();
}
