#include "serialline.h"

#include "portpath.h"
#include "portusers.h"

#include <QFile>
#include <QFileInfo>

#include <algorithm>
#include <cerrno>
#include <climits>

#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
#include <unistd.h>

namespace {

// No descriptor can be had: an open failed for want of one, whatever the
// serial library calls it.
bool outOfDescriptors()
{
    const int fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    if (fd >= 0) {
        ::close(fd);
        return false;
    }
    return errno == EMFILE || errno == ENFILE;
}

// A line held by pid: by another update, or named.
LineFault heldBy(qint64 pid)
{
    LineFault fault;
    fault.kind = PortUsers::isOurs(pid) ? LineFault::Kind::busy : LineFault::Kind::heldBy;
    if (fault.kind == LineFault::Kind::heldBy)
        fault.holder = PortUsers::user(pid);
    return fault;
}

} // namespace

bool SerialLine::setOpenName(const QString &name)
{
    const QString lockable = PortUsers::lockableName(name);
    if (lockable.isEmpty() && !QFileInfo::exists(portPath(name))) {
        why = faultOf(LineFault::Kind::noSuchPort);
        return false;
    }
    if (lockable.isEmpty()) {
        why = faultOf(LineFault::Kind::lockNameTooLong);
        why.nameBytes = int(QFile::encodeName(PortUsers::lockFileName(name)).size());
        why.nameMax = NAME_MAX;
        return false;
    }
    port.setPortName(lockable);
    return true;
}

LineFault SerialLine::openError() const
{
    // Out of descriptors, the serial library reports whatever failed first
    // (often its lock file, as a permission error): the real reason counts.
    if (outOfDescriptors())
        return faultOf(LineFault::Kind::tooManyFiles);
    LineFault reason = libraryFault();
    if (port.error() != QSerialPort::PermissionError)
        return reason;
    // A lock file left by a process that is gone, which this user may not
    // remove: nobody uses the port, and no group would help.
    QString lockFile;
    const qint64 pid = PortUsers::lockFilePid(portName, &lockFile);
    if (pid > 0 && PortUsers::processGone(pid)) {
        LineFault stale = faultOf(LineFault::Kind::staleLock);
        stale.holder.pid = pid;
        stale.lockFile = lockFile;
        return stale;
    }
    if (pid > 0)
        return heldBy(pid);
    // Root and members of the port's group may open it: when we could,
    // someone else has it (an exclusive open).
    if (::access(QFile::encodeName(portPath(portName)).constData(), R_OK | W_OK) == 0) {
        const QList<qint64> others = PortUsers::openersOf(portPath(portName));
        const auto foreign = std::find_if_not(others.cbegin(), others.cend(), PortUsers::isOurs);
        return foreign == others.cend() ? faultOf(LineFault::Kind::busy) : heldBy(*foreign);
    }
    reason.kind = LineFault::Kind::noPermission;
    return reason;
}

// The serial library's exclusive open does not hold for root, and two
// spellings of one port are two names to it: the lock on the open tty
// itself holds across processes whatever the name and the user. Refused:
// who holds it, where the system says.
LineFault SerialLine::lockLine()
{
    if (::flock(port.handle(), LOCK_EX | LOCK_NB) == 0)
        return LineFault();
    const int error = errno;
    if (error != EWOULDBLOCK) {
        LineFault fault = faultOf(LineFault::Kind::system);
        fault.error = error;
        return fault;
    }
    const qint64 pid = PortUsers::flockHolder(portPath(portName));
    return pid > 0 ? heldBy(pid) : faultOf(LineFault::Kind::busy);
}

qint64 SerialLine::writeNow(const char *bytes, qint64 count)
{
    qint64 taken = 0;
    while (port.bytesToWrite() == 0 && taken < count) {
        const ssize_t n = ::write(port.handle(), bytes + taken, std::size_t(count - taken));
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK) {
            const int error = errno;
            why = faultReason();
            if (why.kind == LineFault::Kind::none) {
                why = faultOf(LineFault::Kind::writeFailed);
                why.error = error;
            }
            close();
            return -1;
        }
        if (n <= 0)
            break; // the line is full: the rest waits in the port
        taken += n;
    }
    return taken;
}

void SerialLine::checkAdapterLatency()
{
#ifdef Q_OS_LINUX
    // /dev/serial/by-id/... links lead to the tty whose adapter it is.
    const QString tty = QFileInfo(QFileInfo(portPath(portName)).canonicalFilePath()).fileName();
    QFile timer(QStringLiteral("/sys/class/tty/%1/device/latency_timer").arg(tty));
    if (tty.isEmpty() || !timer.open(QIODevice::ReadOnly))
        return;
    bool ok = false;
    const int ms = timer.readAll().trimmed().toInt(&ok);
    if (ok)
        reportLatency(tty, ms);
#endif
}

// Qt reports a write that would block as a resource error, and its error
// text is often a leftover of an earlier call: the line itself is asked.
LineFault SerialLine::faultReason() const
{
    pollfd line = {port.handle(), POLLIN | POLLOUT, 0};
    const bool polled = ::poll(&line, 1, 0) >= 0;
    if (polled && (line.revents & POLLHUP))
        return faultOf(LineFault::Kind::hungUp);
    if (!QFileInfo::exists(portPath(portName)))
        return faultOf(LineFault::Kind::gone);
    if (!polled || (line.revents & (POLLERR | POLLNVAL)))
        return libraryFault();
    return LineFault();
}

bool SerialLine::takeWaiting()
{
    return port.waitForReadyRead(0);
}
