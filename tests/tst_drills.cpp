// Fault drills: the real dialog updates the simulated device over a
// pseudo-terminal while the device throws one line fault (or several) at it.
// Whatever happens, the device must end with the exact image, or the user
// must see a clear message and the device must hold nothing wrong.
#include "eventwait.h"
#include "updatefixture.h"

#include <QCryptographicHash>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QRandomGenerator>
#include <QRegularExpression>
#include <QSet>
#include <QTemporaryDir>
#include <QTest>
#include <QTimer>

#include <algorithm>
#include <limits>

#include <signal.h>
#include <sys/types.h>

using namespace vorby;

// The table in drills_data() hands a whole fault plan over as one column. Test columns are stored
// and fetched by metatype, and this macro belongs at global scope, outside the unnamed namespace
// below.
Q_DECLARE_METATYPE(DeviceFaults)

namespace {

// The drills compare these with the dialog's status line by ==, so each must match it letter for
// letter, odd spelling included. A reworded message in the dialog shows up here as a wait that
// runs out.
const QString kUpdated = QStringLiteral("Firmware is updated");
const QString kFound = QStringLiteral("device found, please click Download button");
const QString kTimedOut = QStringLiteral("device time out, re-start this program");
const QString kCancelled = QStringLiteral("Device canncelled, please retry");
const QString kBadOffset = QStringLiteral("device asked for a bad offset");

constexpr int kLargeSize = 70001; // a multiple of neither 4 nor 1024: ~17,500 round trips
// Leaves 3 over when divided by 4, so the last group holds three file bytes and one of padding:
// 10000 bytes in 2500 groups. The fault intervals in drills_data() have to stay well below that
// count to strike at all.
constexpr int kSmallSize = 9999;
// Padded to 1004 bytes this is 251 groups; at 16 ms an answer the transfer alone takes about 4 s,
// where the large image would need over four minutes.
constexpr int kTinySize = 1001; // for runs where every answer takes the adapter's 16 ms
constexpr int kStuffingSize = 6003;
// An answer that comes this late is late even when the host forgives a pause
// of its own on a loaded machine (one response time more): past three.
constexpr int kLateMs = 3 * vorby::kProbeIntervalMs;

// The tables name an image by kind and makeImage() builds it inside the test, so a row stays a few
// bytes and two rows of one kind work on the same content.
enum class Image
{
    large,
    small,
    tiny,
    stuffing
};
// Picks the wait and the end checks in the switch of drills(). A new value needs a case there, or
// the run would be judged by the common checks alone, perhaps before it has ended.
enum class Outcome
{
    updated,
    updatedTwice,
    timedOut,
    cancelled,
    // The port went away during the run: the status names the port and gives a reason, and the
    // File button must work again.
    lost
};

// Builds the bytes for a kind with no outside input. The stuffing image comes from a generator
// with a fixed seed, so a failing drill can be repeated with the same file.
QByteArray makeImage(Image kind)
{
    switch (kind) {
    case Image::large:
        return randomImage(kLargeSize, 70001);
    case Image::small:
        return randomImage(kSmallSize, 9999);
    case Image::tiny:
        return randomImage(kTinySize, 1001);
    // Leaves the switch for the code below, which builds this image. With no default label, a
    // compiler that warns about switches can point out a kind that was added without a case.
    case Image::stuffing:
        break;
    }
    // Every byte is one the line must escape.
    QRandomGenerator rng(0x7E7D);
    QByteArray out(kStuffingSize, '\0');
    // bounded(2) gives 0 or 1: 1 becomes 0x7E, 0 becomes 0x7D. Both values get mixed in runs of
    // varying length, which a fixed pattern would not give.
    for (char &c : out)
        c = char(rng.bounded(2) ? 0x7E : 0x7D);
    return out;
}

// The first data packet that does not carry the file's bytes at the offset
// the device asked for (0xFF past the end), described; empty when all do.
QString wrongPacket(const QList<HostFrame> &frames, const QByteArray &file)
{
    // The last group is compared in its padded form. For the 6003 byte image, offset 6002 belongs
    // to the group at 6000, which holds three file bytes and one 0xFF.
    const QByteArray image = paddedImage(file);
    for (int i = 0; i < frames.size(); ++i) {
        const HostFrame &f = frames.at(i);
        // Frames the simulated device spoiled itself are passed over, since their bytes are meant
        // to be wrong; drills() counts those separately. Frames of other types carry no file
        // bytes.
        if (f.type() != typeByte(MessageType::dataPacket) || f.corrupted)
            continue;
        const qint64 at = f.askedOffset;
        if (!f.crcOk)
            return QStringLiteral("frame %1: bad CRC byte").arg(i);
        // The bound is the file's own size, not the padded one. For 6003 bytes an offset of 6003
        // lies within the padding, yet a data packet for it is an error: the host is expected to
        // treat that request as the end.
        if (at < 0 || at >= file.size())
            return QStringLiteral("frame %1: a packet for offset %2, outside the file")
                .arg(i)
                .arg(at);
        // A packet carries the aligned group of four around the offset, in payload bytes 2 to 5,
        // and the low byte of the offset as asked in byte 6. Offset 4099 wants the bytes from 4096
        // on and an offset byte of 03.
        const QByteArray want = image.mid(at & ~qint64(3), 4);
        if (f.payload.mid(2, 4) != want || quint8(f.payload.at(6)) != quint8(at & 0xFF))
            return QStringLiteral("frame %1: offset %2 got %3, want %4 and offset byte %5")
                .arg(i)
                .arg(at)
                .arg(QString::fromLatin1(f.payload.toHex(' ')))
                .arg(QString::fromLatin1(want.toHex(' ')))
                .arg(at & 0xFF, 2, 16, QLatin1Char('0'));
    }
    return QString();
}

// Takes a plain function pointer, so the lambdas passed in can't capture anything. A count that
// depends on a local value needs another way.
int countFrames(const QList<HostFrame> &frames, bool (*pick)(const HostFrame &))
{
    return int(std::count_if(frames.begin(), frames.end(), pick));
}

} // namespace

// QtTest calls a slot once for each row that the slot of the same name with _data added has set
// up; simulatorLine() has no table and runs once. Each test builds its own fixture or child
// processes, so they share no state and may be run singly. The first two talk to a device object
// in this process, the others start the simulator program.
class TestDrills : public QObject
{
    Q_OBJECT

private slots:
    void drills_data();
    void drills();
    void randomRequests_data();
    void randomRequests();
    void simulatorProgram_data();
    void simulatorProgram();
    void simulatorDevices_data();
    void simulatorDevices();
    void simulatorLine();
    void simulatorInterrupted_data();
    void simulatorInterrupted();
    void simulatorOptions_data();
    void simulatorOptions();
};

