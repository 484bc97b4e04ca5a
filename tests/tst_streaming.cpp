// The firmware image on its way to the device, from the engine alone: every
// packet carries the file's own bytes at the offset asked, whatever the
// order of the requests.
#include "enginefixture.h"
#include "servedgroups.h"

#include <QCryptographicHash>
#include <QFile>
#include <QTest>

#include <functional>

using namespace vorby;

class TestStreaming : public QObject
{
    Q_OBJECT

private slots:
    void servedGroups_data();
    void servedGroups();
    void wholeImage_data();
    void wholeImage();
    void requestPatterns_data();
    void requestPatterns();
    void endOnlyWhenWhole_data();
    void endOnlyWhenWhole();
    void secondTransfer();
    void largeRandomImage();
};

namespace {

constexpr int kEnd = -1; // in a list of expected answers: the MessageType::endRequest

// The packet the host owes a request for offset at, or kEnd past the image.
QByteArray expectedAnswer(const QByteArray &file, qint64 at)
{
    if (at >= file.size())
        return QByteArray();
    const QByteArray image = paddedImage(file);
    return QByteArray(1, char(MessageType::dataPacket)) + image.mid(at & ~qint64(3), 4) +
           char(at & 0xFF);
}

// Asks for each offset in turn, the next as soon as the host answered the
// last, and returns the host's answers (type through byte 6).
QList<QByteArray> askInTurn(EngineFixture &f, const QList<qint64> &offsets)
{
    QList<QByteArray> answers;
    int next = 0;
    const int first = f.device.frameCount();
    QMetaObject::Connection c =
        QObject::connect(&f.device, &DeviceSim::hostFrameReceived, &f, [&](const HostFrame &frame) {
            answers.append(frame.payload.mid(1, 6));
            if (next < offsets.size())
                f.device.ask(offsets.at(next++));
        });
    f.device.ask(offsets.at(next++));
    // The caller sees a time-out as missing answers.
    static_cast<void>(waitUntil([&] { return f.device.frameCount() - first >= offsets.size(); }));
    QObject::disconnect(c);
    return answers;
}

} // namespace

// The groups a device was sent, on their own: whole only when every group
// of the image was sent at least once, the tail group too, whatever the
// order the device asked in.
void TestStreaming::servedGroups_data()
{
    QTest::addColumn<qint64>("groups");
    QTest::addColumn<QList<qint64>>("marked");
    QTest::addColumn<qint64>("missing");

    using Marks = QList<qint64>;
    QTest::newRow("nothing sent") << qint64(4) << Marks{} << qint64(4);
    QTest::newRow("in order, whole") << qint64(4) << Marks{0, 1, 2, 3} << qint64(0);
    QTest::newRow("in order, the tail group never sent")
        << qint64(4) << Marks{0, 1, 2} << qint64(1);
    QTest::newRow("only the tail group") << qint64(4) << Marks{3} << qint64(3);
    QTest::newRow("a jump over one group") << qint64(4) << Marks{0, 2, 3} << qint64(1);
    QTest::newRow("a jump, the hole filled later") << qint64(4) << Marks{0, 2, 3, 1} << qint64(0);
    QTest::newRow("a jump, the hole filled, then the jumped-to groups again")
        << qint64(4) << Marks{0, 2, 3, 1, 2, 3} << qint64(0);
    QTest::newRow("backwards, whole") << qint64(4) << Marks{3, 2, 1, 0} << qint64(0);
    QTest::newRow("repeats count once") << qint64(4) << Marks{0, 0, 1, 1, 2, 2} << qint64(1);
    QTest::newRow("a repeat ahead counts once") << qint64(4) << Marks{2, 2, 0} << qint64(2);
    QTest::newRow("the tail repeated, the rest never sent")
        << qint64(4) << Marks{3, 3, 3, 3} << qint64(3);
    QTest::newRow("outside the image ignored") << qint64(2) << Marks{-1, 2, 5, 0} << qint64(1);
    QTest::newRow("one group, sent") << qint64(1) << Marks{0} << qint64(0);
    QTest::newRow("an empty image is whole") << qint64(0) << Marks{0} << qint64(0);
}

