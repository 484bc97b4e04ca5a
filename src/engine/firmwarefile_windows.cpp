#include "firmwarefile.h"

#include <QDateTime>
#include <QFileInfo>

namespace {

constexpr qint64 kNsPerMs = 1000000;

// Windows gives no device and inode numbers through Qt: the size and the
// modification time (to the millisecond) say whether the file moved.
FirmwareFile::Identity identityFrom(const QFileInfo &info)
{
    FirmwareFile::Identity id;
    id.size = info.size();
    id.modifiedNs = info.lastModified().toMSecsSinceEpoch() * kNsPerMs;
    return id;
}

} // namespace

// What is not a regular file is refused before it is opened, so the open
// itself has nothing to wait for.
FirmwareFile::Problem FirmwareFile::openFile(const QString &path)
{
    const QFileInfo info(path);
    if (!info.exists())
        return Problem::vacant;
    if (!info.isFile())
        return Problem::notRegular;
    file.setFileName(path);
    // Unbuffered: a read-ahead would hand out bytes the file no longer has.
    if (!file.open(QIODevice::ReadOnly | QIODevice::Unbuffered))
        return Problem::cannotOpen;
    return Problem::none;
}

FirmwareFile::Identity FirmwareFile::current() const
{
    return identityFrom(QFileInfo(file.fileName()));
}

FirmwareFile::Identity FirmwareFile::identityOf(const QString &name)
{
    const QFileInfo info(name);
    return info.exists() ? identityFrom(info) : Identity();
}

// Windows has no pread() for a C runtime file: the file is sought, which is
// why it is mutable.
qint64 FirmwareFile::readAt(qint64 at, char *out, qint64 max, FileFault *why) const
{
    if (!file.seek(at)) {
        *why = systemFault(0, file.errorString());
        return -1;
    }
    const qint64 n = file.read(out, max);
    if (n < 0)
        *why = systemFault(0, file.errorString());
    return n;
}
