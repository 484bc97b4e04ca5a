// Takes a firmware image (ImageSnapshot) from a file without stalling the
// event loop: the file is opened and measured at once, so that a file that
// cannot be sent is told before anything goes to a device, and then read and
// hashed on a worker thread. One image at a time; a new load() or cancel()
// drops the one under way.
#ifndef SNAPSHOTLOADER_H
#define SNAPSHOTLOADER_H

#include "firmwarefile.h"
#include "imagesnapshot.h"

#include <QObject>
#include <QString>

#include <atomic>
#include <memory>

class QThread;

class SnapshotLoader : public QObject
{
    Q_OBJECT

public:
    enum class Failure
    {
        unreadable, // a read failed or came short (the fault says why)
        changed     // the file was rewritten while it was being read
    };
    Q_ENUM(Failure)

    explicit SnapshotLoader(QObject *parent = nullptr);
    ~SnapshotLoader() override;

    // Opens and measures path: a problem is returned at once (fault() says
    // more) and nothing follows. Otherwise ready() or failed() follows,
    // from the event loop, unless cancel() or another load() comes first.
    FirmwareFile::Problem load(const QString &path);
    FileFault fault() const { return error; }
    QString errorString() const { return error.systemText; }
    // Drops the load under way; nothing more is emitted for it.
    void cancel();
    bool isLoading() const { return worker != nullptr; }
    // Images larger than this are kept on disk with a digest per block.
    void setMemoryLimit(qint64 bytes) { memoryLimit = bytes; }

signals:
    void ready(std::shared_ptr<const ImageSnapshot> image);
    void failed(SnapshotLoader::Failure failure, const FileFault &why);

private:
    FileFault error;
    qint64 memoryLimit = ImageSnapshot::kMemoryLimit;
    QThread *worker = nullptr;
    quint64 loads = 0; // numbers the loads, so that a cancelled one's end is ignored
    std::atomic<bool> stopping = false; // read by the worker, which cancel() waits for
};

#endif // SNAPSHOTLOADER_H