// One row is one run of the dialog. The faults column also steers the checks in drills(): a fault
// that is switched on must be seen to have happened, so an interval too long for its image makes
// the row fail rather than pass idly.
void TestDrills::drills_data()
{
    QTest::addColumn<Image>("image");
    QTest::addColumn<DeviceFaults>("faults");
    QTest::addColumn<qint64>("hangUpAt"); // the port vanishes once the device asked this far
    QTest::addColumn<Outcome>("outcome");

    // Below zero means the test does not pull the line; drills() then connects no handler for it.
    // It has nothing to do with hangUpAfterEndMs, where the simulated device does the hanging up.
    const qint64 stay = -1;
    // Starts from the default plan, so a row lists just the faults it wants. The seed is set
    // before the row's own function runs: it is the same on each run, and a row could still
    // replace it.
    auto with = [](auto set) {
        DeviceFaults f;
        f.seed = 4;
        set(f);
        return f;
    };

    QTest::newRow("clean line, 70001 random bytes")
        << Image::large << DeviceFaults() << stay << Outcome::updated;
    QTest::newRow("clean line, every byte 7E or 7D")
        << Image::stuffing << DeviceFaults() << stay << Outcome::updated;
    QTest::newRow("first probes unanswered")
        << Image::stuffing << with([](DeviceFaults &f) { f.deafProbes = 3; }) << stay
        << Outcome::updated;
    QTest::newRow("lost packets, asked again")
        << Image::small << with([](DeviceFaults &f) { f.dropEvery = 37; }) << stay
        << Outcome::updated;
    // The pause is longer than the probe interval, so the host times out before the request is
    // repeated. The interval is wide because each loss costs that whole pause: with 2500 groups,
    // 900 leaves room for a couple of losses.
    QTest::newRow("lost packet noticed after the host timed out")
        << Image::small << with([](DeviceFaults &f) {
               f.dropEvery = 900;
               f.lossPauseMs = kLateMs;
           })
        << stay << Outcome::updated;
    QTest::newRow("corrupted host packets, 70001 random bytes")
        << Image::large << with([](DeviceFaults &f) { f.corruptEvery = 13; }) << stay
        << Outcome::updated;
    QTest::newRow("corrupted host packets, 7E/7D image")
        << Image::stuffing << with([](DeviceFaults &f) { f.corruptEvery = 3; }) << stay
        << Outcome::updated;
    QTest::newRow("line noise before the device's frames")
        << Image::stuffing << with([](DeviceFaults &f) {
               f.noiseEvery = 2;
               f.noiseBytes = 9;
           })
        << stay << Outcome::updated;
    QTest::newRow("stray 7E before every 7th device frame")
        << Image::stuffing << with([](DeviceFaults &f) { f.strayFlagEvery = 7; }) << stay
        << Outcome::updated;
    // One frame reaches the host in several reads, so the host has to keep a part of a frame until
    // the rest comes. drills() confirms the split by finding more reads than device frames.
    QTest::newRow("device frames split over several writes")
        << Image::stuffing << with([](DeviceFaults &f) {
               f.splitEvery = 4;
               f.splitPieces = 4;
               f.splitGapMs = 1;
           })
        << stay << Outcome::updated;
    // 1000 in about 2500 answers gives a few late ones, enough to see the host recover more than
    // once. drills() also looks for the time-out message in the status history of this row.
    QTest::newRow("answers late, past the host's 200 ms")
        << Image::small << with([](DeviceFaults &f) {
               f.delayEvery = 1000;
               f.delayMs = kLateMs;
           })
        << stay << Outcome::updated;
    QTest::newRow("requests jump back and ahead, 70001 random bytes")
        << Image::large << with([](DeviceFaults &f) {
               f.jumpEvery = 9;
               f.jumpSpan = 3000;
               // Tied to the image of this row; a row that takes another image needs the limit
               // changed with it.
               f.jumpLimit = kLargeSize;
           })
        << stay << Outcome::updated;
    QTest::newRow("find reply unasked after the end: second run")
        << Image::stuffing << with([](DeviceFaults &f) {
               f.findReplyAfterEnd = true;
               f.findReplyAfterEndMs = 1000; // long enough to see "Firmware is updated"
           })
        << stay << Outcome::updatedTwice;
    // 600 is far past the few frames of the handshake and far below the 2500 groups of this image,
    // so the silence falls among the data packets.
    QTest::newRow("device falls silent mid-transfer")
        << Image::small << with([](DeviceFaults &f) { f.silenceAfter = 600; }) << stay
        << Outcome::timedOut;
    QTest::newRow("device falls silent at the end request")
        << Image::stuffing
        << with([](DeviceFaults &f) { f.silenceAfter = 3 + (kStuffingSize + 3) / 4; }) << stay
        << Outcome::timedOut;
    // A multiple of 4, so the cut falls between two groups: the device should hold the first 1024
    // groups, and drills() compares its image with exactly that many bytes.
    QTest::newRow("device cancels at 4096")
        << Image::small << with([](DeviceFaults &f) { f.cancelAt = 4096; }) << stay
        << Outcome::cancelled;
    QTest::newRow("device hangs up after the update, as it restarts")
        << Image::small << with([](DeviceFaults &f) { f.hangUpAfterEndMs = 50; }) << stay
        << Outcome::updated;
    // About half of the 9999 bytes. The first data packet for an offset of 5000 or more triggers
    // the closing, so the run is well under way and not near its end.
    QTest::newRow("port vanishes mid-transfer")
        << Image::small << DeviceFaults() << qint64(5000) << Outcome::lost;

    QTest::newRow("noise, split, corruption and loss, 70001 random bytes")
        << Image::large << with([](DeviceFaults &f) {
               f.noiseEvery = 5;
               f.splitEvery = 61;
               f.splitGapMs = 1;
               f.corruptEvery = 11;
               f.dropEvery = 211;
               f.lossPauseMs = 20;
           })
        << stay << Outcome::updated;
    QTest::newRow("jumps, corruption and a late answer")
        << Image::small << with([](DeviceFaults &f) {
               f.jumpEvery = 5;
               f.jumpLimit = kSmallSize;
               f.corruptEvery = 7;
               f.delayEvery = 1500;
               f.delayMs = kLateMs;
           })
        << stay << Outcome::updated;
    // The transfer has to stop cleanly with broken and noisy frames still in play. 2048 is about a
    // third of the 6003 bytes, so a good number of frames suffer the faults before the cancel.
    QTest::newRow("noise and split frames, then a cancel")
        << Image::stuffing << with([](DeviceFaults &f) {
               f.noiseEvery = 3;
               f.splitEvery = 4;
               f.splitGapMs = 1;
               f.cancelAt = 2048;
           })
        << stay << Outcome::cancelled;
    QTest::newRow("corruption, then silence") << Image::small << with([](DeviceFaults &f) {
        f.corruptEvery = 5;
        f.silenceAfter = 400;
    }) << stay << Outcome::timedOut;
    QTest::newRow("noise and loss, then the port vanishes")
        << Image::stuffing << with([](DeviceFaults &f) {
               f.noiseEvery = 2;
               f.dropEvery = 50;
               f.lossPauseMs = 20;
           })
        << qint64(3000) << Outcome::lost;
}

