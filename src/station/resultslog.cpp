#include "resultslog.h"

#include "portdescription.h"

#include <QCoreApplication>
#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonDocument>
#include <QStandardPaths>
#include <QSysInfo>

#include <cerrno>
#include <climits>
#include <cstring>

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

constexpr mode_t kLogMode = 0644;

// Where the link at path leads, as written in it; empty when path is no link.
QByteArray linkAt(const QByteArray &path)
{
    QByteArray target(PATH_MAX, '\0');
    const ssize_t size = ::readlink(path.constData(), target.data(), size_t(target.size()));
    return size > 0 ? target.left(size) : QByteArray();
}

// Runs call, a system call that writes to the log's file descriptor fd or
// syncs it, in a child process that shares this one's memory (vfork), and
// gives what it returned, with errno as it left it. A disk that does not
// come back (a frozen file system) holds a writer in the kernel beyond the
// reach of any signal, SIGKILL included, and a process whose thread is held
// so cannot end: it stays a zombie until the disk comes back. Held in a
// child, the call holds only the child: the thread that asked waits in
// vfork(), which the process's end does interrupt, and the child ends by
// itself once the call returns. The child blocks every signal (a call is
// never cut short, a stray Ctrl-C runs no handler there) and keeps only
// fd, so that one held for long keeps no port or pipe of the program's
// open.
template <typename Call> ssize_t outside(int fd, Call call)
{
    // Volatile: set by the child, read after vfork() returns. A child killed
    // before it could say (the system out of memory) leaves an I/O error.
    volatile ssize_t result = -1;
    volatile int error = EIO;
    const pid_t child = ::vfork();
    if (child == 0) {
        sigset_t all;
        ::sigfillset(&all);
        ::sigprocmask(SIG_SETMASK, &all, nullptr);
        if (fd > 0)
            ::close_range(0, unsigned(fd) - 1, 0);
        ::close_range(unsigned(fd) + 1, ~0U, 0);
        result = call();
        error = errno;
        ::_exit(0);
    }
    if (child < 0)
        return -1;
    while (::waitpid(child, nullptr, 0) < 0 && errno == EINTR)
        continue;
    errno = error;
    return result;
}

QString systemError(int error)
{
    return QString::fromLocal8Bit(std::strerror(error));
}

// What a path that is not a regular file is, for the refusal; empty when
// there is no plain word for it.
QString kindOf(mode_t mode)
{
    if (S_ISDIR(mode))
        return QStringLiteral("a folder");
    if (S_ISFIFO(mode))
        return QStringLiteral("a FIFO");
    if (S_ISSOCK(mode))
        return QStringLiteral("a socket");
    if (S_ISCHR(mode) || S_ISBLK(mode))
        return QStringLiteral("a device");
    return QString();
}

} // namespace

ResultsLog::~ResultsLog()
{
    close();
}

QString ResultsLog::defaultPath()
{
    // The program's own folder, whatever its organisation name: a log kept
    // where the last version kept it is appended to, not begun afresh.
    return QStandardPaths::writableLocation(QStandardPaths::GenericDataLocation) +
           QLatin1Char('/') + QCoreApplication::applicationName() +
           QStringLiteral("/results.jsonl");
}

bool ResultsLog::fail(const QString &what)
{
    return fail(what, errno);
}

bool ResultsLog::fail(const QString &what, int errorNumber)
{
    error = QStringLiteral("%1: %2").arg(what, systemError(errorNumber));
    return false;
}

bool ResultsLog::open(const QString &path, const QString &firmwareFile)
{
    close();
    logPath = path;
    firmware = QFileInfo(firmwareFile).absoluteFilePath();
    if (path.isEmpty()) {
        error = QStringLiteral("no log file named");
        return false;
    }
    const QString folder = QFileInfo(path).absolutePath();
    if (!QDir().mkpath(folder)) {
        error = QStringLiteral("cannot create the folder %1").arg(folder);
        return false;
    }
    if (!openFile(false))
        return false;
    error.clear();
    return true;
}

