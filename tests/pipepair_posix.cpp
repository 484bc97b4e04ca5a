#include "pipepair.h"

#include <csignal>

#include <fcntl.h>
#include <unistd.h>

// A write to a pipe whose reader is gone fails, rather than killing the
// test, as the program's SignalWatcher arranges for it.
PipePair::PipePair()
{
    std::signal(SIGPIPE, SIG_IGN);
    if (::pipe(ends) == 0)
        ::fcntl(ends[kReader], F_SETFL, ::fcntl(ends[kReader], F_GETFL) | O_NONBLOCK);
}

PipePair::~PipePair()
{
    if (savedStderr >= 0) {
        ::dup2(int(savedStderr), STDERR_FILENO);
        ::close(int(savedStderr));
    }
    closeReader();
    if (ends[kWriter] >= 0)
        ::close(ends[kWriter]);
}

QByteArray PipePair::readAvailable()
{
    QByteArray got;
    char chunk[4096];
    ssize_t n = 0;
    while ((n = ::read(ends[kReader], chunk, sizeof chunk)) > 0)
        got.append(chunk, n);
    return got;
}

void PipePair::closeReader()
{
    if (ends[kReader] >= 0)
        ::close(ends[kReader]);
    ends[kReader] = -1;
}

void PipePair::takeStderr()
{
    savedStderr = ::dup(STDERR_FILENO);
    ::dup2(ends[kWriter], STDERR_FILENO);
}
