// What every face asks of a firmware file before any port is opened: can it
// be sent at all, and is it the image the line pinned? A file that fails
// here reaches no device.
#ifndef IMAGECHECK_H
#define IMAGECHECK_H

#include <QByteArray>
#include <QString>

struct ImageCheck
{
    static constexpr int kSha256HexDigits = 64;

    QString problem;      // why the file cannot be sent; empty when it can
    qint64 fileSize = 0;  // the file's bytes
    qint64 imageSize = 0; // the image the device receives: the file padded to whole packets
    QByteArray sha256Hex; // of that image, lower case; empty when it could not be read

    bool ok() const { return problem.isEmpty(); }

    // Opens and measures fileName and hashes its image; with expectedSha256
    // (hex, either case) a different image is a problem too.
    static ImageCheck of(const QString &fileName, const QString &expectedSha256 = QString());
    // text is a SHA-256 in hex: 64 hex digits, either case.
    static bool isSha256Hex(const QString &text);
};

#endif // IMAGECHECK_H
