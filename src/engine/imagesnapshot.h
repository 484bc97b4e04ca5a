// The firmware image of a run, taken once from the file when the run starts
// (SnapshotLoader) and never changed: every packet is served from it, and the
// SHA-256 reported is its own, so a device receives exactly the bytes whose
// hash is told, whatever happens to the file on disk meanwhile. An image up
// to the memory limit is held as bytes; a larger one keeps its file open and
// a SHA-256 of each block, and a block that no longer matches is refused.
// Shared read-only (std::shared_ptr<const ImageSnapshot>) by all the runs
// that send it.
#ifndef IMAGESNAPSHOT_H
#define IMAGESNAPSHOT_H

#include "firmwarefile.h"

#include <QByteArray>
#include <QString>

#include <memory>

class ImageSnapshot
{
public:
    static constexpr int kBlockSize = 1024;                  // bytes served per block read
    static constexpr qint64 kMemoryLimit = qint64(64) << 20; // larger images stay on disk

    enum class Read
    {
        ok,
        changed, // the block's bytes on disk are not those taken
        failed   // the read failed or came short (*why says why)
    };

    // bytes: the whole file, or empty when blockDigests (a SHA-256 per
    // block, one after the other) stand for it. sha256: of the padded image;
    // fileSha256: of the file's bytes alone; prehash: their BLAKE2b-512.
    ImageSnapshot(std::shared_ptr<const FirmwareFile> file, QByteArray bytes,
                  QByteArray blockDigests, QByteArray sha256, QByteArray fileSha256,
                  QByteArray prehash);

    QString fileName() const { return file->fileName(); }
    qint32 fileSize() const { return file->size(); }
    // What the device receives: the file, then 0xFF up to whole data packets.
    qint64 imageSize() const { return paddedSize(file->size()); }
    static qint64 paddedSize(qint64 fileSize);
    // Of the image the device receives, padding included.
    const QByteArray &sha256() const { return digest; }
    // Of the file's own bytes as taken: what sha256sum prints and releases
    // publish. The same as sha256() for a file of whole data packets.
    const QByteArray &fileSha256() const { return fileDigest; }
    // BLAKE2b-512 of the file's bytes as taken: what a minisign signature
    // in its default form signs (ImageSignature).
    const QByteArray &prehash() const { return blake2b; }
    bool inMemory() const { return !bytes.isEmpty(); }
    // The file's bytes as taken, when inMemory(); empty otherwise.
    const QByteArray &fileBytes() const { return bytes; }

    // The file's bytes of block index (kBlockSize, fewer for the last) into
    // out, *count of them; the file's as taken, or a refusal.
    Read readBlock(qint32 index, char *out, qint32 *count, FileFault *why) const;

    // The open file's size or modification time moved since it was taken: a
    // rewrite in place that shows. Only a notice: what is served does not
    // depend on it.
    bool fileChanged() const { return file->changed(); }
    // The path names another file now, or the file with another size or
    // modification time.
    bool movedOnDisk() const { return file->movedOnDisk(); }

private:
    std::shared_ptr<const FirmwareFile> file;
    QByteArray bytes;
    QByteArray blockDigests;
    QByteArray digest;
    QByteArray fileDigest;
    QByteArray blake2b;
};

#endif // IMAGESNAPSHOT_H
