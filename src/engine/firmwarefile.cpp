#include "firmwarefile.h"

#include <QFileInfo>

#include <limits>

#ifdef Q_OS_UNIX
#include <cerrno>
#include <cstring>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

#ifdef Q_OS_UNIX
namespace {

constexpr qint64 kNsPerSecond = 1000000000;

} // namespace
#endif

FirmwareFile::Problem FirmwareFile::open(const QString &path)
{
    close();
    this->path = path;
#ifdef Q_OS_UNIX
    // O_NONBLOCK: opening a named pipe must not wait for a writer. Links are
    // followed: a link to a regular file is a regular file.
    const int fd = ::open(QFile::encodeName(path).constData(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) {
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
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        ::close(fd);
        return Problem::notRegular;
    }
    if (!file.open(fd, QIODevice::ReadOnly, QFileDevice::AutoCloseHandle)) {
        ::close(fd);
        return Problem::cannotOpen;
    }
#else
    const QFileInfo info(path);
    if (!info.exists())
        return Problem::vacant;
    if (!info.isFile())
        return Problem::notRegular;
    file.setFileName(path);
    // Unbuffered: a read-ahead would hand out bytes the file no longer has.
    if (!file.open(QIODevice::ReadOnly | QIODevice::Unbuffered))
        return Problem::cannotOpen;
#endif
    identity = current();
    const qint64 size = identity.size;
    if (size <= 0) {
        close();
        return Problem::vacant;
    }
    if (size > std::numeric_limits<qint32>::max()) {
        close();
        return Problem::tooLarge;
    }
    fileSize = static_cast<qint32>(size);
    return Problem::none;
}

void FirmwareFile::close()
{
    file.close();
    path.clear();
    openError = 0;
    fileSize = 0;
    identity = Identity();
}

#ifdef Q_OS_UNIX
FirmwareFile::Identity FirmwareFile::identityFrom(const struct stat &st)
{
    Identity id;
    id.device = qint64(st.st_dev);
    id.inode = qint64(st.st_ino);
    id.size = qint64(st.st_size);
    id.modifiedNs = qint64(st.st_mtim.tv_sec) * kNsPerSecond + st.st_mtim.tv_nsec;
    return id;
}
#endif

FirmwareFile::Identity FirmwareFile::current() const
{
    Identity id;
#ifdef Q_OS_UNIX
    struct stat st = {};
    if (::fstat(file.handle(), &st) != 0)
        return id;
    return identityFrom(st);
#else
    const QFileInfo info(file.fileName());
    id.size = info.size();
    id.modifiedNs = info.lastModified().toMSecsSinceEpoch();
#endif
    return id;
}

FirmwareFile::Identity FirmwareFile::identityOf(const QString &name)
{
    Identity id;
#ifdef Q_OS_UNIX
    struct stat st = {};
    if (::stat(QFile::encodeName(name).constData(), &st) != 0)
        return id;
    return identityFrom(st);
#else
    const QFileInfo info(name);
    if (!info.exists())
        return id;
    id.size = info.size();
    id.modifiedNs = info.lastModified().toMSecsSinceEpoch();
#endif
    return id;
}

bool FirmwareFile::changed() const
{
    return !(current() == identity);
}

bool FirmwareFile::movedOnDisk() const
{
    return !(identityOf(path) == identity);
}

namespace {

FileFault systemFault(int error, const QString &text)
{
    return FileFault{FileFault::Kind::system, error, text};
}

} // namespace

FileFault FirmwareFile::fault() const
{
#ifdef Q_OS_UNIX
    if (openError != 0)
        return systemFault(openError, QString::fromLocal8Bit(std::strerror(openError)));
#endif
    return systemFault(0, file.errorString());
}

qint64 FirmwareFile::readAt(qint64 at, char *out, qint64 max, FileFault *why) const
{
#ifdef Q_OS_UNIX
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
        if (n == 0)
            break;
        done += n;
    }
    return done;
#else
    if (!file.seek(at)) {
        *why = systemFault(0, file.errorString());
        return -1;
    }
    const qint64 n = file.read(out, max);
    if (n < 0)
        *why = systemFault(0, file.errorString());
    return n;
#endif
}
