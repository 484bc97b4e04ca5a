#include "gatesocket.h"

#include <QByteArray>

#include <cerrno>

#include <fcntl.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

void GateSocket::setNonBlocking(Descriptor socket)
{
    const int fd = int(socket);
    ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
}

qint64 GateSocket::receive(Descriptor socket, char *out, qint64 max)
{
    const ssize_t n = ::recv(int(socket), out, size_t(max), 0);
    if (n >= 0)
        return n;
    return errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR ? kNothingYet : kFailed;
}

qint64 GateSocket::unread(Descriptor socket)
{
    int unread = 0;
    return ::ioctl(int(socket), FIONREAD, &unread) == 0 ? unread : 0;
}

void GateSocket::send(Descriptor socket, const QByteArray &bytes)
{
    ::send(int(socket), bytes.constData(), size_t(bytes.size()), MSG_NOSIGNAL);
}

void GateSocket::shutdownSending(Descriptor socket)
{
    ::shutdown(int(socket), SHUT_WR);
}

GateSocket::Descriptor GateSocket::duplicate(Descriptor socket)
{
    return ::fcntl(int(socket), F_DUPFD_CLOEXEC, 0);
}

void GateSocket::close(Descriptor socket)
{
    ::close(int(socket));
}
