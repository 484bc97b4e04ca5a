// The station window as the line uses it: the real window on the offscreen
// platform, simulated devices on real pseudo-terminals that appear and
// disappear as symbolic links in a temporary folder (as /dev/serial/by-id
// entries do), the firmware and the results log real files. Judged by the
// tiles, the totals, the log and what each device received.
#include "devicesim.h"
#include "devicetile.h"
#include "eventwait.h"
#include "firmwareimage.h"
#include "messages.h"
#include "portwatcher.h"
#include "ptyline.h"
#include "stationfixture.h"
#include "stationwindow.h"
#include "tilegrid.h"

#include <QApplication>
#include <QCryptographicHash>
#include <QDir>
#include <QFile>
#include <QJsonDocument>
#include <QJsonObject>
#include <QLabel>
#include <QLayout>
#include <QProgressBar>
#include <QPushButton>
#include <QRegularExpression>
#include <QScrollArea>
#include <QScrollBar>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QTest>

#include <algorithm>
#include <memory>
#include <set>
#include <vector>

#include <sys/stat.h>

using namespace vorby;

namespace {

constexpr int kImageSize = 9999;
constexpr int kLargeImageSize = 1 << 20; // long enough to be caught mid-update
constexpr int kCaughtPackets = 100;
constexpr int kWatchPolls = 5; // looks at a finished board that must not update it again
constexpr int kManyTiles = 64;
const QSize kSmallScreen(1366, 768);

QString text(const DeviceTile *tile, const char *label)
{
    return tile->findChild<QLabel *>(QLatin1String(label))->text();
}

// The bench, set up in the window.
struct Bench : StationBench
{
    void setUp(StationWindow &window) const
    {
        window.setFile(file);
        window.setWatchPattern(pattern());
        window.setLogFile(log);
    }
};

} // namespace

class TestStation : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase() { QStandardPaths::setTestModeEnabled(true); }
    void updatesEachBoardOnce();
    void stopCutsShort();
    void refused_data();
    void refused();
    void manyTilesOnASmallScreen();
};

// Two boards appear: a tile each, updated, logged; left alone while they
// stay plugged in; unplugged, the tile is ready for the next board, which is
// updated afresh.
void TestStation::updatesEachBoardOnce()
{
    Bench bench;
    QVERIFY(bench.make(kImageSize));
    const auto a = openDevice();
    const auto b = openDevice();
    QVERIFY(a && b);
    StationWindow window;
    bench.setUp(window);
    window.show();
    QVERIFY(window.start());

    QVERIFY(QFile::link(a->slavePath(), bench.link(QStringLiteral("SNA001"))));
    QVERIFY(QFile::link(b->slavePath(), bench.link(QStringLiteral("SNB002"))));
    QVERIFY(waitUntil([&] { return window.tiles().size() == 2; }, kLongRunMs));
    QVERIFY(waitUntil(
        [&] {
            return std::all_of(window.tiles().begin(), window.tiles().end(), [](DeviceTile *t) {
                return t->state() == DeviceTile::State::updated;
            });
        },
        kLongRunMs));
    // Shown once the refresh has come round.
    QVERIFY(waitUntil([&] {
        return text(window.tiles().at(0), "state") ==
               DeviceTile::stateWord(DeviceTile::State::updated);
    }));
    const QByteArray image = paddedImage(bench.content);
    const QString sha =
        QString::fromLatin1(QCryptographicHash::hash(image, QCryptographicHash::Sha256).toHex());
    QStringList uniques;
    for (DeviceTile *tile : window.tiles()) {
        QCOMPARE(tile->findChild<QProgressBar *>()->value(), 100);
        QCOMPARE(text(tile, "version"), QStringLiteral("version 00000100"));
        QVERIFY(text(tile, "name").startsWith(QStringLiteral("pts/")));
        uniques << text(tile, "unique");
    }
    uniques.sort();
    QCOMPARE(uniques, (QStringList{QStringLiteral("SNA001"), QStringLiteral("SNB002")}));
    QList<QJsonObject> logged = logRecords(bench.log);
    QCOMPARE(logged.size(), 2);
    for (const QJsonObject &record : logged) {
        QCOMPARE(record.value(QStringLiteral("result")).toString(), QStringLiteral("updated"));
        QCOMPARE(record.value(QStringLiteral("sha256")).toString(), sha);
    }

    // Still plugged in: left alone.
    QTest::qWait(kWatchPolls * PortWatcher::kPollMs);
    QCOMPARE(startRequests(*a), 1);
    QCOMPARE(startRequests(*b), 1);
    QVERIFY(window.findChild<QLabel *>(QStringLiteral("totals"))
                ->text()
                .startsWith(QStringLiteral("Updated: 2    Failed: 0")));

    // Unplugged: ready for the next board; the next board is updated.
    QVERIFY(QFile::remove(bench.link(QStringLiteral("SNA001"))));
    DeviceTile *tileA = nullptr;
    for (DeviceTile *tile : window.tiles()) {
        if (text(tile, "unique") == QStringLiteral("SNA001"))
            tileA = tile;
    }
    QVERIFY(tileA);
    QVERIFY(waitUntil(
        [&] { return text(tileA, "state") == DeviceTile::stateWord(DeviceTile::State::waiting); }));
    QVERIFY(QFile::link(a->slavePath(), bench.link(QStringLiteral("SNA001"))));
    QVERIFY(waitUntil(
        [&] { return startRequests(*a) == 2 && tileA->state() == DeviceTile::State::updated; },
        kLongRunMs));
    QCOMPARE(window.tiles().size(), 2);
    QCOMPARE(logRecords(bench.log).size(), 3);
    window.stop();
    QVERIFY(waitUntil([&] { return !window.isRunning(); }));
}