void TestStreaming::servedGroups()
{
    QFETCH(qint64, groups);
    QFETCH(QList<qint64>, marked);
    QFETCH(qint64, missing);
    ServedGroups served;
    // What an earlier transfer was sent counts for nothing in this one.
    served.reset(groups + 3);
    for (qint64 i = 0; i < groups + 3; ++i)
        served.mark(i);
    served.reset(groups);
    for (const qint64 index : marked)
        served.mark(index);
    QCOMPARE(served.missing(), missing);
    QCOMPARE(served.complete(), missing == 0);
}

// The device of the field: 0, 4, 8, ... until the host says the image ended.
void TestStreaming::wholeImage_data()
{
    QTest::addColumn<int>("size");
    QTest::newRow("2048: two full blocks") << 2048;
    QTest::newRow("1028: a block and one group") << 1028;
    QTest::newRow("1025: a block and one byte") << 1025;
    QTest::newRow("10: ends inside a group") << 10;
    QTest::newRow("3: less than a group") << 3;
}

void TestStreaming::wholeImage()
{
    QFETCH(int, size);
    EngineFixture f;
    const QByteArray file = randomImage(size, quint32(size));
    f.start(f.writeFile(QStringLiteral("fw.vyf"), file));
    QVERIFY(f.downloadWhenReady());
    QVERIFY(f.endsWith(Updater::Outcome::updated));

    QCOMPARE(f.device.image(), paddedImage(file));
    QCOMPARE(f.device.reRequests(), 0);
    QCOMPARE(f.device.badFrames(), 0);
    // Every request answered once, in order, each reported with its offset
    // and the file's size (what a face's progress is made of); the one past
    // the image ends it, reported at or past the size.
    const QByteArray image = paddedImage(file);
    QList<SentFrame> packets;
    for (const SentFrame &s : f.sent())
        if (s.type == typeByte(MessageType::dataPacket))
            packets.append(s);
    QCOMPARE(packets.size(), image.size() / 4);
    QList<qint64> asked;
    for (const HostFrame &frame : f.device.frames())
        if (frame.type() == typeByte(MessageType::dataPacket))
            asked.append(frame.askedOffset);
    QCOMPARE(asked.size(), packets.size());
    for (int i = 0; i < packets.size(); ++i) {
        QCOMPARE(asked.at(i), qint64(4 * i));
        QCOMPARE(packets.at(i).offset, 4 * i);
        QCOMPARE(packets.at(i).fileSize, size);
    }
    const SentFrame &last = f.sent().constLast();
    QCOMPARE(last.type, quint8(MessageType::endRequest));
    QVERIFY(last.offset >= size);
    QCOMPARE(last.state, Updater::State::stateEnd);
}

// Requests as a device may send them: repeated, lower, unaligned, outside
// the block last read, past the end.
void TestStreaming::requestPatterns_data()
{
    QTest::addColumn<int>("size");
    QTest::addColumn<QList<qint64>>("offsets");

    QTest::newRow("same offset twice") << 2048 << QList<qint64>{0, 0, 4, 4, 1024, 1024, 1028};
    QTest::newRow("lower offsets in the block") << 2048 << QList<qint64>{0, 8, 4, 0, 1020, 12};
    QTest::newRow("0x405") << 2048 << QList<qint64>{0, 1024, 0x405};
    QTest::newRow("0x405 first") << 2048 << QList<qint64>{0x405, 0x406, 0x407, 0x408};
    QTest::newRow("back to an earlier block") << 2048 << QList<qint64>{0, 1024, 4, 1028, 1020};
    QTest::newRow("past the bytes read") << 5000 << QList<qint64>{0, 3000, 4096, 8, 4996};
    QTest::newRow("padding after a full block") << 1030 << QList<qint64>{0, 1028, 1024, 1028};
    QTest::newRow("10 bytes: the end inside a group") << 10 << QList<qint64>{0, 4, 8, 12};
    QTest::newRow("10 bytes: asked at the size") << 10 << QList<qint64>{0, 4, 8, 10};
    QTest::newRow("every group out of order, then the end") << 16 << QList<qint64>{8, 0, 12, 4, 16};
}

