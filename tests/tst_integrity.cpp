// Never a wrong image reported as updated, from the engine alone: the file
// rewritten or replaced during a transfer, a second download after the file
// grew or shrank, a special file picked as firmware, a device that stops
// reading. (The line dropped after the update is the dialog's, tst_dialog.)
// Every packet the device receives must carry the bytes the file had when
// Download was pressed, also when a rewrite leaves nothing on the file to see.
#include "enginefixture.h"

#include <QDir>
#include <QFile>
#include <QTest>

#include <fcntl.h>
#include <sys/stat.h>

using namespace vorby;

class TestIntegrity : public QObject
{
    Q_OBJECT

private slots:
    void fileDuringTransfer_data();
    void fileDuringTransfer();
    void secondDownload_data();
    void secondDownload();
    void notARegularFile_data();
    void notARegularFile();
    void deviceStopsReading();
};

namespace {

constexpr int kImageSize = 64 * 1024;
constexpr qint64 kChangeAt = 16 * 1024; // the offset at which the file is touched
using Outcome = Updater::Outcome;

// Every data packet the device took carried image's bytes at its offset.
bool packetsMatch(const DeviceSim &device, const QByteArray &image, int *packets)
{
    const QByteArray padded = paddedImage(image);
    *packets = 0;
    for (const HostFrame &frame : device.frames()) {
        if (frame.type() != typeByte(MessageType::dataPacket))
            continue;
        ++*packets;
        const qint64 at = frame.askedOffset & ~qint64(kGroupSize - 1);
        if (frame.payload.mid(kValueByte, kGroupSize) != padded.mid(at, kGroupSize))
            return false;
    }
    return true;
}

// No data packet the device took was for an offset at or past end.
bool lastPacketBefore(const DeviceSim &device, qint64 end)
{
    return std::none_of(
        device.frames().cbegin(), device.frames().cend(), [end](const HostFrame &f) {
            return f.type() == typeByte(MessageType::dataPacket) && f.askedOffset >= end;
        });
}

int countOf(const DeviceSim &device, quint8 type)
{
    return int(std::count_if(device.frames().cbegin(), device.frames().cend(),
                             [type](const HostFrame &f) { return f.type() == type; }));
}

} // namespace

// "in place": the file's own bytes are rewritten (cp, a build writing its
// output); "in place, time kept" as cp -p does, or a reproducible build: the
// same size and modification time, nothing on the file shows the change, and
// the image taken at Download is what the device gets. "renamed over": a new
// file takes the name; the open one is intact.
void TestIntegrity::fileDuringTransfer_data()
{
    QTest::addColumn<QString>("how");
    QTest::addColumn<int>("newSize");
    QTest::addColumn<Updater::Outcome>("outcome");
    QTest::addColumn<bool>("endSent");

    const Outcome changed = Outcome::fileChanged;
    const Outcome updated = Outcome::updated;
    QTest::newRow("rewritten in place, same size") << "in place" << kImageSize << changed << false;
    QTest::newRow("rewritten in place, same size and time")
        << "in place, time kept" << kImageSize << updated << true;
    QTest::newRow("rewritten in place, grown") << "in place" << 2 * kImageSize << changed << false;
    QTest::newRow("truncated in place") << "in place" << 1000 << changed << false;
    QTest::newRow("renamed over, same size") << "renamed over" << kImageSize << updated << true;
    QTest::newRow("renamed over, shorter") << "renamed over" << 1000 << updated << true;
}

