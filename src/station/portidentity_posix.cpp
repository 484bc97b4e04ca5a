/*
 * Identifies a port through stat, which follows links, so different spellings of one device yield
 * the same number.
 */
#include "portidentity.h"

#include "portpath.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>

#include <cstdlib>

#include <sys/stat.h>

PortIdentity PortIdentity::of(const QString &name)
{
    return ofPath(QFile::encodeName(portPath(name)));
}

bool PortIdentity::isThere(const QString &name)
{
    return QFileInfo::exists(name);
}

PortIdentity PortIdentity::ofPath(const QByteArray &path)
{
    PortIdentity id;
    struct stat info = {};
    if (::stat(path.constData(), &info) != 0) {
        id.resolved = QDir::cleanPath(QFile::decodeName(path));
        return id;
    }
    // realpath allocates the string, hence the free; if it fails, resolved stays empty but the
    // kind is still set.
    if (char *real = ::realpath(path.constData(), nullptr)) {
        id.resolved = QFile::decodeName(real);
        std::free(real);
    }
    // inode stays 0 for a device, so two nodes with one st_rdev compare equal.
    if (S_ISCHR(info.st_mode)) {
        id.kind = Kind::device;
        id.number = info.st_rdev;
    } else {
        id.kind = Kind::other;
        id.number = info.st_dev;
        id.inode = info.st_ino;
    }
    return id;
}