// Stop cuts the run under way short: stopped (not the device's failure),
// logged, counted as stopped.
void TestStation::stopCutsShort()
{
    Bench bench;
    QVERIFY(bench.make(kLargeImageSize));
    const auto board = openDevice();
    QVERIFY(board);
    board->setRecording(false);
    int packets = 0;
    connect(board.get(), &DeviceSim::hostFrameReceived, this,
            [&](const HostFrame &f) { packets += f.type() == typeByte(MessageType::dataPacket); });
    StationWindow window;
    bench.setUp(window);
    window.show();
    QVERIFY(window.start());
    QVERIFY(QFile::link(board->slavePath(), bench.link(QStringLiteral("SN1"))));
    QVERIFY(waitUntil([&] { return packets > kCaughtPackets; }, kLongRunMs));
    QCOMPARE(window.tiles().size(), 1);
    QCOMPARE(window.tiles().at(0)->state(), DeviceTile::State::updating);

    window.findChild<QPushButton *>(QStringLiteral("stop"))->click();
    QVERIFY(waitUntil([&] { return !window.isRunning(); }));
    QCOMPARE(window.tiles().at(0)->state(), DeviceTile::State::failed);
    QVERIFY(
        text(window.tiles().at(0), "message").startsWith(QStringLiteral("interrupted at offset")));
    const QString message = window.findChild<QLabel *>(QStringLiteral("message"))->text();
    QVERIFY2(message.contains(QStringLiteral("1 update")), qPrintable(message));
    const QList<QJsonObject> logged = logRecords(bench.log);
    QCOMPARE(logged.size(), 1);
    QCOMPARE(logged.at(0).value(QStringLiteral("result")).toString(), QStringLiteral("stopped"));
    const QString totals = window.findChild<QLabel *>(QStringLiteral("totals"))->text();
    QVERIFY2(totals.startsWith(QStringLiteral("Updated: 0    Failed: 0    Stopped: 1")),
             qPrintable(totals));
    // The port is closed: once what was already on the line has been read,
    // nothing more reaches the device.
    QTest::qWait(kWatchPolls * PortWatcher::kPollMs);
    const int after = packets;
    QTest::qWait(kWatchPolls * PortWatcher::kPollMs);
    QCOMPARE(packets, after);
}

void TestStation::refused_data()
{
    QTest::addColumn<QString>("what");    // which part of the set-up is wrong
    QTest::addColumn<QString>("message"); // what the window says, a regular expression
    QTest::newRow("missing file") << QStringLiteral("missing file")
                                  << QStringLiteral(
                                         "\\ACannot use .*fw-missing\\.vyf: no such file");
    QTest::newRow("empty file") << QStringLiteral("empty file")
                                << QStringLiteral("\\ACannot use .*: the file is empty");
    QTest::newRow("another image pinned")
        << QStringLiteral("pin")
        << QStringLiteral(
               "\\ACannot use .*: its image's SHA-256 is [0-9a-f]{64}, not the pinned a{64}");
    QTest::newRow("pin not hex") << QStringLiteral("bad pin")
                                 << QStringLiteral("\\AThe pinned SHA-256 wants 64 hex digits");
    QTest::newRow("unwritable log")
        << QStringLiteral("log")
        << QStringLiteral(
               "\\ACannot start: cannot write the results log: .* is a folder, not a regular file");
    // Opening a FIFO for writing would hold the window until a reader came.
    QTest::newRow("log on a FIFO")
        << QStringLiteral("fifo log")
        << QStringLiteral(
               "\\ACannot start: cannot write the results log: .* is a FIFO, not a regular file");
    QTest::newRow("no such folder")
        << QStringLiteral("folder") << QStringLiteral("\\AThe folder .*/nowhere does not exist");
}