void TestIntegrity::fileDuringTransfer()
{
    QFETCH(QString, how);
    QFETCH(int, newSize);
    QFETCH(Updater::Outcome, outcome);
    QFETCH(bool, endSent);

    EngineFixture f;
    const QByteArray original = randomImage(kImageSize, 1);
    const QByteArray replacement = randomImage(newSize, 2);
    const QString path = f.writeFile(QStringLiteral("fw.vyf"), original);
    bool touched = false;
    qint64 touchedAt = 0;
    connect(&f.device, &DeviceSim::hostFrameReceived, &f, [&](const HostFrame &frame) {
        if (touched || frame.type() != typeByte(MessageType::dataPacket) ||
            frame.askedOffset < kChangeAt)
            return;
        touched = true;
        touchedAt = frame.askedOffset;
        if (how == QLatin1String("in place")) {
            f.writeFile(QStringLiteral("fw.vyf"), replacement);
        } else if (how == QLatin1String("in place, time kept")) {
            struct stat before = {};
            QCOMPARE(::stat(QFile::encodeName(path).constData(), &before), 0);
            f.writeFile(QStringLiteral("fw.vyf"), replacement);
            const timespec times[2] = {before.st_atim, before.st_mtim};
            QCOMPARE(::utimensat(AT_FDCWD, QFile::encodeName(path).constData(), times, 0), 0);
        } else {
            const QString fresh = f.writeFile(QStringLiteral("fresh.vyf"), replacement);
            QVERIFY(::rename(QFile::encodeName(fresh).constData(),
                             QFile::encodeName(path).constData()) == 0);
        }
    });
    f.start(path);
    QVERIFY(f.downloadWhenReady());

    QVERIFY(f.endsWith(outcome));
    QVERIFY(touched);
    // Nothing goes out after the run ended: no packet, no end request.
    QTest::qWait(3 * kProbeIntervalMs);
    QCOMPARE(f.outcomes(), QList<Outcome>{outcome});
    QCOMPARE(countOf(f.device, typeByte(MessageType::endRequest)), endSent ? 1 : 0);
    int packets = 0;
    QVERIFY(packetsMatch(f.device, original, &packets));
    QVERIFY(packets > int(kChangeAt / kGroupSize));
    if (endSent)
        QCOMPARE(f.device.image(), paddedImage(original));
    // A change on the file is seen where the next block is read: the block
    // after the one being served is never sent.
    if (outcome == Outcome::fileChanged) {
        const qint64 nextBlock = (touchedAt / Updater::kBlockSize + 1) * Updater::kBlockSize;
        QCOMPARE(f.device.askedOffset(), nextBlock);
        QVERIFY(lastPacketBefore(f.device, nextBlock));
    }
}

// After an update the device starts again and Download is pressed once more:
// the file is measured afresh, so a grown file is sent whole and a shrunk one
// ends where it ends now.
void TestIntegrity::secondDownload_data()
{
    QTest::addColumn<int>("secondSize");
    QTest::newRow("grown") << 3000;
    QTest::newRow("shrunk") << 1001;
    QTest::newRow("emptied") << 0;
}

void TestIntegrity::secondDownload()
{
    QFETCH(int, secondSize);

    EngineFixture f;
    DeviceFaults faults;
    faults.findReplyAfterEnd = true; // the device restarts after its update
    f.device.setFaults(faults);
    const QByteArray first = randomImage(2048, 3);
    const QString path = f.writeFile(QStringLiteral("fw.vyf"), first);
    f.start(path);
    QVERIFY(f.downloadWhenReady());
    QVERIFY(f.endsWith(Outcome::updated));
    QCOMPARE(f.device.image(), first);

    const QByteArray second = randomImage(secondSize, 4);
    f.writeFile(QStringLiteral("fw.vyf"), second);
    QVERIFY(waitUntil([&] { return f.versions.size() == 2; }));
    f.device.clearFrames();
    QVERIFY(f.downloadWhenReady());
    if (secondSize == 0) {
        // At once, and the engine stays ready for another download().
        QCOMPARE(f.outcomes(), (QList<Outcome>{Outcome::updated, Outcome::fileVacant}));
        QTest::qWait(3 * kProbeIntervalMs);
        QCOMPARE(countOf(f.device, typeByte(MessageType::startRequest)), 0);
        QCOMPARE(f.state(), int(Updater::State::stateReady));
        return;
    }
    QVERIFY(waitUntil([&] { return f.finished.size() == 2; }));
    QCOMPARE(f.outcomes(), (QList<Outcome>{Outcome::updated, Outcome::updated}));
    QCOMPARE(f.device.image(), paddedImage(second));
    int packets = 0;
    QVERIFY(packetsMatch(f.device, second, &packets));
    QCOMPARE(packets, int(paddedImage(second).size() / kGroupSize));
}

