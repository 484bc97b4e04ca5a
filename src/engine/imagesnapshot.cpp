/*
 * Serves a firmware image block by block, from bytes held in memory or from the open file.
 * readBlock() works out the block's extent first, then takes the source inMemory() picks. Bytes
 * read from disk count as good only once their SHA-256 equals the digest stored for that block.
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
    return (fileSize + kGroupSize - 1) / kGroupSize * kGroupSize;
}

ImageSnapshot::Read ImageSnapshot::readBlock(qint32 index, char *out, qint32 *count,
                                             QString *why) const
{
    // With a 2500-byte file, index 2 starts at 2048 and gives 452 bytes; index 3 starts at 3072,
    // past the end, and is refused.
    const qint64 start = qint64(index) * kBlockSize;
    const auto expected = qint32(std::min<qint64>(kBlockSize, qint64(fileSize()) - start));
    if (expected <= 0) {
        *why = QStringLiteral("no such block");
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
        *why = QStringLiteral("the file is shorter than when the download started");
        return Read::failed;
    }
    const int length = QCryptographicHash::hashLength(QCryptographicHash::Sha256);
    // Only the bytes read are hashed, so a short last block's stored digest must cover it without
    // padding.
    const QByteArray got =
        QCryptographicHash::hash(QByteArrayView(out, expected), QCryptographicHash::Sha256);
    return QByteArrayView(got) ==
                   QByteArrayView(blockDigests).sliced(qsizetype(index) * length, length)
               ? Read::ok
               : Read::changed;
}