bool ResultsLog::openFile(bool reopening)
{
    const QByteArray name = QFile::encodeName(logPath);
    const auto notRegular = [this](mode_t mode) {
        const QString kind = kindOf(mode);
        error = kind.isEmpty() ? QStringLiteral("%1 is not a regular file").arg(logPath)
                               : QStringLiteral("%1 is %2, not a regular file").arg(logPath, kind);
        return false;
    };
    // Reopened under its name after a rotation, the log must be the file the
    // operator set up, not one someone else put there since: a link made at
    // the path would send the records wherever it points, and a file of
    // another user's is theirs to read and cut. A link the operator made
    // before the start is followed, as it was chosen.
    if (!reopening)
        linkAtStart = linkAt(name);
    else if (const QByteArray link = linkAt(name); !link.isEmpty() && link != linkAtStart)
        return refuseLink();
    const bool follow = !reopening || !linkAtStart.isEmpty();
    // Looked at before it is opened: opening a FIFO for writing waits for a
    // reader, and opening a device node can act on the device.
    struct stat st = {};
    if (::stat(name.constData(), &st) == 0) {
        if (!S_ISREG(st.st_mode))
            return notRegular(st.st_mode);
    } else if (errno != ENOENT) {
        return fail(QStringLiteral("cannot look at %1").arg(logPath));
    }
    const int opened = openForAppend(name, follow);
    if (opened < 0 && !follow && errno == ELOOP)
        return refuseLink();
    if (opened < 0)
        return fail(QStringLiteral("cannot open %1").arg(logPath));
    const auto refuse = [opened](bool result) {
        ::close(opened);
        return result;
    };
    if (::fstat(opened, &st) != 0)
        return refuse(fail(QStringLiteral("cannot look at %1").arg(logPath)));
    if (!S_ISREG(st.st_mode))
        return refuse(notRegular(st.st_mode));
    if (reopening && st.st_uid != ::geteuid()) {
        error = QStringLiteral("%1 now belongs to another user (uid %2); records are not "
                               "written to it")
                    .arg(logPath)
                    .arg(st.st_uid);
        return refuse(false);
    }
    const int flags = ::fcntl(opened, F_GETFL);
    if (flags < 0 || ::fcntl(opened, F_SETFL, flags & ~O_NONBLOCK) != 0)
        return refuse(fail(QStringLiteral("cannot set up %1").arg(logPath)));
    // A record cut short by a crash: end its line, so that the next record
    // starts on a line of its own. Read through a second descriptor: the
    // log's own is write-only.
    if (st.st_size > 0) {
        char last = '\n';
        const int reader = ::open(name.constData(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
        const bool read = reader >= 0 && ::pread(reader, &last, 1, st.st_size - 1) == 1;
        const int readError = errno;
        if (reader >= 0)
            ::close(reader);
        if (!read)
            return refuse(fail(QStringLiteral("cannot read %1").arg(logPath), readError));
        if (last != '\n' && (outside(opened, [opened] { return ::write(opened, "\n", 1); }) != 1 ||
                             outside(opened, [opened] { return ssize_t(::fsync(opened)); }) != 0))
            return refuse(fail(QStringLiteral("cannot write to %1").arg(logPath)));
    }
    if (fd >= 0)
        ::close(fd);
    fd = opened;
    device = st.st_dev;
    inode = st.st_ino;
    return true;
}

int ResultsLog::openForAppend(const QByteArray &name, bool followLink)
{
    // Without blocking all the same: the name may have become a FIFO since
    // it was looked at, or a link.
    return ::open(name.constData(),
                  O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC | O_NOCTTY | O_NONBLOCK |
                      (followLink ? 0 : O_NOFOLLOW),
                  kLogMode);
}

bool ResultsLog::followPath()
{
    struct stat st = {};
    if (::stat(QFile::encodeName(logPath).constData(), &st) == 0 && st.st_dev == device &&
        st.st_ino == inode)
        return true;
    // Renamed or removed, by logrotate or by hand: the records go on under
    // the name, as the user reads them there.
    return openFile(true);
}

bool ResultsLog::refuseLink()
{
    error = QStringLiteral("%1 has become a link since the start (to %2); records are not "
                           "written through it")
                .arg(logPath, QFileInfo(logPath).symLinkTarget());
    return false;
}

bool ResultsLog::cutBack(off_t at)
{
    fragmentAt = outside(fd, [this, at] { return ssize_t(::ftruncate(fd, at)); }) == 0 ? -1 : at;
    return fragmentAt < 0;
}

void ResultsLog::close()
{
    if (fd >= 0)
        ::close(fd);
    fd = -1;
    adapters.clear();
}

void ResultsLog::noteAdapter(const QString &port)
{
    adapters.insert(port, adapterJson(portInfo(port)));
}

QJsonValue ResultsLog::adapterJson(const QSerialPortInfo &info)
{
    const auto textOrNull = [](const QString &text) {
        return text.isEmpty() ? QJsonValue(QJsonValue::Null) : QJsonValue(text);
    };
    const bool usb = info.hasVendorIdentifier() && info.hasProductIdentifier();
    if (!usb && info.serialNumber().isEmpty() && info.description().isEmpty())
        return QJsonValue(QJsonValue::Null);
    return QJsonObject{
        {QStringLiteral("usb"),
         usb ? QJsonValue(QStringLiteral("%1:%2")
                              .arg(info.vendorIdentifier(), 4, 16, QLatin1Char('0'))
                              .arg(info.productIdentifier(), 4, 16, QLatin1Char('0')))
             : QJsonValue(QJsonValue::Null)},
        {QStringLiteral("serial"), textOrNull(info.serialNumber())},
        {QStringLiteral("description"), textOrNull(info.description())},
    };
}

QJsonObject ResultsLog::record(const PortReport &report, const QJsonValue &adapter) const
{
    QJsonObject object = report.toJson();
    object.insert(QStringLiteral("time"),
                  QDateTime::currentDateTimeUtc().toString(Qt::ISODateWithMs));
    object.insert(QStringLiteral("host"), QSysInfo::machineHostName());
    object.insert(QStringLiteral("file"), firmware);
    object.insert(QStringLiteral("adapter"), adapter);
    object.insert(QStringLiteral("program"),
                  QJsonObject{{QStringLiteral("name"), QCoreApplication::applicationName()},
                              {QStringLiteral("version"), QCoreApplication::applicationVersion()}});
    return object;
}

bool ResultsLog::append(const PortReport &report, QByteArray *recorded)
{
    if (fd < 0) {
        error = QStringLiteral("the log is not open");
        return false;
    }
    // The adapter stays noted until the record is in: a refused record is
    // tried again.
    const QJsonObject object = record(report, adapters.value(report.port));
    const QByteArray line = QJsonDocument(object).toJson(QJsonDocument::Compact) + '\n';
    if (fragmentAt >= 0 && !cutBack(fragmentAt)) {
        const int cutError = errno;
        return fail(QStringLiteral("cannot remove a record cut short from %1").arg(logPath),
                    cutError);
    }
    if (!followPath())
        return false;
    // One write: with O_APPEND the whole record lands at the end, after any
    // other writer's. A short write is a failure, not something to finish
    // in a second write that another record could split.
    // No signal reaches the write (outside()), so it is never interrupted.
    const ssize_t written =
        outside(fd, [this, &line] { return writeCall(fd, line.constData(), size_t(line.size())); });
    int failure = 0;
    QString failed;
    if (written != line.size()) {
        failure = written < 0 ? errno : ENOSPC;
        failed = QStringLiteral("cannot write to %1").arg(logPath);
    } else if (outside(fd, [this] { return ssize_t(::fsync(fd)); }) != 0) {
        failure = errno;
        failed = QStringLiteral("cannot flush %1 to the disk").arg(logPath);
    } else {
        adapters.remove(report.port);
        if (recorded)
            *recorded = line.chopped(1);
        return true;
    }
    // The file's offset is the end of what this write put there: whatever
    // came of the record goes, and the log ends with the record before it.
    const off_t end = ::lseek(fd, 0, SEEK_CUR);
    if (written > 0 && end >= written && !cutBack(end - written)) {
        const int cutError = errno;
        failed += QStringLiteral(" (and what was written of it cannot be removed: %1)")
                      .arg(systemError(cutError));
    }
    return fail(failed, failure);
}