void TestStreaming::requestPatterns()
{
    QFETCH(int, size);
    QFETCH(QList<qint64>, offsets);

    EngineFixture f(false);
    const QByteArray file = randomImage(size, quint32(size) * 31);
    f.start(f.writeFile(QStringLiteral("fw.vyf"), file));
    QVERIFY(f.reach(int(Updater::State::stateStart), size));

    const QList<QByteArray> answers = askInTurn(f, offsets);
    QCOMPARE(answers.size(), offsets.size());
    for (int i = 0; i < offsets.size(); ++i) {
        const QByteArray expected = expectedAnswer(file, offsets.at(i));
        if (expected.isEmpty()) {
            QCOMPARE(quint8(answers.at(i).at(0)), quint8(MessageType::endRequest));
            QCOMPARE(f.state(), int(Updater::State::stateEnd));
            QCOMPARE(i, offsets.size() - 1);
        } else {
            QCOMPARE(answers.at(i).toHex(' '), expected.toHex(' '));
        }
    }
}

// The end is the device's word that it has the whole image, and it is taken
// only when that is so: every group was sent and the device asks for the
// offset at the end. An offset past the end names no byte and is refused
// like a negative one (a warning, nothing sent); the run goes on and a good
// request is answered. The end asked for with groups never sent ends the run
// as incomplete, with no end request and no hash. Answers: p a packet, r
// refused, e the end request, i the run ended incomplete.
void TestStreaming::endOnlyWhenWhole_data()
{
    QTest::addColumn<int>("size");
    QTest::addColumn<QList<qint64>>("offsets");
    QTest::addColumn<QByteArray>("answers");
    QTest::addColumn<qint64>("missing");

    constexpr qint64 kMiB = qint64(1) << 20;
    QTest::newRow("0, 1 MiB past the end, then the end")
        << 4096 << QList<qint64>{0, 4096 + kMiB, 4096} << QByteArray("pri") << qint64(4092);
    QTest::newRow("past the end, then a good request, then on to the end")
        << 8 << QList<qint64>{0, 12, 4, 8} << QByteArray("prpe") << qint64(0);
    QTest::newRow("the largest offset")
        << 8 << QList<qint64>{4, 0x7FFFFFFF, 0, 8} << QByteArray("prpe") << qint64(0);
    QTest::newRow("the end right after the start")
        << 4096 << QList<qint64>{4096} << QByteArray("i") << qint64(4096);
    QTest::newRow("one group skipped")
        << 16 << QList<qint64>{0, 8, 12, 16} << QByteArray("pppi") << qint64(4);
    QTest::newRow("the last group never asked for")
        << 2048 << QList<qint64>{0, 1024, 2044, 2048} << QByteArray("pppi") << qint64(2036);
    QTest::newRow("10 bytes: one group past the padded end")
        << 10 << QList<qint64>{0, 4, 8, 16, 12} << QByteArray("pppre") << qint64(0);
}

