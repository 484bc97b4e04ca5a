#include "snapshotloader.h"

#include "imagesignature.h"
#include "messages.h"

#include <QCryptographicHash>
#include <QThread>

#include <algorithm>

using namespace vorby;

namespace {

// Read and hashed between looks at the stop flag: small enough that a
// cancel waits only for a moment.
constexpr qint64 kChunk = 256 * 1024;

struct Taking
{
    std::shared_ptr<const ImageSnapshot> image;
    SnapshotLoader::Failure failure = SnapshotLoader::Failure::unreadable;
    FileFault why;
};

// The worker's whole job: reads the file once, hashes the padded image, the
// file alone (when padding makes them differ; and with BLAKE2b, what a
// signature signs) and, for an image kept on disk, each block. Returns early, with nothing, when
// stop is set.
void take(const std::shared_ptr<const FirmwareFile> &file, qint64 memoryLimit,
          const std::atomic<bool> &stop, Taking *result)
{
    const qint64 size = file->size();
    const bool inMemory = size <= memoryLimit;
    const int digestLength = QCryptographicHash::hashLength(QCryptographicHash::Sha256);
    QByteArray bytes;
    QByteArray blockDigests;
    if (inMemory)
        bytes.resize(size);
    else
        blockDigests.reserve((size + ImageSnapshot::kBlockSize - 1) / ImageSnapshot::kBlockSize *
                             digestLength);
    QByteArray chunk(inMemory ? 0 : kChunk, Qt::Uninitialized);
    QCryptographicHash whole(QCryptographicHash::Sha256);
    // A hash cannot be copied midway: the file's own is a second pass over
    // the same bytes, made only when the padding is not empty.
    const qint64 padding = ImageSnapshot::paddedSize(size) - size;
    QCryptographicHash own(QCryptographicHash::Sha256);
    QCryptographicHash block(QCryptographicHash::Sha256);
    ImageSignature::Prehash prehash;
    for (qint64 at = 0; at < size; at += kChunk) {
        if (stop)
            return;
        const qint64 want = std::min(kChunk, size - at);
        char *out = inMemory ? bytes.data() + at : chunk.data();
        const qint64 got = file->readAt(at, out, want, &result->why);
        if (got < 0)
            return;
        if (got < want) {
            result->why = FileFault{FileFault::Kind::shrank, 0, QString()};
            return;
        }
        whole.addData(QByteArrayView(out, got));
        prehash.addData(QByteArrayView(out, got));
        if (padding > 0)
            own.addData(QByteArrayView(out, got));
        // kChunk is whole blocks: a chunk's blocks are the image's.
        for (qint64 b = 0; !inMemory && b < got; b += ImageSnapshot::kBlockSize) {
            block.reset();
            block.addData(
                QByteArrayView(out + b, std::min<qint64>(ImageSnapshot::kBlockSize, got - b)));
            blockDigests += block.resultView();
        }
    }
    // A rewrite while it was read could have mixed two files into the image.
    if (file->changed()) {
        result->failure = SnapshotLoader::Failure::changed;
        return;
    }
    whole.addData(QByteArray(int(padding), char(kErased)));
    const QByteArray imageDigest = whole.result();
    result->image = std::make_shared<const ImageSnapshot>(
        file, std::move(bytes), std::move(blockDigests), imageDigest,
        padding > 0 ? own.result() : imageDigest, prehash.result());
}

} // namespace

static_assert(kChunk % ImageSnapshot::kBlockSize == 0, "a chunk holds whole blocks");

SnapshotLoader::SnapshotLoader(QObject *parent) : QObject(parent) {}

SnapshotLoader::~SnapshotLoader()
{
    cancel();
}

FirmwareFile::Problem SnapshotLoader::load(const QString &path)
{
    cancel();
    auto file = std::make_shared<FirmwareFile>();
    const FirmwareFile::Problem problem = file->open(path);
    if (problem != FirmwareFile::Problem::none) {
        error = file->fault();
        return problem;
    }
    error = FileFault();
    stopping = false;
    auto result = std::make_shared<Taking>();
    const qint64 limit = memoryLimit;
    worker = QThread::create([file = std::shared_ptr<const FirmwareFile>(std::move(file)), limit,
                              this, result] { take(file, limit, stopping, result.get()); });
    // Queued to this thread: the result is handed over once the worker is
    // done. A finished() already queued when cancel() came is still
    // delivered: the load it belongs to is told by its number.
    const quint64 number = ++loads;
    connect(worker, &QThread::finished, this, [this, number, result] {
        if (number != loads || !worker)
            return;
        // finished() comes just before the thread's very end.
        worker->wait();
        delete worker;
        worker = nullptr;
        if (result->image)
            emit ready(result->image);
        else
            emit failed(result->failure, result->why);
    });
    worker->start();
    return FirmwareFile::Problem::none;
}

void SnapshotLoader::cancel()
{
    if (!worker)
        return;
    stopping = true;
    ++loads;
    // The worker looks at the flag between chunks: this waits for one at most.
    disconnect(worker, nullptr, this, nullptr);
    worker->wait();
    delete worker;
    worker = nullptr;
}
