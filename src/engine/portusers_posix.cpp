#include "portusers.h"

#include "portpath.h"

#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QHash>
#include <QMutex>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <csignal>
#include <cstring>
#include <string>

#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>
#ifdef Q_OS_LINUX
#include <sys/sysmacros.h> // major(), minor(); elsewhere sys/types.h has them
#endif

namespace {

constexpr char kDevFolder[] = "/dev/";

} // namespace

namespace {

bool lockFileNameFits(const QString &portName)
{
    return QFile::encodeName(PortUsers::lockFileName(portName)).size() <= NAME_MAX;
}

} // namespace

// Either way the lock file stands for the port; the flock() on the open
// line is what holds across every name.
QString PortUsers::lockableName(const QString &portName)
{
    if (lockFileNameFits(portName))
        return portName;
    const QString node = QFileInfo(portPath(portName)).canonicalFilePath();
    return !node.isEmpty() && lockFileNameFits(node) ? node : QString();
}

// A process that is gone: one of another user is still alive (EPERM), only
// ESRCH says it is not.
bool PortUsers::processGone(qint64 pid)
{
    return ::kill(pid_t(pid), 0) != 0 && errno == ESRCH;
}

// As ps and fuser show it: the kernel's name for the process.
QString PortUsers::programName(qint64 pid)
{
    QFile comm(QStringLiteral("/proc/%1/comm").arg(pid));
    if (!comm.open(QIODevice::ReadOnly))
        return QString();
    return QString::fromLocal8Bit(comm.readAll().trimmed());
}

namespace {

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

} // namespace

// The other processes with the character device node path names open. On a
// pseudo-terminal, the process that holds its master side is the device's
// end of the line (a simulator, socat), not another program on this end.
QList<qint64> PortUsers::openersOf(const QString &path)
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
qint64 PortUsers::flockHolder(const QString &path)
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
