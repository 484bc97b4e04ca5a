/*
 * Opens and measures a firmware file through the system's openFile(), then detects later changes
 * by comparing fresh measurements with the identity kept from open().
 */
#include "firmwarefile.h"

#include <cstring>
#include <limits>

FirmwareFile::Problem FirmwareFile::open(const QString &path)
{
    close();
    this->path = path;
    const Problem problem = openFile(path);
    if (problem != Problem::none)
        return problem;
    identity = current();
    const qint64 size = identity.size;
    // On POSIX a failed measurement has size -1, so it ends here as vacant as well.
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

bool FirmwareFile::changed() const
{
    return !(current() == identity);
}

bool FirmwareFile::movedOnDisk() const
{
    return !(identityOf(path) == identity);
}

FileFault FirmwareFile::systemFault(int error, const QString &text)
{
    return FileFault{FileFault::Kind::system, error, text};
}

FileFault FirmwareFile::fault() const
{
    // openError is set only when no QFile was opened; otherwise QFile has the text and 0 says no
    // number is known.
    if (openError != 0)
        return systemFault(openError, QString::fromLocal8Bit(std::strerror(openError)));
    return systemFault(0, file.errorString());
}