// Runs one row: set the faults, choose the file, wait until the device is found, click Download,
// then wait for the status that ends this outcome. The checks after the switch hold for whichever
// outcome it was, and the last ones prove that the faults asked for did occur.
void TestDrills::drills()
{
    QFETCH(Image, image);
    QFETCH(DeviceFaults, faults);
    QFETCH(qint64, hangUpAt);
    QFETCH(Outcome, outcome);

    UpdateFixture f;
    // Has to come before the file is chosen, because that starts the search for the device and
    // some faults, such as the unanswered probes, act on the very first frames.
    f.device.setFaults(faults);
    const QByteArray file = makeImage(image);
    const QByteArray padded = paddedImage(file);
    const QString path = f.writeFile(QStringLiteral("fw.vyf"), file);

    // Lets the line be closed once only. The close is queued, so more frames may arrive before it
    // runs, and each of them would otherwise queue another.
    bool hungUp = false;
    if (hangUpAt >= 0) {
        connect(&f.device, &DeviceSim::hostFrameReceived, &f.device, [&](const HostFrame &frame) {
            // askedOffset is the offset the device had asked for when this frame came, so the
            // trigger follows the device's progress and not a count of frames, which repeated
            // requests would shift.
            if (hungUp || frame.type() != typeByte(MessageType::dataPacket) ||
                frame.askedOffset < hangUpAt)
                return;
            hungUp = true;
            // After the device has had its say about this frame: the adapter is pulled.
            QMetaObject::invokeMethod(
                &f.device, [&f] { f.device.closeLine(); }, Qt::QueuedConnection);
        });
    }

    f.chooseFile(path);
    QVERIFY2(waitUntil([&] { return f.status() == kFound; }), qPrintable(f.status()));
    f.downloadButton->click();

    // Only the start of the message is fixed; what follows the colon depends on why the port
    // failed, so the case below tests the prefix and that something comes after it.
    const QString lost = QStringLiteral("lost %1: ").arg(f.portName());
    switch (outcome) {
    case Outcome::updated:
    case Outcome::updatedTwice:
        QVERIFY2(waitUntil([&] { return f.status() == kUpdated; }, kLongRunMs),
                 qPrintable(f.status()));
        if (outcome == Outcome::updatedTwice) {
            // The device restarted on its own: the host finds it again, and a
            // second Download sends the whole image once more.
            QVERIFY2(waitUntil([&] { return f.status() == kFound; }), qPrintable(f.status()));
            QVERIFY(f.downloadEnabled());
            f.downloadButton->click();
            QVERIFY2(waitUntil([&] { return f.status() == kUpdated; }, kLongRunMs),
                     qPrintable(f.status()));
            // The device's frame list runs on through both updates, so two complete runs show as
            // two start requests. A success message left over from the first run would not get
            // past this.
            QCOMPARE(countFrames(f.device.frames(),
                                 [](const HostFrame &h) {
                                     return h.type() == typeByte(MessageType::startRequest);
                                 }),
                     2);
        }
        QVERIFY(f.device.endReplied());
        // The size goes first because a mismatch prints both numbers, while the comparison of the
        // contents just says that it failed. The device stores whole groups, hence the padded
        // image.
        QCOMPARE(f.device.image().size(), padded.size());
        QVERIFY(f.device.image() == padded);
        QCOMPARE(f.state(), int(Updater::State::stateFind));
        break;
    case Outcome::timedOut:
        QVERIFY2(waitUntil([&] { return f.status() == kTimedOut; }, kLongRunMs),
                 qPrintable(f.status()));
        // A time-out does not send the host back to searching: it stays in the run, which is how a
        // late request can still be answered in other rows. The comparison relies on the states
        // being numbered in the order of a run.
        QVERIFY(f.state() >= int(Updater::State::stateStart));
        break;
    case Outcome::cancelled:
        QVERIFY2(waitUntil([&] { return f.status() == kCancelled; }, kLongRunMs),
                 qPrintable(f.status()));
        QCOMPARE(f.state(), int(Updater::State::stateFind));
        // Everything below the cancel point arrived, and nothing beyond it.
        QVERIFY(f.device.image() == padded.left(faults.cancelAt));
        break;
    case Outcome::lost:
        QVERIFY2(waitUntil([&] { return f.status().startsWith(lost); }, kLongRunMs),
                 qPrintable(f.status()));
        QVERIFY(f.status().size() > lost.size()); // the reason follows
        QCOMPARE(f.state(), int(Updater::State::stateFind));
        QVERIFY(f.fileEnabled());
        break;
    }
    // Holds after each outcome: a new download needs the device to be found again first, so a
    // click now can't start a run against a device that is gone or restarting.
    QVERIFY(!f.downloadEnabled());

    // Nothing wrong was written: every packet the device got carries the
    // file's bytes at the offset it asked for, and what it stored is the file.
    const QList<HostFrame> &frames = f.device.frames();
    const QString wrong = wrongPacket(frames, file);
    QVERIFY2(wrong.isEmpty(), qPrintable(wrong));
    // Without jumps the device asks in order, so even a broken-off run must leave an unbroken
    // beginning of the padded file. After jumps the stored image may have gaps, and this test
    // would not apply.
    if (faults.jumpEvery == 0)
        QVERIFY(padded.startsWith(f.device.image()));

    // The only bad frames the device saw are the ones it corrupted itself,
    // and each of those was asked for again.
    const int corrupted = countFrames(frames, [](const HostFrame &h) { return h.corrupted; });
    QCOMPARE(f.device.badFrames(), corrupted);
    QVERIFY(f.device.reRequests() >= corrupted);

    // The fault really happened.
    if (faults.corruptEvery > 0)
        QVERIFY(corrupted > 0);
    if (faults.dropEvery > 0) {
        const int dropped = countFrames(frames, [](const HostFrame &h) { return h.dropped; });
        QVERIFY(dropped > 0);
        // A lost packet and a spoiled one each cost at least one repeat. The sum is a lower bound,
        // since a repeat may be lost or spoiled in its turn.
        QVERIFY(f.device.reRequests() >= corrupted + dropped);
    }
    if (faults.deafProbes > 0) {
        // The probes that went unanswered don't count as contact: with three of them ignored, at
        // least a fourth find request must have been sent before the device was found.
        QVERIFY(countFrames(frames, [](const HostFrame &h) {
                    return h.type() == typeByte(MessageType::findRequest);
                }) > faults.deafProbes);
    }
    // Applies where the run still succeeded although a pause outlasted the host's patience. The
    // current status is already the success message by now, so the time-out has to be looked for
    // in the recorded snapshots.
    if (outcome == Outcome::updated &&
        ((faults.delayMs > kProbeIntervalMs && faults.delayEvery > 0) ||
         (faults.lossPauseMs > kProbeIntervalMs && faults.dropEvery > 0))) {
        // The host gave up waiting, and still answered the late request.
        const bool sawTimeOut =
            std::any_of(f.snapshots().begin(), f.snapshots().end(),
                        [](const Snapshot &s) { return s.status == kTimedOut; });
        QVERIFY(sawTimeOut);
    }
    // Looks for one step back and one leap ahead. Starting from -1, the first request at 0 is
    // neither, nor is the normal step from 0 to 4, nor a repeat of the same offset; from 4 to 40
    // counts as ahead, from 40 to 8 as back.
    if (faults.jumpEvery > 0) {
        bool back = false;
        bool ahead = false;
        qint64 last = -1;
        for (const HostFrame &h : frames) {
            if (h.type() != typeByte(MessageType::dataPacket))
                continue;
            back = back || h.askedOffset < last;
            ahead = ahead || h.askedOffset > last + 4;
            last = h.askedOffset;
        }
        QVERIFY(back && ahead);
    }
    if (faults.splitEvery > 0)
        QVERIFY(f.hostReads() > f.device.frameCount()); // pieces came in reads of their own
    if (faults.hangUpAfterEndMs >= 0) {
        // The run had ended: the loss closes the port quietly (File comes
        // back) and the success stays on the screen.
        QVERIFY(waitUntil([&] { return !f.device.isOpen() && f.fileEnabled(); }, kLongRunMs));
        QCOMPARE(f.status(), QStringLiteral("Firmware is updated"));
    }
}

