#include "serialline.h"

#include "messages.h"
#include "portpath.h"
#include "portusers.h"

#include <QFile>
#include <QFileInfo>

#include <algorithm>

#ifdef Q_OS_UNIX
#include <cerrno>
#include <climits>
#include <cstring>

#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
#include <unistd.h>
#endif

using namespace vorby;

namespace {

LineFault faultOf(LineFault::Kind kind)
{
    LineFault fault;
    fault.kind = kind;
    return fault;
}

#ifdef Q_OS_UNIX

LineFault systemFault(int error)
{
    LineFault fault = faultOf(LineFault::Kind::system);
    fault.error = error;
    return fault;
}

// An adapter that holds replies longer than this is worth a word: each 4-byte
// round of the update waits for it.
constexpr int kLatencyWarnMs = 2;

// A line held by pid: by another update, or named.
LineFault heldBy(qint64 pid)
{
    if (PortUsers::isOurs(pid))
        return faultOf(LineFault::Kind::busy);
    LineFault fault = faultOf(LineFault::Kind::heldBy);
    fault.holder = PortUsers::user(pid);
    return fault;
}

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

#endif

} // namespace

SerialLine::SerialLine(QObject *parent) : QObject(parent)
{
    connect(&port, &QSerialPort::readyRead, this, &SerialLine::readyRead);
    connect(&port, &QSerialPort::errorOccurred, this, &SerialLine::onError);
}

SerialLine::~SerialLine()
{
    close();
}

bool SerialLine::open(const QString &name)
{
    if (port.isOpen() && name == portName)
        return true;
    close();
    why = LineFault();
    if (name.isEmpty()) {
        why = faultOf(LineFault::Kind::noPortChosen);
        return false;
    }
    portName = name;
#ifdef Q_OS_UNIX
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
#else
    // Qt's serial port opens a name that starts with COM in the device
    // namespace itself (COM12 as \\.\COM12), the only way COM10 and above open.
    port.setPortName(name);
#endif
    // Set before the open, the line's settings go with the open's own, in
    // one go: set after it, each would be read and written back on its own.
    port.setBaudRate(kBaudRate);
    port.setFlowControl(QSerialPort::NoFlowControl);
    port.setParity(QSerialPort::NoParity);
    port.setDataBits(QSerialPort::Data8);
    port.setStopBits(QSerialPort::OneStop);
    if (!port.open(QIODevice::ReadWrite)) {
        why = openError();
        return false;
    }
#ifdef Q_OS_UNIX
    // The serial library's exclusive open does not hold for root, and two
    // spellings of one port are two names to it: the lock on the open tty
    // itself holds across processes whatever the name and the user.
    if (::flock(port.handle(), LOCK_EX | LOCK_NB) != 0) {
        why = lockError(errno);
        port.close();
        return false;
    }
#endif
    setLowLatency();
    checkAdapterLatency();
    return true;
}

void SerialLine::close()
{
    if (!port.isOpen())
        return;
    // The line is left as it was found: other programs may not want low latency.
    if (savedSerialFlags)
        serialFlags->set(port.handle(), *savedSerialFlags);
    savedSerialFlags.reset();
    port.close();
}

void SerialLine::setSerialFlags(SerialFlags *flags)
{
    serialFlags = flags ? flags : &systemSerialFlags;
}

// Qt's reason, or the culprit where the reason alone does not help.
LineFault SerialLine::openError() const
{
    LineFault reason = faultOf(LineFault::Kind::system);
    reason.systemText = port.errorString();
#ifdef Q_OS_UNIX
    // Out of descriptors, the serial library reports whatever failed first
    // (often its lock file, as a permission error): the real reason counts.
    if (outOfDescriptors())
        return faultOf(LineFault::Kind::tooManyFiles);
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
#endif
    return reason;
}

// Why the lock on the open line was refused: who holds it, where the
// system says.
LineFault SerialLine::lockError([[maybe_unused]] int error) const
{
#ifdef Q_OS_UNIX
    if (error != EWOULDBLOCK)
        return systemFault(error);
    const qint64 pid = PortUsers::flockHolder(portPath(portName));
    return pid > 0 ? heldBy(pid) : faultOf(LineFault::Kind::busy);
#else
    return faultOf(LineFault::Kind::busy);
#endif
}

