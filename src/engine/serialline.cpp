#include "serialline.h"

#include "messages.h"
#include "portpath.h"

#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QHash>
#include <QMutex>
#include <QStringList>

#include <algorithm>

#ifdef Q_OS_UNIX
#include <cerrno>
#include <climits>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <string>

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>
#endif
#ifdef Q_OS_LINUX
#include <sys/sysmacros.h> // major(), minor(); elsewhere sys/types.h has them
#endif

using namespace vorby;

namespace {

// A line another run (in this process or another) holds.
constexpr char kBusy[] = "busy (held by another update)";

#ifdef Q_OS_UNIX

// An adapter that holds replies longer than this is worth a word: each 4-byte
// round of the update waits for it.
constexpr int kLatencyWarnMs = 2;

// Where Qt's serial lock files are: /var/lock is a link to /run/lock on
// current systems, a folder of its own on older ones.
const QStringList kLockFolders = {QStringLiteral("/var/lock"), QStringLiteral("/run/lock")};

constexpr char kDevFolder[] = "/dev/";

// The programs of this tool (the dialog, the command line, the station) are
// named after it; the kernel keeps the first 15 bytes of a program's name.
constexpr char kOurProgramPrefix[] = "vorbyupdate";

// Qt names a port's lock file after the port: ttyUSB0 for /dev/ttyUSB0, the
// whole path for a node elsewhere, slashes as underscores.
QString lockFileName(const QString &portName)
{
    const QString dev = QStringLiteral("/dev/");
    QString path = portPath(portName);
    if (path.startsWith(dev))
        path.remove(0, dev.size());
    return QStringLiteral("LCK..") + path.replace(QLatin1Char('/'), QLatin1Char('_'));
}

bool lockFileNameFits(const QString &portName)
{
    return QFile::encodeName(lockFileName(portName)).size() <= NAME_MAX;
}

// The name the serial library opens the port by, which its lock file is
// named after: the port's own, or, where that would make a lock file name
// longer than a file name may be (a long link name: the whole path goes into
// it), the device node the name leads to. Either way the lock file stands for
// the port; the flock() on the open line is what holds across every name.
// Empty when no name that fits can be had.
QString lockableName(const QString &portName)
{
    if (lockFileNameFits(portName))
        return portName;
    const QString node = QFileInfo(portPath(portName)).canonicalFilePath();
    return !node.isEmpty() && lockFileNameFits(node) ? node : QString();
}

// The process a port's lock file names, and the file; 0 when there is none.
// The file starts with the process id as text.
qint64 lockFilePid(const QString &portName, QString *file)
{
    for (const QString &folder : kLockFolders) {
        QFile lock(folder + QLatin1Char('/') + lockFileName(lockableName(portName)));
        if (!lock.open(QIODevice::ReadOnly))
            continue;
        bool ok = false;
        const qint64 pid = lock.readLine().trimmed().toLongLong(&ok);
        *file = lock.fileName();
        return ok && pid > 0 ? pid : 0;
    }
    return 0;
}

// A process that is gone: one of another user is still alive (EPERM), only
// ESRCH says it is not.
bool processGone(qint64 pid)
{
    return ::kill(pid_t(pid), 0) != 0 && errno == ESRCH;
}

// What the system calls a process: its program's name, as ps and fuser show it.
QString processName(qint64 pid)
{
    QFile comm(QStringLiteral("/proc/%1/comm").arg(pid));
    if (!comm.open(QIODevice::ReadOnly))
        return QString();
    return QString::fromLocal8Bit(comm.readAll().trimmed());
}

QString processLabel(qint64 pid)
{
    const QString name = processName(pid);
    return (name.isEmpty() ? QStringLiteral("a program") : name) +
           QStringLiteral(" (pid %1)").arg(pid);
}

// This process, or another program of this tool.
bool isOurs(qint64 pid)
{
    return pid == ::getpid() || processName(pid).startsWith(QLatin1String(kOurProgramPrefix));
}

// How long one look through /proc serves, while no process has come or gone.
// It costs some ms of the event loop, and the lines of a batch that fall
// silent together (one cause, within one response time of each other) are
// told from the same look rather than each holding up the others' replies
// with a look of its own.
constexpr int kOpenersFreshMs = 300;

// Which processes have which character devices open, from one look through
// /proc, as fuser finds them: every /proc/<pid>/fd entry. Only the processes
// this user may look into are seen; this process is left out.
struct Openers
{
    QList<qint64> pids;                     // every process looked at
    QHash<quint64, QList<qint64>> byDevice; // st_rdev -> pids
    QHash<int, QList<qint64>> byPtyMaster;  // pseudo-terminal number -> pids holding its master
};

// The number of the pseudo-terminal whose master descriptor fdinfo
// describes ("tty-index: N"), or -1.
int masterIndex(const std::string &fdinfo)
{
    QFile info(QString::fromStdString(fdinfo));
    if (!info.open(QIODevice::ReadOnly))
        return -1;
    const QByteArray key = "tty-index:";
    for (const QByteArray &line : info.readAll().split('\n')) {
        if (line.startsWith(key))
            return line.mid(key.size()).trimmed().toInt();
    }
    return -1;
}

// The processes there are, but this one: a cheap look, names only.
QList<qint64> otherProcesses()
{
    QList<qint64> pids;
    DIR *proc = ::opendir("/proc");
    if (!proc)
        return pids;
    const qint64 self = ::getpid();
    while (const dirent *entry = ::readdir(proc)) {
        char *end = nullptr;
        const long long pid = std::strtoll(entry->d_name, &end, 10);
        if (pid > 0 && *end == '\0' && pid != self)
            pids.append(pid);
    }
    ::closedir(proc);
    std::sort(pids.begin(), pids.end());
    return pids;
}

Openers lookThroughProc(const QList<qint64> &pids)
{
    Openers openers;
    openers.pids = pids;
    for (const qint64 pid : pids) {
        const std::string process = "/proc/" + std::to_string(pid);
        DIR *fds = ::opendir((process + "/fd").c_str());
        if (!fds)
            continue;
        while (const dirent *fd = ::readdir(fds)) {
            const std::string link = process + "/fd/" + fd->d_name;
            char target[PATH_MAX];
            const ssize_t n = ::readlink(link.c_str(), target, sizeof target - 1);
            // Only device nodes are worth a stat: sockets, pipes and files are not.
            if (n < ssize_t(sizeof kDevFolder) - 1 ||
                std::strncmp(target, kDevFolder, sizeof kDevFolder - 1) != 0)
                continue;
            target[n] = '\0';
            const std::string name = target;
            if (name == "/dev/ptmx" || name == "/dev/pts/ptmx") {
                const int index = masterIndex(process + "/fdinfo/" + fd->d_name);
                if (index >= 0 && !openers.byPtyMaster.value(index).contains(pid))
                    openers.byPtyMaster[index].append(pid);
                continue;
            }
            struct stat opened = {};
            if (::stat(link.c_str(), &opened) != 0 || !S_ISCHR(opened.st_mode))
                continue;
            QList<qint64> &pids = openers.byDevice[quint64(opened.st_rdev)];
            if (!pids.contains(pid))
                pids.append(pid);
        }
        ::closedir(fds);
    }
    return openers;
}

// The number of the pseudo-terminal whose slave path leads to (/dev/pts/N),
// or -1 for any other node.
int ptyIndex(const QString &path)
{
    const QString node = QFileInfo(path).canonicalFilePath();
    const QString pts = QStringLiteral("/dev/pts/");
    bool ok = false;
    const int index = node.startsWith(pts) ? node.mid(pts.size()).toInt(&ok) : -1;
    return ok ? index : -1;
}

// The other processes with the character device node path names open. On a
// pseudo-terminal, the process that holds its master side is the device's
// end of the line (a simulator, socat), not another program on this end.
QList<qint64> openersOf(const QString &path)
{
    struct stat node = {};
    if (::stat(QFile::encodeName(path).constData(), &node) != 0 || !S_ISCHR(node.st_mode))
        return {};
    static QMutex guard;
    static QElapsedTimer lookedAt;
    static Openers openers;
    QList<qint64> pids;
    {
        const QMutexLocker locked(&guard);
        const QList<qint64> now = otherProcesses();
        if (!lookedAt.isValid() || lookedAt.hasExpired(kOpenersFreshMs) || now != openers.pids) {
            openers = lookThroughProc(now);
            lookedAt.start();
        }
        pids = openers.byDevice.value(quint64(node.st_rdev));
        const int pty = ptyIndex(path);
        if (pty >= 0) {
            for (const qint64 master : openers.byPtyMaster.value(pty))
                pids.removeAll(master);
        }
    }
    std::sort(pids.begin(), pids.end());
    return pids;
}

// The process that holds the flock() on the node path names, from the
// kernel's table of locks (/proc/locks: "1: FLOCK ADVISORY WRITE <pid>
// <major>:<minor>:<inode> 0 EOF", the device numbers in hex); 0 when the
// table does not say.
qint64 flockHolder(const QString &path)
{
    struct stat node = {};
    if (::stat(QFile::encodeName(path).constData(), &node) != 0)
        return 0;
    const QString id = QStringLiteral("%1:%2:%3")
                           .arg(major(node.st_dev), 2, 16, QLatin1Char('0'))
                           .arg(minor(node.st_dev), 2, 16, QLatin1Char('0'))
                           .arg(quint64(node.st_ino));
    QFile locks(QStringLiteral("/proc/locks"));
    if (!locks.open(QIODevice::ReadOnly))
        return 0;
    // A file of /proc has no size: it is read to its end, never asked for it.
    const QList<QByteArray> lines = locks.readAll().split('\n');
    for (const QByteArray &line : lines) {
        const QList<QByteArray> fields = line.simplified().split(' ');
        // Waiters are shown with "->" after the number: they hold nothing.
        constexpr int kPidField = 4;
        constexpr int kIdField = 5;
        if (fields.size() <= kIdField || fields.at(1) != "FLOCK" ||
            QString::fromLatin1(fields.at(kIdField)) != id)
            continue;
        return fields.at(kPidField).toLongLong();
    }
    return 0;
}

// A line held by pid: by another update, or named.
QString heldBy(qint64 pid)
{
    if (isOurs(pid))
        return QString::fromLatin1(kBusy);
    return QStringLiteral("busy (held by another program: %1)").arg(processLabel(pid));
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
    why.clear();
    if (name.isEmpty()) {
        why = QStringLiteral("no serial port chosen");
        return false;
    }
    portName = name;
#ifdef Q_OS_UNIX
    const QString lockable = lockableName(name);
    if (lockable.isEmpty() && !QFileInfo::exists(portPath(name))) {
        why = QString::fromLocal8Bit(std::strerror(ENOENT));
        return false;
    }
    if (lockable.isEmpty()) {
        why = QStringLiteral("cannot be locked: its lock file's name would be %1 bytes, more "
                             "than the %2 a file name may have (give it a shorter link)")
                  .arg(QFile::encodeName(lockFileName(name)).size())
                  .arg(NAME_MAX);
        return false;
    }
    port.setPortName(lockable);
#else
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

// Qt's reason, with the fix or the culprit where the reason alone does not help.
QString SerialLine::openError() const
{
    QString reason = port.errorString();
#ifdef Q_OS_UNIX
    // Out of descriptors, the serial library reports whatever failed first
    // (often its lock file, as a permission error): the real reason counts.
    if (outOfDescriptors())
        return QStringLiteral("too many open files (raise the limit: ulimit -n)");
    if (port.error() != QSerialPort::PermissionError)
        return reason;
    // A lock file left by a process that is gone, which this user may not
    // remove: nobody uses the port, and no group would help.
    QString lockFile;
    const qint64 pid = lockFilePid(portName, &lockFile);
    if (pid > 0 && processGone(pid))
        return QStringLiteral("locked by %1, left behind by a program that no longer runs; "
                              "remove that file")
            .arg(lockFile);
    if (pid > 0)
        return heldBy(pid);
    // Root and members of the port's group may open it: when we could,
    // someone else has it (an exclusive open).
    if (::access(QFile::encodeName(portPath(portName)).constData(), R_OK | W_OK) == 0) {
        const QList<qint64> others = openersOf(portPath(portName));
        const auto foreign = std::find_if_not(others.cbegin(), others.cend(), isOurs);
        return foreign == others.cend() ? QString::fromLatin1(kBusy) : heldBy(*foreign);
    }
    reason += QStringLiteral(" (add yourself to the dialout group and log in again)");
#endif
    return reason;
}

// Why the lock on the open line was refused: who holds it, where the
// system says.
QString SerialLine::lockError([[maybe_unused]] int error) const
{
#ifdef Q_OS_UNIX
    if (error != EWOULDBLOCK)
        return QString::fromLocal8Bit(std::strerror(error));
    const qint64 pid = flockHolder(portPath(portName));
    return pid > 0 ? heldBy(pid) : QString::fromLatin1(kBusy);
#else
    return QString::fromLatin1(kBusy);
#endif
}

QString SerialLine::otherUsers() const
{
#ifdef Q_OS_UNIX
    const QList<qint64> others = openersOf(portPath(portName));
    if (others.isEmpty())
        return QString();
    QStringList names;
    for (const qint64 pid : others)
        names.append(processLabel(pid));
    return (others.size() == 1 ? QStringLiteral("another program has this port open: ")
                               : QStringLiteral("other programs have this port open: ")) +
           names.join(QStringLiteral(", "));
#else
    return QString();
#endif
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
    emit adapterNotice(
        QStringLiteral("%1: the adapter holds replies %2 ms; updates run about %3 times slower "
                       "(echo 1 | sudo tee /sys/class/tty/%1/device/latency_timer)")
            .arg(tty)
            .arg(ms)
            .arg(slower));
#endif
}

// Qt's serial port queues every write and hands it to the line on a later
// turn of the event loop, or in flush(), which polls first; either way it
// watches the port for room until the queue is empty. With nothing queued
// before them, the bytes go to the line at once, one system call a frame.
bool SerialLine::write(const char *bytes, qint64 count)
{
    if (!port.isOpen()) {
        why = QStringLiteral("the port is not open");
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
            if (why.isEmpty())
                why =
                    QStringLiteral("write failed: ") + QString::fromLocal8Bit(std::strerror(error));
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
    writeFault.clear();
    const qint64 rest = count - taken;
    const bool queued = port.write(bytes + taken, rest) == rest;
    // Hand the bytes to the line now rather than on the next event-loop
    // turn: the device is waiting for them.
    if (queued)
        port.flush();
    writing = false;
    if (queued && writeFault.isEmpty())
        return true;
    why = writeFault.isEmpty() ? port.errorString() : writeFault;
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
    const QString reason = faultReason();
    if (reason.isEmpty()) {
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
// earlier call. Empty: the line is there and working.
QString SerialLine::faultReason() const
{
#ifdef Q_OS_UNIX
    pollfd line = {port.handle(), POLLIN | POLLOUT, 0};
    const bool polled = ::poll(&line, 1, 0) >= 0;
    if (polled && (line.revents & POLLHUP))
        return QStringLiteral("the line was hung up");
    if (!QFileInfo::exists(portPath(portName)))
        return QStringLiteral("the device is gone");
    if (!polled || (line.revents & (POLLERR | POLLNVAL)))
        return port.errorString();
    return QString();
#else
    return port.errorString();
#endif
}
