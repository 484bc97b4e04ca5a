// What every face asks of a firmware image before any port is opened: can
// the file be sent at all, and is the image taken from it the one the line
// pinned? A file that fails here reaches no device.
#ifndef IMAGECHECK_H
#define IMAGECHECK_H

#include "firmwarefile.h"

#include <QString>

class ImageSnapshot;

namespace ImageCheck {

constexpr int kSha256HexDigits = 64;

// Why fileName, which the loader refused, cannot be sent, in words;
// systemReason is the loader's errorString() for a file that cannot be opened.
QString problemText(FirmwareFile::Problem problem, const QString &fileName,
                    const QString &systemReason);
// Why image is not the image pinned by expectedSha256 (hex, either case),
// naming the hashes it was compared with; empty when it is, or when nothing
// is pinned. Either hash pins the image: the file's own (what sha256sum
// prints) and the padded image's fix the same bytes on the device.
QString pinProblem(const ImageSnapshot &image, const QString &expectedSha256);
// The SHA-256 text pins: 64 hex digits alone, or the line sha256sum prints
// ("<hex>  fw.vyf", the name ignored), with blanks around; in lower case,
// or empty when text is neither.
QString pinnedSha256(const QString &text);

} // namespace ImageCheck

#endif // IMAGECHECK_H