QList<PortUser> SerialLine::otherUsers() const
{
    QList<PortUser> users;
    for (const qint64 pid : PortUsers::openersOf(portPath(portName)))
        users.append(PortUsers::user(pid));
    return users;
}

// USB-serial adapters hold what they receive until their latency timer runs
// out (16 ms by default on FTDI chips), and every 4-byte round waits for it.
// Low-latency mode asks the driver for the shortest wait. Best effort: a
// pseudo-terminal or a driver without it is used as it is.
void SerialLine::setLowLatency()
{
    const std::optional<int> before = serialFlags->get(port.handle());
    if (!before || (*before & SerialFlags::kLowLatency))
        return;
    if (serialFlags->set(port.handle(), *before | SerialFlags::kLowLatency))
        savedSerialFlags = before;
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
    if (!ok || ms <= kLatencyWarnMs)
        return;
    const int slower = std::max(2, int(ms / kRoundWireMs));
    emit adapterSlow(SlowAdapter{tty, ms, slower});
#endif
}

// Qt's serial port queues every write and hands it to the line on a later
// turn of the event loop, or in flush(), which polls first; either way it
// watches the port for room until the queue is empty. With nothing queued
// before them, the bytes go to the line at once, one system call a frame.
bool SerialLine::write(const char *bytes, qint64 count)
{
    if (!port.isOpen()) {
        why = faultOf(LineFault::Kind::notOpen);
        return false;
    }
    qint64 taken = 0;
#ifdef Q_OS_UNIX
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
            return false;
        }
        if (n <= 0)
            break; // the line is full: the rest waits in the port
        taken += n;
    }
#endif
    if (taken == count)
        return true;
    // The rest waits in the port, which writes it when the line takes bytes
    // again or meets the reason it cannot: that reason is this write's.
    writing = true;
    writeFault = LineFault();
    const qint64 rest = count - taken;
    const bool queued = port.write(bytes + taken, rest) == rest;
    // Hand the bytes to the line now rather than on the next event-loop
    // turn: the device is waiting for them.
    if (queued)
        port.flush();
    writing = false;
    if (queued && writeFault.kind == LineFault::Kind::none)
        return true;
    why = writeFault;
    if (why.kind == LineFault::Kind::none) {
        why.kind = LineFault::Kind::system;
        why.systemText = port.errorString();
    }
    close();
    return false;
}

bool SerialLine::readPending()
{
    if (!port.isOpen())
        return false;
    const qint64 before = port.bytesAvailable();
    // With nothing to read this says TimeoutError, which is no fault of the
    // line and must not stay behind for the next call to trip over.
    if (!port.waitForReadyRead(0) && port.error() == QSerialPort::TimeoutError)
        port.clearError();
    return port.isOpen() && port.bytesAvailable() != before;
}

void SerialLine::onError(QSerialPort::SerialPortError error)
{
    const bool lineFault = error == QSerialPort::ResourceError || error == QSerialPort::ReadError ||
                           error == QSerialPort::WriteError;
    if (!lineFault || !port.isOpen())
        return;
    const LineFault reason = faultReason();
    if (reason.kind == LineFault::Kind::none) {
        // The line is there and will take bytes again: a full output buffer
        // is back-pressure, not a loss. The bytes stay queued in the port and
        // the engine's response time judges a device that never reads them.
        port.clearError();
        return;
    }
    if (writing) {
        writeFault = reason;
        return;
    }
    // Qt keeps raising the error until the port is closed, so close it now.
    close();
    emit lost(reason);
}

// Why the line failed, from the line itself: Qt reports a write that would
// block as a resource error, and its error text is often a leftover of an
// earlier call. None: the line is there and working.
LineFault SerialLine::faultReason() const
{
    LineFault library = faultOf(LineFault::Kind::system);
    library.systemText = port.errorString();
#ifdef Q_OS_UNIX
    pollfd line = {port.handle(), POLLIN | POLLOUT, 0};
    const bool polled = ::poll(&line, 1, 0) >= 0;
    if (polled && (line.revents & POLLHUP))
        return faultOf(LineFault::Kind::hungUp);
    if (!QFileInfo::exists(portPath(portName)))
        return faultOf(LineFault::Kind::gone);
    if (!polled || (line.revents & (POLLERR | POLLNVAL)))
        return library;
    return LineFault();
#else
    return library;
#endif
}
