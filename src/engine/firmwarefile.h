// The firmware file an image is taken from. It is opened without ever
// blocking (a named pipe would wait for a writer), accepted only when it is a
// regular file, and can tell when it no longer is what open() measured. What
// a device receives comes from the image taken (ImageSnapshot), never from
// the file as it is now. How the file is opened, measured and read is each
// system's own (firmwarefile_posix.cpp, firmwarefile_windows.cpp).
#ifndef FIRMWAREFILE_H
#define FIRMWAREFILE_H

#include "filefault.h"

#include <QByteArray>
#include <QFile>
#include <QString>

class FirmwareFile
{
public:
    enum class Problem
    {
        none,
        vacant,     // missing or empty
        notRegular, // a pipe, a device, a directory...
        cannotOpen, // fault() says why
        tooLarge    // offsets on the wire are signed 32-bit
    };

    // Closes any file held, then opens path read-only and measures it.
    Problem open(const QString &path);
    void close();
    // Why open() could not open the file, as the system said it.
    FileFault fault() const;
    QString errorString() const { return fault().systemText; }

    QString fileName() const { return path; }
    // Size measured by open().
    qint32 size() const { return fileSize; }

    // The open file is no longer the one open() measured: its size or its
    // modification time moved. A new file renamed over the path is not a
    // change: the open file stays what it was (its change time moves when it
    // loses its name, so that is not looked at).
    bool changed() const;

    // The path names no longer the file open() measured, or names it with
    // another size or modification time: the file on disk was rebuilt,
    // rewritten or replaced.
    bool movedOnDisk() const;

    // Reads up to max bytes at position at, from the disk and not from a
    // buffer of earlier reads; -1 on failure (*why says what the system said). It keeps no
    // position, so the image's loader and the runs it serves may share it.
    qint64 readAt(qint64 at, char *out, qint64 max, FileFault *why) const;

    // What open() measured of the file. Where the system has no device
    // and inode numbers (Windows), they stay 0 and the rest must do.
    struct Identity
    {
        qint64 device = 0;
        qint64 inode = 0;
        qint64 size = -1;
        qint64 modifiedNs = 0;
        bool operator==(const Identity &o) const
        {
            return device == o.device && inode == o.inode && size == o.size &&
                   modifiedNs == o.modifiedNs;
        }
    };

private:
    // Opens path into file, a regular file only: none, or why not.
    Problem openFile(const QString &path);
    Identity current() const;
    static Identity identityOf(const QString &path);
    static FileFault systemFault(int error, const QString &text);

    QString path;
    // Only the reading that cannot read at an offset (Windows) seeks it.
    mutable QFile file;
    int openError = 0; // errno of a failed open(), when QFile cannot tell
    qint32 fileSize = 0;
    Identity identity;
};

#endif // FIRMWAREFILE_H