// A wrong set-up is said in the window before anything starts: no tile, no
// record, nothing sent to a device already plugged in.
void TestStation::refused()
{
    QFETCH(QString, what);
    QFETCH(QString, message);
    Bench bench;
    QVERIFY(bench.make(kImageSize));
    const auto board = openDevice();
    QVERIFY(board);
    QVERIFY(QFile::link(board->slavePath(), bench.link(QStringLiteral("SN1"))));
    StationWindow window;
    bench.setUp(window);
    if (what == QStringLiteral("missing file"))
        window.setFile(bench.dir.filePath(QStringLiteral("fw-missing.vyf")));
    if (what == QStringLiteral("empty file")) {
        QVERIFY(writeImageFile(bench.file, QByteArray()));
        window.setFile(bench.file);
    }
    if (what == QStringLiteral("pin"))
        window.setExpectedSha256(QString(64, QLatin1Char('a')));
    if (what == QStringLiteral("bad pin"))
        window.setExpectedSha256(QStringLiteral("xyz"));
    if (what == QStringLiteral("log"))
        window.setLogFile(bench.dir.path());
    if (what == QStringLiteral("fifo log")) {
        const QString fifo = bench.dir.filePath(QStringLiteral("fifo"));
        QCOMPARE(::mkfifo(QFile::encodeName(fifo).constData(), 0644), 0);
        window.setLogFile(fifo);
    }
    if (what == QStringLiteral("folder"))
        window.setWatchPattern(bench.dir.filePath(QStringLiteral("nowhere/usb-*")));
    window.show();

    // What the file alone tells is refused at once; the pin and the log are
    // checked once the image is taken, before any port is opened.
    window.start();
    const QLabel *shown = window.findChild<QLabel *>(QStringLiteral("message"));
    QVERIFY2(waitUntil(
                 [&] {
                     return shown->isVisible() &&
                            QRegularExpression(message).match(shown->text()).hasMatch();
                 },
                 kLongRunMs),
             qPrintable(shown->text()));
    QVERIFY(!window.isRunning());
    QTest::qWait(kWatchPolls * PortWatcher::kPollMs);
    QVERIFY(window.tiles().isEmpty());
    QCOMPARE(board->frameCount(), 0);
    if (what != QStringLiteral("log"))
        QVERIFY(!QFile::exists(bench.log));
}

// 64 adapters at a station whose window fills a 1366x768 screen: the tiles
// reflow into as many columns as fit, none cut off on the right (there is no
// horizontal scrolling) or squeezed below what its contents need, the last
// one reached by scrolling, and what tells each adapter apart shown whole.
// The lines never answer: the tiles stay, finding.
void TestStation::manyTilesOnASmallScreen()
{
    Bench bench;
    QVERIFY(bench.make(kImageSize));
    std::vector<std::unique_ptr<PtyLine>> lines;
    QStringList serials;
    for (int i = 0; i < kManyTiles; ++i) {
        auto line = std::make_unique<PtyLine>();
        QVERIFY2(line->open(), qPrintable(line->errorString()));
        // An FTDI adapter's serial number has eight characters, an Arduino
        // board's twenty hex digits.
        serials << (i % 2 ? QStringLiteral("75833353035351%1").arg(i, 6, 16, QLatin1Char('0'))
                          : QStringLiteral("A10K%1").arg(i, 4, 36, QLatin1Char('0')))
                       .toUpper();
        QVERIFY(QFile::link(line->slavePath(), bench.link(serials.constLast())));
        lines.push_back(std::move(line));
    }
    StationWindow window;
    bench.setUp(window);
    window.setFindTimeoutS(0);
    window.resize(kSmallScreen);
    window.show();
    QCOMPARE(window.size(), kSmallScreen);
    QVERIFY(window.start());
    QVERIFY(waitUntil([&] { return window.tiles().size() == kManyTiles; }, kLongRunMs));

    const QScrollArea *scroll = window.findChild<QScrollArea *>();
    const QWidget *viewport = scroll->viewport();
    const DeviceTile *last = window.tiles().constLast();
    // Scrolled to the end, the last tile is wholly in view.
    QVERIFY(waitUntil([&] {
        scroll->verticalScrollBar()->setValue(scroll->verticalScrollBar()->maximum());
        return viewport->rect().contains(QRect(last->mapTo(viewport, QPoint()), last->size()));
    }));
    QVERIFY(scroll->verticalScrollBar()->maximum() > 0);

    std::set<int> columns;
    QStringList shown;
    for (const DeviceTile *tile : window.tiles()) {
        columns.insert(tile->x());
        QVERIFY2(tile->mapTo(viewport, QPoint(tile->width(), 0)).x() <= viewport->width(),
                 qPrintable(tile->port()));
        QCOMPARE(tile->size().expandedTo(tile->layout()->minimumSize()), tile->size());
        for (const DeviceTile *other : window.tiles())
            QVERIFY(other == tile || !other->geometry().intersects(tile->geometry()));
        for (const char *whole : {"name", "unique"}) {
            const QLabel *label = tile->findChild<QLabel *>(QLatin1String(whole));
            QVERIFY2(label->fontMetrics().horizontalAdvance(label->text()) <=
                         label->contentsRect().width(),
                     qPrintable(label->text()));
        }
        shown << text(tile, "unique");
    }
    // As many columns as the width holds: one more would not fit.
    QVERIFY2(columns.size() > 1, qPrintable(QString::number(columns.size())));
    QVERIFY(*columns.rbegin() + 2 * (DeviceTile::kWidth + TileGrid::kSpacing) > viewport->width());
    shown.sort();
    serials.sort();
    QCOMPARE(shown, serials);
    window.stop();
}

QTEST_MAIN(TestStation)
#include "tst_station.moc"
