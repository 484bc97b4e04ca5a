// The firmware file of one transfer. It is opened without ever blocking (a
// named pipe would wait for a writer), accepted only when it is a regular
// file, and watched while the transfer runs: a file rewritten in place is
// noticed before any of its new bytes can reach the device.
#ifndef FIRMWAREFILE_H
#define FIRMWAREFILE_H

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
        cannotOpen, // errorString() says why
        tooLarge    // offsets on the wire are signed 32-bit
    };

    // Closes any file held, then opens path read-only and measures it.
    Problem open(const QString &path);
    void close();
    QString errorString() const { return error.isEmpty() ? file.errorString() : error; }

    // Size measured by open().
    qint32 size() const { return fileSize; }
    // Size of the image the device receives: the file padded to whole data packets.
    qint64 imageSize() const;

    // The open file is no longer the one open() measured: its size or its
    // modification time moved. A new file renamed over the path is not a
    // change: the open file stays what it was (its change time moves when it
    // loses its name, so that is not looked at).
    bool changed() const;

    // Reads up to max bytes at position at; -1 on failure (errorString()).
    qint64 readAt(qint64 at, char *out, qint64 max);

    // SHA-256 of the image (file bytes, then 0xFF up to imageSize()); empty
    // when the file cannot be read whole.
    QByteArray imageSha256();

private:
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
    Identity current() const;

    QFile file;
    QString error; // why open() failed, when QFile cannot tell
    qint32 fileSize = 0;
    Identity identity;
};

#endif // FIRMWAREFILE_H