// The device asks for any offset at all: inside the file, unaligned, around
// its end, negative, far past it. Every packet must carry the file's bytes at
// that offset, a negative offset gets nothing, one past the end gets the end
// request; the run is then ended and started again, and nothing crashes.
void TestDrills::randomRequests_data()
{
    QTest::addColumn<Image>("image");
    QTest::newRow("70001 random bytes") << Image::large;
    QTest::newRow("every byte 7E or 7D") << Image::stuffing;
}

// The test plays the device by hand: it sends a request with ask(), checks the host's answer, and
// sends the handshake replies itself whenever a run has ended. The loop keeps its own account of
// packets, refusals and groups, which is compared with the device's records at the end.
void TestDrills::randomRequests()
{
    QFETCH(Image, image);
    constexpr int kAsks = 1500;
    // The limits of a signed 32-bit offset, held in 64 bits so that sums with the file size can't
    // overflow.
    constexpr qint64 kMax = std::numeric_limits<qint32>::max();
    constexpr qint64 kMin = std::numeric_limits<qint32>::min();

    UpdateFixture f(false);
    const QByteArray file = makeImage(image);
    const QByteArray padded = paddedImage(file);
    const qint64 size = file.size();
    f.chooseFile(f.writeFile(QStringLiteral("fw.vyf"), file));
    QVERIFY(f.reach(int(Updater::State::stateStart), size));

    // Seeded with the file size, so a row asks the same offsets in the same order on each run and
    // a failure can be repeated.
    QRandomGenerator rng(size);
    // Draws 0 to 99 and splits it by weight: 55 in 100 anywhere in the file, 10 near the end, 7
    // negative, 3 exactly -1, 5 far past the end and 20 back among the first 2048 bytes.
    auto pick = [&]() -> qint64 {
        const quint32 kind = rng.bounded(100);
        if (kind < 55)
            return rng.bounded(size); // anywhere in the file
        // From size - 8 to size + 7. With 70001 bytes that is 69993 to 70008, which touches three
        // answers: data up to 70000, the end for 70001 to 70004, and a refusal from 70005.
        if (kind < 65)
            return size - 8 + rng.bounded(16); // around the end
        if (kind < 72)
            return rng.bounded(kMin, qint64(0)); // negative
        if (kind < 75)
            return -1; // FF FF FF FF
        // The upper bound is exclusive, so adding 1 shifts the range to size + 1 up to the largest
        // 32-bit value itself. The lowest of these may still fall within the padding and count as
        // the end.
        if (kind < 80)
            return rng.bounded(size, kMax) + 1;       // far past the end
        return rng.bounded(qMin<qint64>(size, 2048)); // back to the first blocks
    };

    // Waits until the device holds more than the given number of frames and returns the first new
    // one. Callers note the count before they provoke an answer. When the wait runs out it returns
    // a default frame rather than reading past the list.
    auto next = [&](int from) -> HostFrame {
        if (!waitUntil([&] { return f.device.frames().size() > from; }))
            return HostFrame();
        return f.device.frames().at(from);
    };

    int packets = 0;
    int refused = 0;
    int runs = 1;
    // Holds group numbers, not offsets, since a packet always brings a whole group: 4096 and 4099
    // are both group 1024 and count once, as does a repeated request.
    QSet<qint64> groupsAsked; // of the run that is on
    for (int i = 0; i < kAsks; ++i) {
        const qint64 at = pick();
        const int n = int(f.device.frames().size());
        const int stateBefore = f.state();
        f.device.ask(at);
        // The limit is the padded size, inclusive. For 70001 bytes, padded to 70004, an offset of
        // 70004 still means the end and 70005 is refused.
        if (at < 0 || at > padded.size()) {
            // Handled once the host has read everything the device wrote;
            // the refusal leaves the state as it was.
            const int reads = f.hostReads();
            // The wait is on the reads and not on the status, because the status may still show
            // the same refusal from an earlier turn and would satisfy the test before this request
            // was handled.
            QVERIFY(waitUntil([&] { return f.hostReads() > reads && f.device.hostUnread() == 0; }));
            QCOMPARE(f.status(), kBadOffset);
            QCOMPARE(f.state(), stateBefore);
            ++refused;
            continue;
        }
        if (at < size) {
            const HostFrame answer = next(n);
            QCOMPARE(answer.type(), quint8(MessageType::dataPacket));
            QCOMPARE(answer.askedOffset, at);
            // Compared as hex text so that a failure shows the two groups readably. Near the end
            // the expected group includes the padding: offset 70000 wants one file byte and three
            // of 0xFF.
            QCOMPARE(answer.payload.mid(2, 4).toHex(' '), padded.mid(at & ~3, 4).toHex(' '));
            QCOMPARE(quint8(answer.payload.at(6)), quint8(at & 0xFF));
            groupsAsked.insert(at / 4);
            ++packets;
            continue;
        }
        // At the end: the transfer is over, updated only when every group
        // was asked for; else it ends with no end request. Then the device
        // starts the next run as a restarted device does.
        const qint64 missing = padded.size() - 4 * groupsAsked.size();
        // Cleared here because the count of missing bytes above is taken and the requests that
        // follow belong to a new run. With 10 groups asked for, 70004 - 40 leaves 69964 bytes
        // missing.
        groupsAsked.clear();
        if (missing == 0) {
            const HostFrame answer = next(n);
            QCOMPARE(answer.type(), quint8(MessageType::endRequest));
            QCOMPARE(f.state(), int(Updater::State::stateEnd));
            f.device.sendReply(MessageType::endReply);
            QVERIFY(waitUntil([&] { return f.status() == kUpdated; }));
        } else {
            const QString incomplete =
                QStringLiteral("update incomplete: device never asked for %1 bytes").arg(missing);
            QVERIFY2(waitUntil([&] { return f.status() == incomplete; }), qPrintable(f.status()));
            QCOMPARE(f.state(), int(Updater::State::stateFind));
            // The frame count is unchanged since before the request, which shows that an
            // incomplete transfer drew no end request from the host.
            QCOMPARE(int(f.device.frames().size()), n);
        }
        // Restarts the run in the order the host needs: a find reply draws the version request as
        // frame m, the version reply enables Download, and the click draws the start request as
        // frame m + 1. The next turn of the loop then asks for data.
        const int m = int(f.device.frames().size());
        f.device.sendReply(MessageType::findReply);
        QCOMPARE(next(m).type(), quint8(MessageType::versionRequest));
        f.device.sendReply(MessageType::versionReply);
        QVERIFY(waitUntil([&] { return f.downloadEnabled(); }));
        f.downloadButton->click();
        QCOMPARE(next(m + 1).type(), quint8(MessageType::startRequest));
        ++runs;
    }
    // No packet went out unasked (a negative request included): whatever
    // the host might still have written has reached the device by now.
    QTest::qWait(kProbeIntervalMs);
    // The refused requests are checked here as well: the loop does not look for a wrongly sent
    // packet right after a refusal, but one would make this total too high.
    QCOMPARE(countFrames(
                 f.device.frames(),
                 [](const HostFrame &h) { return h.type() == typeByte(MessageType::dataPacket); }),
             packets);
    QCOMPARE(f.device.badFrames(), 0);
    // Guards the test itself: if the weights or the number of requests were changed so that no
    // refusal or no restart took place, the loop would pass without having tried them.
    QVERIFY(refused > 0 && runs > 1);
    const QString wrong = wrongPacket(f.device.frames(), file);
    QVERIFY2(wrong.isEmpty(), qPrintable(wrong));
}