// Only a regular file is firmware. A named pipe would block the open until a
// writer came; a character device would pass as empty.
void TestIntegrity::notARegularFile_data()
{
    QTest::addColumn<QString>("kind");
    QTest::newRow("named pipe") << "fifo";
    QTest::newRow("character device") << "/dev/zero";
    QTest::newRow("directory") << "directory";
    QTest::newRow("link to a named pipe") << "link";
}

void TestIntegrity::notARegularFile()
{
    QFETCH(QString, kind);

    EngineFixture f;
    QString path = f.dir.filePath(QStringLiteral("fw.vyf"));
    if (kind == QLatin1String("fifo") || kind == QLatin1String("link")) {
        const QString fifo = f.dir.filePath(QStringLiteral("pipe"));
        QVERIFY(::mkfifo(QFile::encodeName(fifo).constData(), 0600) == 0);
        if (kind == QLatin1String("fifo"))
            path = fifo;
        else
            QVERIFY(QFile::link(fifo, path));
    } else if (kind == QLatin1String("directory")) {
        QVERIFY(QDir(f.dir.path()).mkdir(QStringLiteral("fw.vyf")));
    } else {
        path = kind;
    }
    f.start(path);
    QVERIFY(waitUntil([&] { return f.state() == int(Updater::State::stateReady); }));
    const int frames = f.device.frameCount();
    f.updater.download(); // returns at once: the event loop is not blocked
    QCOMPARE(f.outcomes(), QList<Outcome>{Outcome::fileNotRegular});
    QTest::qWait(3 * kProbeIntervalMs);
    QCOMPARE(f.device.frameCount(), frames);
}

// A device busy with something else keeps asking but reads nothing for a
// second: the host's answers fill the line's buffer. That is back-pressure,
// not a lost line: the answers wait in the port, and the run goes on when the
// device reads again.
void TestIntegrity::deviceStopsReading()
{
    constexpr int kStallMs = 1000;
    constexpr int kAsksPerTick = 200;
    constexpr int kTickMs = 1;
    EngineFixture f(false);
    const QByteArray image = randomImage(8192, 6);
    f.start(f.writeFile(QStringLiteral("fw.vyf"), image));
    QVERIFY(f.reach(int(Updater::State::stateData), image.size()));

    f.device.setReading(false);
    int asked = 0;
    QTimer asker;
    connect(&asker, &QTimer::timeout, &f, [&] {
        for (int i = 0; i < kAsksPerTick; ++i, ++asked)
            f.device.ask(4 * (asked % 2048));
    });
    asker.start(kTickMs);
    QTest::qWait(kStallMs);
    asker.stop();
    // The host has stopped writing to the line: its buffer is full.
    QVERIFY(f.device.frameCount() < asked);
    QCOMPARE(f.state(), int(Updater::State::stateData));
    QVERIFY(f.finished.isEmpty());

    f.device.setReading(true);
    const int before = 2; // find and version requests come before the transfer
    QVERIFY(waitUntil([&] { return f.device.frameCount() >= before + 2 + asked; }));
    QVERIFY(f.finished.isEmpty()); // no lineLost
    // The answers came in the order asked, each with its offset's bytes
    // (the first answered the request for 0 that began the transfer).
    QList<QByteArray> answers;
    for (const HostFrame &frame : f.device.frames())
        if (frame.type() == typeByte(MessageType::dataPacket))
            answers << frame.payload.mid(kValueByte, kGroupSize + 1);
    QCOMPARE(answers.size(), asked + 1);
    for (int k = 0; k < asked; ++k) {
        const int at = 4 * (k % 2048);
        QCOMPARE(answers.at(k + 1), image.mid(at, kGroupSize) + char(at & 0xFF));
    }

    const int frames = f.device.frameCount();
    f.device.ask(image.size());
    QCOMPARE(f.nextFrame(frames).type(), quint8(MessageType::endRequest));
    f.device.sendReply(MessageType::endReply);
    QVERIFY(f.endsWith(Outcome::updated));
}

QTEST_GUILESS_MAIN(TestIntegrity)
#include "tst_integrity.moc"
