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
// Why image is not the image pinned by expectedSha256 (hex, either case);
// empty when it is, or when nothing is pinned.
QString pinProblem(const ImageSnapshot &image, const QString &expectedSha256);
// text is a SHA-256 in hex: 64 hex digits, either case.
bool isSha256Hex(const QString &text);

} // namespace ImageCheck

#endif // IMAGECHECK_H
