/*
 * Opens a pseudo-terminal pair, makes its slave raw, and gives up the two ends separately: the
 * master by handing it over, the slave by closing it. A descriptor of -1 means not held, so
 * close() can run repeatedly, from open() and the destructor alike.
 */
#include "ptyline.h"

#include <cerrno>
#include <cstring>

#include <fcntl.h>
#include <pty.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

PtyLine::~PtyLine()
{
    close();
}

bool PtyLine::open()
{
    close();
    char name[256] = {};
    if (::openpty(&masterFd, &slaveFd, name, nullptr, nullptr) != 0) {
        error = QStringLiteral("openpty: %1").arg(QString::fromLocal8Bit(std::strerror(errno)));
        masterFd = slaveFd = -1;
        return false;
    }
    ::fcntl(masterFd, F_SETFD, FD_CLOEXEC);
    ::fcntl(slaveFd, F_SETFD, FD_CLOEXEC);
    makeRaw(slaveFd);
    path = QString::fromLocal8Bit(name);
    return true;
}

int PtyLine::takeMaster()
{
    // Clearing the field keeps close() and the destructor from closing the new owner's descriptor.
    const int fd = masterFd;
    masterFd = -1;
    return fd;
}

void PtyLine::close()
{
    for (int *fd : {&masterFd, &slaveFd}) {
        if (*fd >= 0)
            ::close(*fd);
        *fd = -1;
    }
}

void PtyLine::releaseSlave()
{
    if (slaveFd >= 0)
        ::close(slaveFd);
    slaveFd = -1;
}

int PtyLine::slaveUnread() const
{
    int count = 0;
    if (slaveFd < 0 || ::ioctl(slaveFd, FIONREAD, &count) != 0)
        return -1;
    return count;
}

bool PtyLine::makeRaw(int fd)
{
    termios tio = {};
    if (::tcgetattr(fd, &tio) != 0)
        return false;
    ::cfmakeraw(&tio);
    // cfmakeraw() leaves two stop bits, RTS/CTS and IXOFF as a real port had them; CLOCAL ignores
    // the carrier line.
    tio.c_cflag &= ~(CSTOPB | CRTSCTS | PARENB);
    tio.c_cflag |= CLOCAL | CREAD | CS8;
    tio.c_iflag &= ~(IXON | IXOFF | IXANY);
    ::cfsetispeed(&tio, B57600);
    ::cfsetospeed(&tio, B57600);
    return ::tcsetattr(fd, TCSANOW, &tio) == 0;
}