// The arguments go to the program as they stand, and simulatorProgram() searches them for
// --corrupt and --hang-up-after-end to decide what to expect. A new row with one of these options
// gets the matching checks by itself.
void TestDrills::simulatorProgram_data()
{
    QTest::addColumn<QStringList>("args"); // besides --quiet and --out
    QTest::addColumn<Image>("image");

    QTest::newRow("noise, split and corruption")
        << QStringList{QStringLiteral("--seed"),    QStringLiteral("5"),
                       QStringLiteral("--noise"),   QStringLiteral("7"),
                       QStringLiteral("--split"),   QStringLiteral("11"),
                       QStringLiteral("--corrupt"), QStringLiteral("13")}
        << Image::small;
    QTest::newRow("adapter latency 16 ms")
        << QStringList{QStringLiteral("--adapter-latency"), QStringLiteral("16")} << Image::tiny;
    QTest::newRow("adapter latency on the paced line, then the device hangs up")
        << QStringList{QStringLiteral("--adapter-latency"), QStringLiteral("16"),
                       QStringLiteral("--pace"), QStringLiteral("--hang-up-after-end"),
                       QStringLiteral("1000")}
        << Image::tiny;
    QTest::newRow("stray 7E before every 3rd frame, then the device hangs up")
        << QStringList{QStringLiteral("--stray-flag"), QStringLiteral("3"),
                       QStringLiteral("--hang-up-after-end"), QStringLiteral("1000")}
        << Image::small;
}

