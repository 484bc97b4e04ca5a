#include "imagecheck.h"

#include "firmwarefile.h"

#include <QRegularExpression>

bool ImageCheck::isSha256Hex(const QString &text)
{
    static const QRegularExpression hex(
        QStringLiteral("\\A[0-9A-Fa-f]{%1}\\z").arg(kSha256HexDigits));
    return hex.match(text).hasMatch();
}

ImageCheck ImageCheck::of(const QString &fileName, const QString &expectedSha256)
{
    ImageCheck check;
    FirmwareFile file;
    switch (file.open(fileName)) {
    case FirmwareFile::Problem::none:
        break;
    case FirmwareFile::Problem::vacant:
        check.problem = QStringLiteral("the file is missing or empty");
        return check;
    case FirmwareFile::Problem::notRegular:
        check.problem = QStringLiteral("not a regular file");
        return check;
    case FirmwareFile::Problem::cannotOpen:
        check.problem = file.errorString();
        return check;
    case FirmwareFile::Problem::tooLarge:
        check.problem = QStringLiteral("too large: the device's offsets reach 2 GiB at most");
        return check;
    }
    check.fileSize = file.size();
    check.imageSize = file.imageSize();
    check.sha256Hex = file.imageSha256().toHex();
    if (check.sha256Hex.isEmpty()) {
        check.problem = file.errorString();
        return check;
    }
    if (!expectedSha256.isEmpty() && check.sha256Hex != expectedSha256.toLower().toLatin1())
        check.problem = QStringLiteral("its image's SHA-256 is %1, not the pinned %2")
                            .arg(QString::fromLatin1(check.sha256Hex), expectedSha256.toLower());
    return check;
}