void TestStreaming::endOnlyWhenWhole()
{
    QFETCH(int, size);
    QFETCH(QList<qint64>, offsets);
    QFETCH(QByteArray, answers);
    QFETCH(qint64, missing);

    EngineFixture f(false);
    const QByteArray file = randomImage(size, quint32(size) * 7);
    f.start(f.writeFile(QStringLiteral("fw.vyf"), file));
    QVERIFY(f.reach(int(Updater::State::stateStart), size));

    // A silence's warning may come between requests on a slow machine: only
    // the refusals count.
    const auto refusals = [&f] { return f.warnings().count(Updater::Outcome::badOffset); };
    QByteArray got;
    for (const qint64 at : offsets) {
        const int frames = f.device.frameCount();
        const qsizetype refused = refusals();
        f.device.ask(at);
        QVERIFY(waitUntil([&] {
            return f.device.frameCount() > frames || refusals() > refused || !f.finished.isEmpty();
        }));
        if (!f.finished.isEmpty()) {
            got += 'i';
            break;
        }
        if (refusals() > refused) {
            const auto warning = f.stalled.constLast().at(0).value<Updater::Result>();
            QCOMPARE(warning.offset, qint32(at));
            got += 'r';
            continue;
        }
        const HostFrame frame = f.device.frames().at(frames);
        if (frame.type() == typeByte(MessageType::endRequest)) {
            got += 'e';
            continue;
        }
        QCOMPARE(frame.payload.mid(1, 6).toHex(' '), expectedAnswer(file, at).toHex(' '));
        got += 'p';
    }
    QCOMPARE(got, answers);
    if (answers.endsWith('e')) {
        f.device.sendReply(MessageType::endReply);
        QVERIFY(f.endsWith(Updater::Outcome::updated));
        QCOMPARE(f.updater.imageSize(), qint64(paddedImage(file).size()));
        return;
    }
    QVERIFY(f.endsWith(Updater::Outcome::incomplete));
    QCOMPARE(f.lastResult().missing, missing);
    QVERIFY(f.updater.imageSha256().isEmpty());
    QTest::qWait(kQuietMs);
    QCOMPARE(f.outcomes(), QList<Updater::Outcome>{Updater::Outcome::incomplete});
    for (const HostFrame &frame : f.device.frames())
        QVERIFY(frame.type() != typeByte(MessageType::endRequest));
}

// After an update the device shows up again: the same file goes
// out again, read anew from its start.
void TestStreaming::secondTransfer()
{
    EngineFixture f;
    DeviceFaults faults;
    faults.findReplyAfterEnd = true;
    f.device.setFaults(faults);
    const QByteArray first = randomImage(1028, 1);
    const QString path = f.writeFile(QStringLiteral("fw.vyf"), first);
    f.start(path);
    QVERIFY(f.downloadWhenReady());
    QVERIFY(f.endsWith(Updater::Outcome::updated));
    QCOMPARE(f.device.image(), first);

    // Same name and size, new content: only a fresh read can send it.
    const QByteArray second = randomImage(1028, 2);
    f.writeFile(QStringLiteral("fw.vyf"), second);
    QVERIFY(waitUntil([&] { return f.versions.size() == 2; }));
    const int frames = int(f.sent().size());
    QVERIFY(f.downloadWhenReady());
    QVERIFY(waitUntil([&] { return f.finished.size() == 2; }));
    QCOMPARE(f.outcomes(),
             (QList<Updater::Outcome>{Updater::Outcome::updated, Updater::Outcome::updated}));
    QCOMPARE(f.device.image(), second);

    // The startRequest still reports where the last transfer ended.
    const SentFrame &start = f.sent().at(frames);
    QCOMPARE(start.type, quint8(MessageType::startRequest));
    QVERIFY(start.offset >= 1028);
    QCOMPARE(f.sent().at(frames + 1).offset, 0);
}

void TestStreaming::largeRandomImage()
{
    EngineFixture f;
    f.setRecording(false);
    const QByteArray file = randomImage(1 << 20, 0x5eed);
    f.start(f.writeFile(QStringLiteral("big.vyf"), file));
    QVERIFY(f.downloadWhenReady());
    QVERIFY(f.endsWith(Updater::Outcome::updated, kLongRunMs));
    QCOMPARE(QCryptographicHash::hash(f.device.image(), QCryptographicHash::Sha256).toHex(),
             QCryptographicHash::hash(file, QCryptographicHash::Sha256).toHex());
    QCOMPARE(f.device.packetCount(), (1 << 20) / 4);
    QCOMPARE(f.device.badFrames(), 0);
}

QTEST_GUILESS_MAIN(TestStreaming)
#include "tst_streaming.moc"