// The program itself: started, its path read from its first line, updated by
// the dialog, then the dialog closed (or the device hung up by itself); it
// reports the image's hash and exits 0.
void TestDrills::simulatorProgram()
{
    QFETCH(QStringList, args);
    QFETCH(Image, image);
    // The expectations come from the options themselves, so a row needs no further column to say
    // whether bad frames or a hang-up are due.
    const bool corrupts = args.contains(QStringLiteral("--corrupt"));
    const bool hangsUp = args.contains(QStringLiteral("--hang-up-after-end"));

    QTemporaryDir dir;
    const QString out = dir.filePath(QStringLiteral("received.bin"));
    QProcess sim;
    sim.start(QStringLiteral(VORBY_DEVSIM),
              QStringList{QStringLiteral("--quiet"), QStringLiteral("--out"), out} + args);
    QVERIFY2(sim.waitForStarted(), qPrintable(sim.errorString()));
    // Waits for a complete line while this process keeps handling events. Reading at once could
    // return part of the path or nothing.
    QVERIFY(waitUntil([&] { return sim.canReadLine(); }));
    const QString port = QString::fromLocal8Bit(sim.readLine()).trimmed();
    QVERIFY2(port.startsWith(QStringLiteral("/dev/")), qPrintable(port));

    const QByteArray file = makeImage(image);
    const QByteArray padded = paddedImage(file);
    {
        // The fixture lives in a block of its own because destroying it closes the host's side of
        // the line. In the rows without a hang-up that is what lets the program finish, so the
        // wait below has to stand outside the block.
        UpdateFixture f;
        f.chooseFile(f.writeFile(QStringLiteral("fw.vyf"), file), port);
        QVERIFY2(waitUntil([&] { return f.status() == kFound; }), qPrintable(f.status()));
        f.downloadButton->click();
        QVERIFY2(waitUntil([&] { return f.status() == kUpdated; }, kLongRunMs),
                 qPrintable(f.status()));
        if (hangsUp) {
            // The device restarted: the host closes its side of the line
            // (File comes back) and keeps the success on the screen.
            QVERIFY(waitUntil([&] { return f.fileEnabled(); }));
            QCOMPARE(f.status(), kUpdated);
        }
    } // the dialog goes, and with it the host's side of the line

    // A device that hung up has ended its run already, while the loop ran.
    QVERIFY(waitUntil([&] { return sim.state() == QProcess::NotRunning; }));
    // The exit code has a meaning only if the process ended normally, so this comes before the
    // code is looked at.
    QCOMPARE(sim.exitStatus(), QProcess::NormalExit);
    QCOMPARE(sim.exitCode(), 0);
    QCOMPARE(sim.readAllStandardError(), QByteArray());
    // The line with the path was taken from the output at the start, so what is left should be the
    // summary alone. The pattern is anchored at both ends, and an extra line would make it fail.
    const QString summary = QString::fromLocal8Bit(sim.readAllStandardOutput()).trimmed();
    static const QRegularExpression form(
        QStringLiteral("^received (\\d+) bytes in [0-9.]+ s \\(\\d+ bytes/s\\), (\\d+) "
                       "re-requests, (\\d+) bad host frames, sha256 ([0-9a-f]{64})$"));
    const QRegularExpressionMatch m = form.match(summary);
    QVERIFY2(m.hasMatch(), qPrintable(summary));
    QCOMPARE(m.captured(1).toLongLong(), qint64(padded.size()));
    if (corrupts)
        QVERIFY(m.captured(3).toInt() > 0); // the corruption happened
    else
        QCOMPARE(m.captured(3).toInt(), 0);
    // A frame the device found bad must have been asked for again. Repeats may be more numerous
    // than bad frames, not fewer.
    QVERIFY(m.captured(2).toInt() >= m.captured(3).toInt());
    // Size and hash are those of the padded image, which is what the device receives: a file of
    // 9999 bytes is reported as 10000 bytes, and the hash of the file itself would not match.
    QCOMPARE(
        m.captured(4),
        QString::fromLatin1(QCryptographicHash::hash(padded, QCryptographicHash::Sha256).toHex()));
    QFile received(out);
    QVERIFY(received.open(QIODevice::ReadOnly));
    QVERIFY(received.readAll() == padded);
}

void TestDrills::simulatorDevices_data()
{
    QTest::addColumn<QStringList>("args"); // besides --devices, --quiet and --out
    QTest::addColumn<Image>("image");

    QTest::newRow("three devices") << QStringList() << Image::small;
    QTest::newRow("three paced devices, corruption on each")
        << QStringList{QStringLiteral("--pace"), QStringLiteral("--corrupt"), QStringLiteral("17")}
        << Image::tiny;
}

// One program serving three devices: its three paths, all updated at once
// by the command line program; each device's image in its own file of the
// --out directory and one summary line each, led by its path.
void TestDrills::simulatorDevices()
{
    // Reads the three paths, gives them all to one run of the command line program, and then
    // checks the simulator from three sides: its exit, its summary lines and the image files it
    // wrote.
    QFETCH(QStringList, args);
    QFETCH(Image, image);
    constexpr int kDevices = 3;

    QTemporaryDir dir;
    const QString outDir = dir.filePath(QStringLiteral("received"));
    QProcess sim;
    sim.start(QStringLiteral(VORBY_DEVSIM),
              QStringList{QStringLiteral("--devices"), QString::number(kDevices),
                          QStringLiteral("--quiet"), QStringLiteral("--out"), outDir} +
                  args);
    QVERIFY2(sim.waitForStarted(), qPrintable(sim.errorString()));
    QStringList ports;
    // Takes exactly as many lines as there are devices, which leaves only the summaries in the
    // output for later. A missing path makes the wait run out and ends the test.
    while (ports.size() < kDevices) {
        QVERIFY(waitUntil([&] { return sim.canReadLine(); }));
        ports << QString::fromLocal8Bit(sim.readLine()).trimmed();
        QVERIFY2(ports.last().startsWith(QStringLiteral("/dev/")), qPrintable(ports.last()));
    }
    QCOMPARE(QSet<QString>(ports.begin(), ports.end()).size(), kDevices);

    const QByteArray file = makeImage(image);
    const QByteArray padded = paddedImage(file);
    const QString sha256 =
        QString::fromLatin1(QCryptographicHash::hash(padded, QCryptographicHash::Sha256).toHex());
    const QString fileName = dir.filePath(QStringLiteral("fw.vyf"));
    QFile fw(fileName);
    // Flushed and closed before the command line program starts, since another process reads the
    // file and must find it complete.
    QVERIFY(fw.open(QIODevice::WriteOnly) && fw.write(file) == file.size() && fw.flush());
    fw.close();
    QStringList cliArgs = {QStringLiteral("--quiet")};
    for (const QString &port : ports)
        cliArgs << QStringLiteral("-p") << port;
    QProcess cli;
    cli.start(QStringLiteral(VORBY_CLI), cliArgs << fileName);
    QVERIFY2(cli.waitForStarted(), qPrintable(cli.errorString()));
    QVERIFY(waitUntil([&] { return cli.state() == QProcess::NotRunning; }, kLongRunMs));
    QCOMPARE(cli.exitCode(), 0);

    // The host has closed every line: each device's run, and the program, end.
    QVERIFY(waitUntil([&] { return sim.state() == QProcess::NotRunning; }));
    QCOMPARE(sim.exitStatus(), QProcess::NormalExit);
    QCOMPARE(sim.exitCode(), 0);
    QCOMPARE(sim.readAllStandardError(), QByteArray());
    const QStringList summaries =
        QString::fromLocal8Bit(sim.readAllStandardOutput()).trimmed().split(QLatin1Char('\n'));
    QCOMPARE(summaries.size(), kDevices);
    // Like the pattern in simulatorProgram() but with the path as its first group, so the numbers
    // move up by one: 2 is the size, 3 the repeats, 4 the bad frames and 5 the hash.
    static const QRegularExpression form(QStringLiteral(
        "^(/dev/\\S+): received (\\d+) bytes in [0-9.]+ s \\(\\d+ bytes/s\\), (\\d+) "
        "re-requests, (\\d+) bad host frames, sha256 ([0-9a-f]{64})$"));
    QStringList summarized;
    for (const QString &summary : summaries) {
        const QRegularExpressionMatch m = form.match(summary);
        QVERIFY2(m.hasMatch(), qPrintable(summary));
        summarized << m.captured(1);
        QCOMPARE(m.captured(2).toLongLong(), qint64(padded.size()));
        if (args.contains(QStringLiteral("--corrupt")))
            QVERIFY(m.captured(4).toInt() > 0);
        else
            QCOMPARE(m.captured(4).toInt(), 0);
        QCOMPARE(m.captured(5), sha256);
    }
    // The devices may finish in another order than their paths were printed, so both lists are
    // sorted before they are compared. Equal lists mean one summary for each path and none for a
    // strange one.
    summarized.sort();
    ports.sort();
    QCOMPARE(summarized, ports);
    for (int i = 1; i <= kDevices; ++i) {
        QFile received(QDir(outDir).filePath(QStringLiteral("device-%1.bin").arg(i)));
        QVERIFY2(received.open(QIODevice::ReadOnly), qPrintable(received.fileName()));
        QVERIFY2(received.readAll() == padded, qPrintable(received.fileName()));
    }
}

