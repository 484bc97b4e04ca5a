/*
 * Serves a firmware image block by block, from memory or from the open file. Blocks read from disk
 * are hashed and compared with the digest stored at construction, so altered bytes are reported
 * rather than passed as ok.
 */
#include "imagesnapshot.h"

#include "messages.h"

#include <QCryptographicHash>

#include <algorithm>
#include <cstring>

using namespace vorby;

ImageSnapshot::ImageSnapshot(std::shared_ptr<const FirmwareFile> f, QByteArray b, QByteArray d,
                             QByteArray sha, QByteArray fileSha, QByteArray prehash)
    : file(std::move(f)), bytes(std::move(b)), blockDigests(std::move(d)), digest(std::move(sha)),
      fileDigest(std::move(fileSha)), blake2b(std::move(prehash))
{
}

qint64 ImageSnapshot::paddedSize(qint64 fileSize)
{
    // Rounds up to a whole group; an exact multiple, zero included, stays as it is.
    return (fileSize + kGroupSize - 1) / kGroupSize * kGroupSize;
}

ImageSnapshot::Read ImageSnapshot::readBlock(qint32 index, char *out, qint32 *count,
                                             FileFault *why) const
{
    const qint64 start = qint64(index) * kBlockSize;
    // For a 2500-byte file, block 2 starts at 2048 and has 452 bytes; block 3 gives -572 and is
    // refused.
    const auto expected = qint32(std::min<qint64>(kBlockSize, qint64(fileSize()) - start));
    // A block past the file's end is one the file does not have.
    if (expected <= 0) {
        *why = FileFault{FileFault::Kind::shrank, 0, QString()};
        return Read::failed;
    }
    *count = expected;
    if (inMemory()) {
        std::memcpy(out, bytes.constData() + start, size_t(expected));
        return Read::ok;
    }
    const qint64 n = file->readAt(start, out, expected, why);
    if (n < 0)
        return Read::failed;
    if (n < expected) {
        *why = FileFault{FileFault::Kind::shrank, 0, QString()};
        return Read::failed;
    }
    const int length = QCryptographicHash::hashLength(QCryptographicHash::Sha256);
    const QByteArray got =
        QCryptographicHash::hash(QByteArrayView(out, expected), QCryptographicHash::Sha256);
    // On a mismatch out already holds the altered bytes and why is left unset, so callers must use
    // out only after ok.
    return QByteArrayView(got) ==
                   QByteArrayView(blockDigests).sliced(qsizetype(index) * length, length)
               ? Read::ok
               : Read::changed;
}
