#include "firmwarefile.h"

#include "messages.h"

#include <QCryptographicHash>
#include <QFileInfo>

#include <limits>

#ifdef Q_OS_UNIX
#include <cerrno>
#include <cstring>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

using namespace vorby;

namespace {

constexpr qint64 kHashChunk = 64 * 1024;

} // namespace

FirmwareFile::Problem FirmwareFile::open(const QString &path)
{
    close();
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
        error = QString::fromLocal8Bit(std::strerror(why));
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
    if (!file.open(QIODevice::ReadOnly))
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
    error.clear();
    fileSize = 0;
    identity = Identity();
}

qint64 FirmwareFile::imageSize() const
{
    return (qint64(fileSize) + kGroupSize - 1) / kGroupSize * kGroupSize;
}

FirmwareFile::Identity FirmwareFile::current() const
{
    Identity id;
#ifdef Q_OS_UNIX
    struct stat st = {};
    if (::fstat(file.handle(), &st) != 0)
        return id;
    constexpr qint64 kNsPerSecond = 1000000000;
    id.device = qint64(st.st_dev);
    id.inode = qint64(st.st_ino);
    id.size = qint64(st.st_size);
    id.modifiedNs = qint64(st.st_mtim.tv_sec) * kNsPerSecond + st.st_mtim.tv_nsec;
#else
    const QFileInfo info(file.fileName());
    id.size = info.size();
    id.modifiedNs = info.lastModified().toMSecsSinceEpoch();
#endif
    return id;
}

bool FirmwareFile::changed() const
{
    return !(current() == identity);
}

qint64 FirmwareFile::readAt(qint64 at, char *out, qint64 max)
{
    if (file.pos() != at && !file.seek(at))
        return -1;
    return file.read(out, max);
}

QByteArray FirmwareFile::imageSha256()
{
    QCryptographicHash hash(QCryptographicHash::Sha256);
    char chunk[kHashChunk];
    qint64 at = 0;
    while (at < fileSize) {
        const qint64 n = readAt(at, chunk, std::min<qint64>(kHashChunk, fileSize - at));
        if (n <= 0)
            return QByteArray();
        hash.addData(QByteArrayView(chunk, n));
        at += n;
    }
    hash.addData(QByteArray(int(imageSize() - fileSize), char(kErased)));
    return hash.result();
}
