/*
 * Opens, measures and reads the firmware file through POSIX descriptors. openFile() hands its
 * descriptor to QFile, and current() and readAt() work on that same descriptor, so they follow the
 * opened file even after its path is renamed or replaced. identityOf() asks about the path
 * instead, and one conversion from stat keeps both measurements comparable.
 */
#include "firmwarefile.h"

#include <cerrno>
#include <cstring>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

constexpr qint64 kNsPerSecond = 1000000000;

FirmwareFile::Identity identityFrom(const struct stat &st)
{
    FirmwareFile::Identity id;
    id.device = qint64(st.st_dev);
    id.inode = qint64(st.st_ino);
    id.size = qint64(st.st_size);
    id.modifiedNs = qint64(st.st_mtim.tv_sec) * kNsPerSecond + st.st_mtim.tv_nsec;
    return id;
}

} // namespace

FirmwareFile::Problem FirmwareFile::openFile(const QString &path)
{
    // O_NONBLOCK: opening a named pipe must not wait for a writer. Links are
    // followed: a link to a regular file is a regular file.
    const int fd = ::open(QFile::encodeName(path).constData(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) {
        // Saved at once, since the stat() below may overwrite errno.
        const int why = errno;
        if (why == ENOENT)
            return Problem::vacant;
        // A socket cannot be opened at all (ENXIO), which says less than
        // what it is.
        struct stat st = {};
        if (::stat(QFile::encodeName(path).constData(), &st) == 0 && !S_ISREG(st.st_mode))
            return Problem::notRegular;
        openError = why;
        return Problem::cannotOpen;
    }
    struct stat st = {};
    // The descriptor is examined, not the path, so the file checked is the very one opened.
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        ::close(fd);
        return Problem::notRegular;
    }
    if (!file.open(fd, QIODevice::ReadOnly, QFileDevice::AutoCloseHandle)) {
        ::close(fd);
        return Problem::cannotOpen;
    }
    return Problem::none;
}

FirmwareFile::Identity FirmwareFile::current() const
{
    struct stat st = {};
    // The default identity has size -1, which no measured file has, so changed() then reports a
    // change.
    if (::fstat(file.handle(), &st) != 0)
        return Identity();
    return identityFrom(st);
}

FirmwareFile::Identity FirmwareFile::identityOf(const QString &name)
{
    struct stat st = {};
    if (::stat(QFile::encodeName(name).constData(), &st) != 0)
        return Identity();
    return identityFrom(st);
}

qint64 FirmwareFile::readAt(qint64 at, char *out, qint64 max, FileFault *why) const
{
    qint64 done = 0;
    while (done < max) {
        const ssize_t n = ::pread(file.handle(), out + done, size_t(max - done), off_t(at + done));
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0) {
            const int error = errno;
            *why = systemFault(error, QString::fromLocal8Bit(std::strerror(error)));
            return -1;
        }
        // End of file: the caller gets the shorter count, which is 0 when at lies at or past the
        // end.
        if (n == 0)
            break;
        done += n;
    }
    return done;
}
