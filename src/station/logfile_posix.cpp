#include "logfile.h"

#include <QFile>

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

LogFile::Kind kindOf(mode_t mode)
{
    if (S_ISREG(mode))
        return LogFile::Kind::regular;
    if (S_ISDIR(mode))
        return LogFile::Kind::folder;
    if (S_ISFIFO(mode))
        return LogFile::Kind::fifo;
    if (S_ISSOCK(mode))
        return LogFile::Kind::socket;
    if (S_ISCHR(mode) || S_ISBLK(mode))
        return LogFile::Kind::device;
    return LogFile::Kind::other;
}

LogFile::Look lookOf(const struct stat &st)
{
    LogFile::Look look;
    look.kind = kindOf(st.st_mode);
    look.volume = st.st_dev;
    look.file = st.st_ino;
    look.size = st.st_size;
    look.othersFile = st.st_uid != ::geteuid();
    look.owner = st.st_uid;
    return look;
}

} // namespace

ssize_t LogFile::systemWrite(Handle file, const void *bytes, size_t count)
{
    return ::write(file, bytes, count);
}

int LogFile::lastError()
{
    return errno;
}

QString LogFile::errorText(int error)
{
    return QString::fromLocal8Bit(std::strerror(error));
}

int LogFile::noSpaceError()
{
    return ENOSPC;
}

LogFile::Look LogFile::look(const QString &name)
{
    struct stat st = {};
    if (::stat(QFile::encodeName(name).constData(), &st) == 0)
        return lookOf(st);
    Look missing;
    missing.seen = errno == ENOENT;
    return missing;
}

QString LogFile::linkAt(const QString &name)
{
    QByteArray target(PATH_MAX, '\0');
    const ssize_t size =
        ::readlink(QFile::encodeName(name).constData(), target.data(), size_t(target.size()));
    return size > 0 ? QFile::decodeName(target.left(size)) : QString();
}

bool LogFile::lastByte(const QString &name, qint64 size, char *byte)
{
    const int reader =
        ::open(QFile::encodeName(name).constData(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    const bool read = reader >= 0 && ::pread(reader, byte, 1, off_t(size - 1)) == 1;
    const int readError = errno;
    if (reader >= 0)
        ::close(reader);
    errno = readError;
    return read;
}

LogFile::Opened LogFile::open(const QString &name, bool followLink)
{
    close();
    // Without blocking all the same: the name may have become a FIFO since
    // it was looked at, or a link.
    const int opened = ::open(QFile::encodeName(name).constData(),
                              O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC | O_NOCTTY | O_NONBLOCK |
                                  (followLink ? 0 : O_NOFOLLOW),
                              kLogMode);
    if (opened < 0)
        return !followLink && errno == ELOOP ? Opened::link : Opened::failed;
    handle = opened;
    // Writes wait for the disk again: a record is whole or failed.
    const int flags = ::fcntl(opened, F_GETFL);
    if (flags < 0 || ::fcntl(opened, F_SETFL, flags & ~O_NONBLOCK) != 0) {
        const int error = errno;
        close();
        errno = error;
        return Opened::failed;
    }
    return Opened::opened;
}

void LogFile::close()
{
    if (handle >= 0)
        ::close(handle);
    handle = kClosed;
}

bool LogFile::isOpen() const
{
    return handle >= 0;
}

LogFile::Look LogFile::look() const
{
    struct stat st = {};
    if (::fstat(handle, &st) == 0)
        return lookOf(st);
    Look unseen;
    unseen.seen = false;
    return unseen;
}

ssize_t LogFile::write(WriteCall writeCall, const char *bytes, size_t count)
{
    // No signal reaches the write (outside()), so it is never interrupted.
    return outside(handle,
                   [this, writeCall, bytes, count] { return writeCall(handle, bytes, count); });
}

bool LogFile::flush()
{
    return outside(handle, [this] { return ssize_t(::fsync(handle)); }) == 0;
}

qint64 LogFile::writtenTo() const
{
    // With O_APPEND the offset is the end of what the last write put there.
    return ::lseek(handle, 0, SEEK_CUR);
}

bool LogFile::cut(qint64 size)
{
    return outside(handle, [this, size] { return ssize_t(::ftruncate(handle, off_t(size))); }) == 0;
}
