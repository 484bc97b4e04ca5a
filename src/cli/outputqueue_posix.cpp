#include "outputqueue.h"

#include <algorithm>
#include <cerrno>
#include <climits>

#include <poll.h>
#include <unistd.h>

namespace {

// fd takes bytes now: a write of up to PIPE_BUF bytes does not block.
bool writable(int fd)
{
    pollfd p = {fd, POLLOUT, 0};
    return ::poll(&p, 1, 0) == 1 && (p.revents & POLLOUT);
}

} // namespace

qsizetype OutputQueue::writeSome(int fd, const QByteArray &bytes)
{
    if (!writable(fd))
        return 0;
    const qsizetype n = ::write(fd, bytes.constData(), std::min<size_t>(bytes.size(), PIPE_BUF));
    if (n < 0 && (errno == EAGAIN || errno == EINTR))
        return 0;
    return n;
}
