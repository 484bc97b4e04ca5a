#include "imagecheck.h"

#include "imagesnapshot.h"

#include <QFileInfo>
#include <QRegularExpression>

namespace ImageCheck {

bool isSha256Hex(const QString &text)
{
    static const QRegularExpression hex(
        QStringLiteral("\\A[0-9A-Fa-f]{%1}\\z").arg(kSha256HexDigits));
    return hex.match(text).hasMatch();
}

QString problemText(FirmwareFile::Problem problem, const QString &fileName,
                    const QString &systemReason)
{
    switch (problem) {
    case FirmwareFile::Problem::none:
        return QString();
    case FirmwareFile::Problem::vacant:
        // A dangling link does not exist either: what it names is missing.
        return QFileInfo::exists(fileName) ? QStringLiteral("the file is empty")
                                           : QStringLiteral("no such file");
    case FirmwareFile::Problem::notRegular:
        return QStringLiteral("not a regular file");
    case FirmwareFile::Problem::cannotOpen:
        return systemReason;
    case FirmwareFile::Problem::tooLarge:
        return QStringLiteral("too large: the device's offsets reach 2 GiB at most");
    }
    return QString();
}

QString pinProblem(const ImageSnapshot &image, const QString &expectedSha256)
{
    const QString actual = QString::fromLatin1(image.sha256().toHex());
    if (expectedSha256.isEmpty() || actual == expectedSha256.toLower())
        return QString();
    return QStringLiteral("its image's SHA-256 is %1, not the pinned %2")
        .arg(actual, expectedSha256.toLower());
}

} // namespace ImageCheck
