/*
 * Puts the reason a file was refused into words, extracts a pinned SHA-256 from text and compares
 * it with an image's two hashes. The functions share no state that changes.
 */
#include "imagecheck.h"

#include "imagesnapshot.h"

#include <QFileInfo>
#include <QRegularExpression>

namespace ImageCheck {

QString problemText(FirmwareFile::Problem problem, const QString &fileName,
                    const QString &systemReason)
{
    // Without a default label a compiler can warn when a new Problem has no words here; the return
    // after the switch serves only a value outside the enum.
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

// The 64 digits must be followed by a blank or by the end of the text, so 65 hex digits in a row
// give an empty result instead of the first 64.
QString pinnedSha256(const QString &text)
{
    // The name after the hex is not looked at: only the hash is compared,
    // and a name can hold anything, blanks included.
    static const QRegularExpression line(
        QStringLiteral("\\A\\s*([0-9A-Fa-f]{%1})(\\s.*)?\\z").arg(kSha256HexDigits),
        QRegularExpression::DotMatchesEverythingOption);
    const QRegularExpressionMatch match = line.match(text);
    return match.hasMatch() ? match.captured(1).toLower() : QString();
}

QString pinProblem(const ImageSnapshot &image, const QString &expectedSha256)
{
    // toHex() writes lower case and the comparison is case-sensitive, so a pin in upper case would
    // otherwise match neither hash.
    const QString pinned = expectedSha256.toLower();
    const QString file = QString::fromLatin1(image.fileSha256().toHex());
    const QString padded = QString::fromLatin1(image.sha256().toHex());
    if (pinned.isEmpty() || pinned == file || pinned == padded)
        return QString();
    // Equal hashes mean that padding added nothing, as when the file already fills whole packets;
    // one hash is then enough in the message.
    if (file == padded)
        return QStringLiteral("the pinned SHA-256 %1 is not the file's, %2 (what sha256sum "
                              "prints)")
            .arg(pinned, file);
    return QStringLiteral("the pinned SHA-256 %1 is neither the file's, %2 (what sha256sum "
                          "prints), nor that of its image padded with 0xFF to whole packets, %3")
        .arg(pinned, file, padded);
}

} // namespace ImageCheck