// The simulator playing a production line for a station: two sockets, each
// board a link named by its own serial number, unplugged after its update
// and a new board plugged in its place. Every board gets the image, each is
// a board the station has not seen, and the links go with the program.
void TestDrills::simulatorLine()
{
    constexpr int kSockets = 2;
    // Three times the number of sockets, so at least four of the boards must have been plugged in
    // after another one left.
    constexpr int kBoards = 6;
    constexpr int kLineMs = 120000; // well under the test's time-out
    QTemporaryDir dir;
    const QString links = dir.filePath(QStringLiteral("line"));
    QProcess sim;
    sim.start(QStringLiteral(VORBY_DEVSIM),
              {QStringLiteral("--quiet"), QStringLiteral("--devices"), QString::number(kSockets),
               QStringLiteral("--links"), links, QStringLiteral("--cycle"), QStringLiteral("0.1")});
    QVERIFY2(sim.waitForStarted(), qPrintable(sim.errorString()));
    QStringList ports;
    while (ports.size() < kSockets) {
        QVERIFY(waitUntil([&] { return sim.canReadLine(); }));
        ports << QString::fromLocal8Bit(sim.readLine()).trimmed();
    }
    // Fixes the naming: serial numbers count up from 1 and the sockets are announced in order.
    // Scripts or patterns built on these names depend on it.
    QCOMPARE(ports, QStringList({links + QStringLiteral("/usb-Vorby_Sim_VS000001-if00-port0"),
                                 links + QStringLiteral("/usb-Vorby_Sim_VS000002-if00-port0")}));
    for (const QString &port : ports)
        QVERIFY2(QFileInfo(port).symLinkTarget().startsWith(QStringLiteral("/dev/pts/")),
                 qPrintable(port));

    const QByteArray file = makeImage(Image::tiny);
    const QString sha256 = QString::fromLatin1(
        QCryptographicHash::hash(paddedImage(file), QCryptographicHash::Sha256).toHex());
    const QString fileName = dir.filePath(QStringLiteral("fw.vyf"));
    QVERIFY(writeImageFile(fileName, file));
    QProcess cli;
    // No shell is involved, so the pattern with the asterisk reaches the program as written. That
    // matters here: a shell would have replaced it by the two links present now, and the later
    // boards would go unnoticed.
    cli.start(QStringLiteral(VORBY_CLI), {QStringLiteral("--quiet"), QStringLiteral("--watch"),
                                          links + QStringLiteral("/*"), fileName});
    QVERIFY2(cli.waitForStarted(), qPrintable(cli.errorString()));

    static const QRegularExpression form(
        QStringLiteral("^(\\S+): received \\d+ bytes in .* sha256 ([0-9a-f]{64})$"));
    QStringList boards;
    QVERIFY2(waitUntil(
                 [&] {
                     // Takes in all lines that have come so far, so the list may grow past the
                     // number wanted. A line that is not a success for this image is stored with a
                     // prefix instead of a link, which still ends the wait and fails the check of
                     // names below, with its text shown.
                     while (sim.canReadLine()) {
                         const QString line = QString::fromLocal8Bit(sim.readLine()).trimmed();
                         const QRegularExpressionMatch m = form.match(line);
                         if (!m.hasMatch() || m.captured(2) != sha256)
                             boards << QStringLiteral("not updated: ") + line;
                         else
                             boards << m.captured(1);
                     }
                     return boards.size() >= kBoards;
                 },
                 kLineMs),
             qPrintable(boards.join(QLatin1Char('\n'))));
    // Compared with the size of the list and not with kBoards, as more boards may have finished by
    // then. A board updated twice would appear twice and make the set smaller.
    QCOMPARE(QSet<QString>(boards.begin(), boards.end()).size(), boards.size());
    for (const QString &board : std::as_const(boards))
        QVERIFY2(board.startsWith(links + QStringLiteral("/usb-Vorby_Sim_VS")), qPrintable(board));

    ::kill(pid_t(sim.processId()), SIGTERM);
    QVERIFY(sim.waitForFinished(kEventWaitMs));
    QCOMPARE(sim.exitStatus(), QProcess::NormalExit);
    // The System flag is what makes a link without a target show up. With the program gone its
    // terminals are gone too, so links left behind would dangle, and without the flag the folder
    // would look empty.
    QCOMPARE(QDir(links).entryList(QDir::AllEntries | QDir::System | QDir::NoDotAndDotDot),
             QStringList());
    ::kill(pid_t(cli.processId()), SIGINT);
    QVERIFY(cli.waitForFinished(kEventWaitMs));
    // At least one line of output for each board; boards updated while the test was stopping the
    // programs may add more.
    QVERIFY(cli.readAllStandardOutput().count('\n') >= kBoards);
}

void TestDrills::simulatorInterrupted_data()
{
    QTest::addColumn<int>("signalNumber");
    QTest::newRow("Ctrl-C") << int(SIGINT);
    QTest::newRow("kill") << int(SIGTERM);
    QTest::newRow("terminal closed") << int(SIGHUP);
}

// Ctrl-C (or kill, or a closed terminal) before any update: the summary still
// comes, the status says it failed.
void TestDrills::simulatorInterrupted()
{
    QFETCH(int, signalNumber);
    QProcess sim;
    sim.start(QStringLiteral(VORBY_DEVSIM), {QStringLiteral("--quiet")});
    QVERIFY2(sim.waitForStarted(), qPrintable(sim.errorString()));
    // The signal is sent only after the path has been printed, when the program is known to be
    // serving. One sent sooner might end the process before it is ready to deal with it.
    QVERIFY(waitUntil([&] { return sim.canReadLine(); }));
    QVERIFY(sim.readLine().startsWith("/dev/"));
    ::kill(pid_t(sim.processId()), signalNumber);
    QVERIFY(sim.waitForFinished(kEventWaitMs));
    // Shows that the signal was handled: a process killed by the signal itself would be reported
    // as a crash exit, with no summary.
    QCOMPARE(sim.exitStatus(), QProcess::NormalExit);
    QCOMPARE(sim.exitCode(), 1);
    QVERIFY(sim.readAllStandardOutput().startsWith("received 0 bytes in "));
    QVERIFY(sim.readAllStandardError().contains("interrupted before the update ended"));
}

// Each row gives the arguments, the exit status and a piece of the text to expect. Wrong usage has
// status 2, which keeps it apart from the 1 of an interrupted update.
void TestDrills::simulatorOptions_data()
{
    QTest::addColumn<QStringList>("args");
    QTest::addColumn<int>("status");
    QTest::addColumn<QString>("says"); // on stderr for errors, on stdout for --help

    QTest::newRow("unknown option")
        << QStringList{QStringLiteral("--bogus")} << 2 << QStringLiteral("bogus");
    QTest::newRow("count not a number")
        << QStringList{QStringLiteral("--drop"), QStringLiteral("x")} << 2
        << QStringLiteral("--drop wants a whole number");
    QTest::newRow("count of zero") << QStringList{QStringLiteral("--corrupt"), QStringLiteral("0")}
                                   << 2 << QStringLiteral("--corrupt wants a whole number");
    QTest::newRow("negative offset")
        << QStringList{QStringLiteral("--cancel-at"), QStringLiteral("-4")} << 2
        << QStringLiteral("--cancel-at wants a whole number");
    // 2147483648 is one more than the largest signed 32-bit number, so this is the smallest offset
    // that must be turned down for its size.
    QTest::newRow("offset beyond 32 bits")
        << QStringList{QStringLiteral("--cancel-at"), QStringLiteral("2147483648")} << 2
        << QStringLiteral("--cancel-at wants a whole number");
    QTest::newRow("device version without minor")
        << QStringList{QStringLiteral("--device-version"), QStringLiteral("3")} << 2
        << QStringLiteral("--device-version wants X.Y");
    // 65536 is one more than 16 bits can hold, so the minor number is just out of range while the
    // major one is fine.
    QTest::newRow("device version too large")
        << QStringList{QStringLiteral("--device-version"), QStringLiteral("1.65536")} << 2
        << QStringLiteral("--device-version wants X.Y");
    QTest::newRow("missing value")
        << QStringList{QStringLiteral("--seed")} << 2 << QStringLiteral("seed");
    QTest::newRow("stray argument") << QStringList{QStringLiteral("ttyUSB0")} << 2
                                    << QStringLiteral("unexpected argument 'ttyUSB0'");
    QTest::newRow("pace on a real port")
        << QStringList{QStringLiteral("--pace"), QStringLiteral("--port"), QStringLiteral("ttyS0")}
        << 2 << QStringLiteral("--pace is for the pseudo-terminal");
    QTest::newRow("adapter latency on a real port")
        << QStringList{QStringLiteral("--adapter-latency"), QStringLiteral("16"),
                       QStringLiteral("--port"), QStringLiteral("ttyS0")}
        << 2 << QStringLiteral("--adapter-latency is for the pseudo-terminal");
    // /dev/null is not a directory, so no file can be made below it, whatever rights the tests run
    // with. An ordinary protected folder would not stop a privileged user.
    QTest::newRow("out file cannot be written")
        << QStringList{QStringLiteral("--out"), QStringLiteral("/dev/null/received.bin")} << 2
        << QStringLiteral("cannot write /dev/null/received.bin");
    QTest::newRow("links on a real port")
        << QStringList{QStringLiteral("--links"), QStringLiteral("/tmp"), QStringLiteral("--port"),
                       QStringLiteral("ttyS0")}
        << 2 << QStringLiteral("--links is for pseudo-terminals");
    QTest::newRow("cycle without links")
        << QStringList{QStringLiteral("--cycle"), QStringLiteral("1")} << 2
        << QStringLiteral("--cycle wants --links");
    QTest::newRow("cycle not seconds")
        << QStringList{QStringLiteral("--links"), QStringLiteral("/tmp"), QStringLiteral("--cycle"),
                       QStringLiteral("-1")}
        << 2 << QStringLiteral("--cycle wants seconds from 0 to 3600");
    QTest::newRow("help") << QStringList{QStringLiteral("--help")} << 0
                          << QStringLiteral("--find-after-end");
    // The version macro is joined to the text by the compiler, so it has to be a string literal.
    // The line break at the end makes sure that nothing follows the number.
    QTest::newRow("program version") << QStringList{QStringLiteral("--version")} << 0
                                     << QStringLiteral("vorby-devsim " VORBY_VERSION "\n");
}

// Each row must make the program stop by itself. If it took bad arguments for good ones, it would
// go on serving, and the wait for its end would run out and fail the row.
void TestDrills::simulatorOptions()
{
    QFETCH(QStringList, args);
    QFETCH(int, status);
    QFETCH(QString, says);

    QProcess sim;
    sim.start(QStringLiteral(VORBY_DEVSIM), args);
    QVERIFY(sim.waitForFinished(kEventWaitMs));
    QCOMPARE(sim.exitStatus(), QProcess::NormalExit);
    QCOMPARE(sim.exitCode(), status);
    // The stream is chosen by the status the row expects: help and version belong on the standard
    // output, complaints on the error output. The status itself has been compared just before.
    const QString text = QString::fromLocal8Bit(status == 0 ? sim.readAllStandardOutput()
                                                            : sim.readAllStandardError());
    QVERIFY2(text.contains(says), qPrintable(text));
    if (status != 0) {
        QCOMPARE(sim.readAllStandardOutput(), QByteArray()); // no path: nothing was served
        return;
    }
    if (!args.contains(QStringLiteral("--help")))
        return;
    // The help row goes on to look for the options by name. An option added to the program has to
    // be added to this list too, or its absence from the help goes unnoticed.
    for (const char *option : {"--port",
                               "--version",
                               "--device-version",
                               "--out",
                               "--pace",
                               "--quiet",
                               "--seed",
                               "--drop",
                               "--loss-pause",
                               "--corrupt",
                               "--noise",
                               "--noise-bytes",
                               "--split",
                               "--split-pieces",
                               "--split-gap",
                               "--delay",
                               "--delay-ms",
                               "--silence-after",
                               "--cancel-at",
                               "--jump",
                               "--jump-span",
                               "--jump-limit",
                               "--deaf-probes",
                               "--find-after-end",
                               "--stray-flag",
                               "--hang-up-after-end",
                               "--adapter-latency",
                               "--links",
                               "--cycle"})
        QVERIFY2(text.contains(QLatin1String(option)), option);
}

// The drills drive a real dialog, so this needs the main function that sets up a GUI application.
// The generated file included after it supplies the meta-object code for the class, which is
// declared in this source and not in a header.
QTEST_MAIN(TestDrills)
#include "tst_drills.moc"
