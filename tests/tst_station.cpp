// The station window as the line uses it: the real window on the offscreen
// platform, simulated devices on real pseudo-terminals that appear and
// disappear as symbolic links in a temporary folder (as /dev/serial/by-id
// entries do), the firmware and the results log real files. Judged by the
// tiles, the totals, the log and what each device received.
#include "boardhistory.h"
#include "browser.h"
#include "devicesim.h"
#include "devicetile.h"
#include "eventwait.h"
#include "firmwareimage.h"
#include "httpaddress.h"
#include "lineview.h"
#include "messages.h"
#include "portwatcher.h"
#include "ptyline.h"
#include "showntooltip.h"
#include "stationfixture.h"
#include "stationwindow.h"
#include "tilegrid.h"
#include "webface.h"

#include <QApplication>
#include <QCryptographicHash>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QGroupBox>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QLabel>
#include <QLayout>
#include <QListWidget>
#include <QMessageBox>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QProcess>
#include <QProcessEnvironment>
#include <QProgressBar>
#include <QPushButton>
#include <QRadioButton>
#include <QRegularExpression>
#include <QScrollArea>
#include <QScrollBar>
#include <QStandardPaths>
#include <QTableWidget>
#include <QTemporaryDir>
#include <QTest>
#include <QTextDocument>

#include <algorithm>
#include <csignal>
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
constexpr int kSignalledBoards = 8;
constexpr int kPassingBoards = 3;
constexpr int kPacedReplyMs = 10;     // a board this slow is still updating when the signal comes
constexpr int kSignalledPackets = 10; // each board has taken this many when the signal comes

// The lock file Qt's serial port keeps beside an open /dev port.
QString lockFileOf(const QString &devicePath)
{
    return QStringLiteral("/var/lock/LCK..") + devicePath.mid(QStringLiteral("/dev/").size())
                                                   .replace(QLatin1Char('/'), QLatin1Char('_'));
}

QString text(const DeviceTile *tile, const char *label)
{
    return tile->findChild<QLabel *>(QLatin1String(label))->text();
}

// The window shows one board, updated.
bool onlyTileUpdated(const StationWindow &window)
{
    return window.tiles().size() == 1 && window.tiles().at(0)->state() == LineView::State::updated;
}

QString sha256Hex(const QByteArray &bytes)
{
    return QString::fromLatin1(QCryptographicHash::hash(bytes, QCryptographicHash::Sha256).toHex());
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
    void tileGoesToTheNextBoard();
    void nothingChosen();
    void stopCutsShort();
    void refused_data();
    void refused();
    void pinAccepted_data();
    void pinAccepted();
    void answeredAgainUntilReady();
    void manyTilesOnASmallScreen();
    void signalStopsAndQuits_data();
    void signalStopsAndQuits();
    void answersWithoutDisplay_data();
    void answersWithoutDisplay();
    void everyFaceSaysTheSame();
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

    QVERIFY(window.findChild<QLabel *>(QStringLiteral("totals"))
                ->text()
                .contains(QStringLiteral("; boards per hour -, first-pass yield -")));
    QVERIFY(QFile::link(a->slavePath(), bench.link(QStringLiteral("SNA001"))));
    QVERIFY(QFile::link(b->slavePath(), bench.link(QStringLiteral("SNB002"))));
    QVERIFY(waitUntil([&] { return window.tiles().size() == 2; }, kLongRunMs));
    QVERIFY(waitUntil(
        [&] {
            return std::all_of(window.tiles().begin(), window.tiles().end(), [](DeviceTile *t) {
                return t->state() == LineView::State::updated;
            });
        },
        kLongRunMs));
    // Shown once the refresh has come round.
    QVERIFY(waitUntil([&] {
        return text(window.tiles().at(0), "state") == LineView::stateWord(LineView::State::updated);
    }));
    const QByteArray image = paddedImage(bench.content);
    const QString sha =
        QString::fromLatin1(QCryptographicHash::hash(image, QCryptographicHash::Sha256).toHex());
    QStringList uniques;
    for (DeviceTile *tile : window.tiles()) {
        // Two boards share the window: large tiles, not a corner of it.
        QVERIFY2(tile->width() > 2 * DeviceTile::kWidth && tile->height() > 2 * DeviceTile::kHeight,
                 qPrintable(QStringLiteral("%1x%2").arg(tile->width()).arg(tile->height())));
        QCOMPARE(tile->findChild<QProgressBar *>()->value(), 100);
        QVERIFY2(
            shownToolTip(tile->toolTip()).contains(QStringLiteral("version 1.0 before the update")),
            qPrintable(tile->toolTip()));
        // The socket as the engineer named it, the tty it leads to beside it.
        QCOMPARE(text(tile, "name"), QFileInfo(tile->port()).fileName());
        QVERIFY(text(tile, "node").startsWith(QStringLiteral("pts/")));
        QCOMPARE(text(tile, "version"), QStringLiteral("v1.0"));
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
    // Boards per hour: the station's, said from the second result on.
    const QString totals = window.findChild<QLabel *>(QStringLiteral("totals"))->text();
    QVERIFY2(totals.contains(QRegularExpression(
                 QStringLiteral("\\Aupdated 2, failed 0, stopped 0; boards per hour [1-9]\\d*, "
                                "first-pass yield 100\\.0 %    "))),
             qPrintable(totals));

    // Unplugged: the tile says so; plugged back in, the board is updated afresh
    // on the same tile.
    QVERIFY(QFile::remove(bench.link(QStringLiteral("SNA001"))));
    DeviceTile *tileA = nullptr;
    for (DeviceTile *tile : window.tiles()) {
        if (text(tile, "unique") == QStringLiteral("SNA001"))
            tileA = tile;
    }
    QVERIFY(tileA);
    QVERIFY(waitUntil(
        [&] { return text(tileA, "state") == LineView::stateWord(LineView::State::unplugged); }));
    QVERIFY(QFile::link(a->slavePath(), bench.link(QStringLiteral("SNA001"))));
    QVERIFY(waitUntil(
        [&] { return startRequests(*a) == 2 && tileA->state() == LineView::State::updated; },
        kLongRunMs));
    QCOMPARE(window.tiles().size(), 2);
    QCOMPARE(logRecords(bench.log).size(), 3);

    // Clicked, the tile shows the board's runs and the last run's steps.
    QTest::mouseClick(tileA, Qt::LeftButton);
    const auto *history = window.findChild<BoardHistory *>();
    QVERIFY(history);
    const auto *runs = history->findChild<QTableWidget *>(QStringLiteral("runs"));
    QCOMPARE(runs->rowCount(), 2);
    for (int row = 0; row < runs->rowCount(); ++row) {
        QCOMPARE(runs->item(row, 1)->text(), QStringLiteral("updated"));
        const QString line = runs->item(row, 2)->text();
        QVERIFY2(line.startsWith(bench.link(QStringLiteral("SNA001")) +
                                 QStringLiteral(": updated, image of ")),
                 qPrintable(line));
        QCOMPARE(runs->item(row, 3)->text(), QStringLiteral("00000100"));
        QCOMPARE(runs->item(row, 4)->text(), sha);
        QVERIFY(!runs->item(row, 0)->text().isEmpty());
    }
    const auto *steps = history->findChild<QListWidget *>(QStringLiteral("events"));
    QStringList events;
    for (int i = 0; i < steps->count(); ++i)
        events << steps->item(i)->text();
    QVERIFY2(events.size() >= 4, qPrintable(events.join(QLatin1Char('\n'))));
    QVERIFY(events.constFirst().endsWith(QStringLiteral("looking for the device")));
    QVERIFY(events.at(1).endsWith(QStringLiteral("device version 00000100, sending the file")));
    QVERIFY(events.at(2).contains(QRegularExpression(QStringLiteral("  [1-9]0 %, \\d+ B/s"))));
    QVERIFY(events.constLast().contains(QStringLiteral("  updated")));
    window.stop();
    QVERIFY(waitUntil([&] { return !window.isRunning(); }));
}

// A shift of boards with a by-id name each: the place of a board whose path
// went goes to the next board, so the tiles are as many as were ever plugged
// in at once, however many pass.
void TestStation::tileGoesToTheNextBoard()
{
    Bench bench;
    QVERIFY(bench.make(kImageSize));
    std::vector<std::unique_ptr<DeviceSim>> boards;
    StationWindow window;
    bench.setUp(window);
    window.show();
    QVERIFY(window.start());
    for (int i = 0; i < kPassingBoards; ++i) {
        boards.push_back(openDevice());
        QVERIFY(boards.back());
        const QString link = bench.link(QStringLiteral("SN%1").arg(i));
        QVERIFY(QFile::link(boards.back()->slavePath(), link));
        QVERIFY(waitUntil(
            [&] {
                return window.tiles().size() == 1 && window.tiles().at(0)->port() == link &&
                       window.tiles().at(0)->state() == LineView::State::updated;
            },
            kLongRunMs));
        QCOMPARE(text(window.tiles().at(0), "unique"), QStringLiteral("SN%1").arg(i));
        QVERIFY(QFile::remove(link));
        QVERIFY(
            waitUntil([&] { return window.tiles().at(0)->state() == LineView::State::unplugged; }));
    }
    QCOMPARE(logRecords(bench.log).size(), kPassingBoards);
    QCOMPARE(window.currentStation()->totals().updated, kPassingBoards);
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
    // While it runs, the set-up is one line: the file, its fingerprint, what
    // is watched and the log.
    const auto *setUp = window.findChild<QGroupBox *>();
    const auto *summary = window.findChild<QLabel *>(QStringLiteral("runSummary"));
    QVERIFY(waitUntil([&] { return summary->text().contains(QStringLiteral("SHA-256 ")); }));
    QVERIFY(!setUp->isVisible());
    QVERIFY(summary->isVisible());
    // Nothing of the set-up can change under a run, nor start a second one.
    const QStringList fields{QStringLiteral("file"), QStringLiteral("log"),
                             QStringLiteral("chooseFile"), QStringLiteral("start")};
    const auto editable = [&] {
        QStringList open;
        for (const QString &name : fields) {
            if (window.findChild<QWidget *>(name)->isEnabled())
                open << name;
        }
        return open;
    };
    QCOMPARE(editable(), QStringList());
    for (const QString &part :
         {QStringLiteral("fw.vyf"), QStringLiteral("watching ") + bench.pattern(),
          QStringLiteral("log ") + bench.log})
        QVERIFY2(summary->text().contains(part), qPrintable(summary->text()));
    QVERIFY(QFile::link(board->slavePath(), bench.link(QStringLiteral("SN1"))));
    QVERIFY(waitUntil([&] { return packets > kCaughtPackets; }, kLongRunMs));
    QCOMPARE(window.tiles().size(), 1);
    QCOMPARE(window.tiles().at(0)->state(), LineView::State::updating);

    // Stop asks first, No by default; No leaves the board updating.
    auto *stopButton = window.findChild<QPushButton *>(QStringLiteral("stop"));
    const auto confirm = [&]() -> QMessageBox * {
        for (QMessageBox *box : window.findChildren<QMessageBox *>(QStringLiteral("confirmStop")))
            if (box->isVisible())
                return box;
        return nullptr;
    };
    stopButton->click();
    QVERIFY(waitUntil([&] { return confirm() != nullptr; }));
    QCOMPARE(confirm()->text(), QStringLiteral("Stop 1 board mid-update?"));
    QCOMPARE(confirm()->defaultButton(), confirm()->button(QMessageBox::No));
    confirm()->defaultButton()->click();
    QVERIFY(waitUntil([&] { return confirm() == nullptr; }));
    const int before = packets;
    QVERIFY(waitUntil([&] { return packets > before + kCaughtPackets; }, kLongRunMs));
    QVERIFY(window.isRunning());
    QCOMPARE(window.tiles().at(0)->state(), LineView::State::updating);
    stopButton->click();
    QVERIFY(waitUntil([&] { return confirm() != nullptr; }));
    confirm()->button(QMessageBox::Yes)->click();
    QVERIFY(waitUntil([&] { return !window.isRunning(); }));
    // The tiles keep their room: the set-up stays folded until asked for.
    QVERIFY(!setUp->isVisible());
    QVERIFY(summary->isVisible());
    auto *setUpButton = window.findChild<QPushButton *>(QStringLiteral("setUp"));
    QVERIFY(setUpButton->isVisible());
    QVERIFY(!stopButton->isVisible());
    QCOMPARE(window.tiles().at(0)->state(), LineView::State::stopped);
    QVERIFY(waitUntil([&] {
        return text(window.tiles().at(0), "state") == LineView::stateWord(LineView::State::stopped);
    }));
    QVERIFY(
        text(window.tiles().at(0), "message").contains(QStringLiteral(": interrupted at offset")));
    const QString message = window.findChild<QLabel *>(QStringLiteral("message"))->text();
    QVERIFY2(message.contains(QStringLiteral("1 update")), qPrintable(message));
    setUpButton->click();
    QVERIFY(setUp->isVisible());
    QVERIFY(!summary->isVisible());
    QCOMPARE(editable(), fields);
    const QList<QJsonObject> logged = logRecords(bench.log);
    QCOMPARE(logged.size(), 1);
    QCOMPARE(logged.at(0).value(QStringLiteral("result")).toString(), QStringLiteral("stopped"));
    const QString totals = window.findChild<QLabel *>(QStringLiteral("totals"))->text();
    QVERIFY2(totals.startsWith(QStringLiteral("updated 0, failed 0, stopped 1; ")),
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
    // A name is shown as it is spelled, never taken for markup.
    QTest::newRow("file named in markup")
        << QStringLiteral("markup file")
        << QStringLiteral("\\ACannot use .*no-such-<b>fw</b>\\.vyf: no such file");
    QTest::newRow("empty file") << QStringLiteral("empty file")
                                << QStringLiteral("\\ACannot use .*: the file is empty");
    QTest::newRow("another image pinned")
        << QStringLiteral("pin")
        << QStringLiteral(
               "\\ACannot use .*: the pinned SHA-256 a{64} is neither the file's, [0-9a-f]{64} "
               "\\(what sha256sum prints\\), nor that of its image padded with 0xFF to whole "
               "packets, [0-9a-f]{64}\\.");
    QTest::newRow("pin not hex")
        << QStringLiteral("bad pin")
        << QStringLiteral("\\AThe pinned SHA-256 wants 64 hex digits, as sha256sum prints them, "
                          "not 'xyz'");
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
    if (what == QStringLiteral("markup file"))
        window.setFile(bench.dir.filePath(QStringLiteral("no-such-<b>fw</b>.vyf")));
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
    for (const QLabel *label : window.findChildren<QLabel *>()) {
        if (Qt::mightBeRichText(label->text()))
            QVERIFY2(label->textFormat() == Qt::PlainText,
                     qPrintable(label->objectName() + QStringLiteral(" shows markup: ") +
                                label->text()));
    }
    // The message's tooltip is the whole message, as it is spelled.
    QCOMPARE(shownToolTip(shown->toolTip()), shown->text());
    QTest::qWait(kWatchPolls * PortWatcher::kPollMs);
    QVERIFY(window.tiles().isEmpty());
    QCOMPARE(board->frameCount(), 0);
    if (what != QStringLiteral("log"))
        QVERIFY(!QFile::exists(bench.log));
}

void TestStation::pinAccepted_data()
{
    QTest::addColumn<QString>(
        "pin");                      // %1: the file's SHA-256, %2: the padded image's, %3: the file
    QTest::addColumn<bool>("upper"); // typed in upper case
    QTest::newRow("the file's, as sha256sum prints it") << QStringLiteral("%1") << false;
    QTest::newRow("a line of sha256sum pasted") << QStringLiteral("  %1  %3\n") << false;
    QTest::newRow("upper case") << QStringLiteral("%1") << true;
    QTest::newRow("the padded image's") << QStringLiteral("%2") << false;
}

// The pin takes what the command line takes: the file's SHA-256 as
// sha256sum prints it (a pasted line too) or the padded image's. The
// folded set-up then shows the file's, what the operator compares.
void TestStation::pinAccepted()
{
    QFETCH(QString, pin);
    QFETCH(bool, upper);
    Bench bench;
    QVERIFY(bench.make(kImageSize));
    const QString fileSha = sha256Hex(bench.content);
    const QString paddedSha = sha256Hex(paddedImage(bench.content));
    QVERIFY(fileSha != paddedSha); // not whole packets: the two differ
    const auto board = openDevice();
    QVERIFY(board);
    StationWindow window;
    bench.setUp(window);
    pin.replace(QStringLiteral("%1"), fileSha)
        .replace(QStringLiteral("%2"), paddedSha)
        .replace(QStringLiteral("%3"), bench.file);
    window.setExpectedSha256(upper ? pin.toUpper() : pin);
    window.show();
    QVERIFY(window.start());
    const auto *summary = window.findChild<QLabel *>(QStringLiteral("runSummary"));
    QVERIFY(waitUntil([&] { return window.isRunning(); }, kLongRunMs));
    QVERIFY2(summary->text().contains(QStringLiteral("SHA-256 ") + fileSha.left(16)),
             qPrintable(summary->text()));
    QVERIFY(shownToolTip(summary->toolTip()).contains(fileSha));
    QVERIFY(shownToolTip(summary->toolTip()).contains(paddedSha));

    QVERIFY(QFile::link(board->slavePath(), bench.link(QStringLiteral("SN1"))));
    QVERIFY(waitUntil([&] { return onlyTileUpdated(window); }, kLongRunMs));
    const QList<QJsonObject> logged = logRecords(bench.log);
    QCOMPARE(logged.size(), 1);
    QCOMPARE(logged.at(0).value(QStringLiteral("fileSha256")).toString(), fileSha);
    window.stop();
    QVERIFY(waitUntil([&] { return !window.isRunning(); }));
}

// A board that answers again soon after its update (the same board
// restarting, or another placed too soon) is left alone, and its tile says
// so until the port has been quiet for the settle time: then Ready. The
// window has no settle time of its own, so the board is away for a few
// unanswered probes only, well within the station's default.
void TestStation::answeredAgainUntilReady()
{
    Bench bench;
    QVERIFY(bench.make(kImageSize));
    const auto board = openDevice();
    QVERIFY(board);
    ProbeCount count(*board);
    StationWindow window;
    bench.setUp(window);
    window.show();
    QVERIFY(window.start());
    QVERIFY(QFile::link(board->slavePath(), bench.link(QStringLiteral("SN1"))));
    QVERIFY(waitUntil([&] { return onlyTileUpdated(window); }, kLongRunMs));
    DeviceTile *tile = window.tiles().at(0);
    // Still there, answering: nothing new.
    QVERIFY(count.more(kWatchPolls));
    QCOMPARE(tile->state(), LineView::State::updated);

    board->setAutoReply(false);
    QVERIFY(count.more(DeviceRun::kSilentProbes));
    board->setAutoReply(true);
    QVERIFY(waitUntil(
        [&] { return text(tile, "state") == LineView::stateWord(LineView::State::leftAlone); }));
    QCOMPARE(tile->state(), LineView::State::leftAlone);
    QVERIFY2(shownToolTip(tile->toolTip()).contains(QStringLiteral("NOT updated")),
             qPrintable(tile->toolTip()));
    // It stays so while the board answers.
    QVERIFY(count.more(kWatchPolls));
    QCOMPARE(tile->state(), LineView::State::leftAlone);
    QCOMPARE(startRequests(*board), 1);
    const QList<QJsonObject> logged = logRecords(bench.log);
    QCOMPARE(logged.size(), 2);
    QCOMPARE(logged.at(1).value(QStringLiteral("result")).toString(), QStringLiteral("left-alone"));

    // Taken away: once the port has been quiet for the settle time, the
    // socket is empty and says what became of its last board.
    board->setAutoReply(false);
    QVERIFY(waitUntil(
        [&] { return text(tile, "state") == LineView::stateWord(LineView::State::empty); }));
    QVERIFY2(text(tile, "message")
                 .startsWith(QStringLiteral("empty, ready for the next board; last: updated ")),
             qPrintable(text(tile, "message")));
    QCOMPARE(startRequests(*board), 1);
    window.stop();
    QVERIFY(waitUntil([&] { return !window.isRunning(); }));
}

// 64 adapters at a station whose window fills a 1366x768 screen: every
// tile in view at once, none cut off or overlapping another, each large
// enough for what it shows, and what tells each adapter apart shown whole.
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
    QVERIFY(waitUntil([&] {
        return std::all_of(window.tiles().begin(), window.tiles().end(), [&](DeviceTile *t) {
            return t->isVisible() &&
                   viewport->rect().contains(QRect(t->mapTo(viewport, QPoint()), t->size()));
        });
    }));
    QCOMPARE(scroll->verticalScrollBar()->maximum(), 0);

    QStringList shown;
    for (const DeviceTile *tile : window.tiles()) {
        QCOMPARE(tile->size().expandedTo(tile->layout()->minimumSize()), tile->size());
        for (const DeviceTile *other : window.tiles())
            QVERIFY(other == tile || !other->geometry().intersects(tile->geometry()));
        for (const char *whole : {"name", "unique", "state", "elapsed"}) {
            const QLabel *label = tile->findChild<QLabel *>(QLatin1String(whole));
            QVERIFY2(label->fontMetrics().horizontalAdvance(label->text()) <=
                         label->contentsRect().width(),
                     qPrintable(label->text()));
            QVERIFY(tile->rect().contains(QRect(label->mapTo(tile, QPoint()), label->size())));
        }
        QVERIFY(!text(tile, "name").isEmpty());
        shown << text(tile, "unique");
    }
    shown.sort();
    serials.sort();
    QCOMPARE(shown, serials);
    window.stop();
}

// Nothing is probed that the operator did not choose: no port is ticked,
// Start says what to choose, and watching, the list shows no tick at all.
void TestStation::nothingChosen()
{
    Bench bench;
    QVERIFY(bench.make(kImageSize));
    StationWindow window;
    window.setFile(bench.file);
    window.setLogFile(bench.log);
    // A port the system does not list, ticked and then unticked by the
    // operator: the list is never empty.
    window.setPorts({bench.link(QStringLiteral("SN1"))});
    auto *ports = window.findChild<QListWidget *>(QStringLiteral("ports"));
    ports->item(ports->count() - 1)->setCheckState(Qt::Unchecked);
    window.show();
    for (int i = 0; i < ports->count(); ++i)
        QCOMPARE(ports->item(i)->checkState(), Qt::Unchecked);
    QVERIFY(!window.start());
    const QLabel *shown = window.findChild<QLabel *>(QStringLiteral("message"));
    QCOMPARE(shown->text(), QStringLiteral("Tick the ports to update, or watch a pattern. Nothing "
                                           "was started."));
    QVERIFY(!window.isRunning());

    window.findChild<QRadioButton *>()->setChecked(true); // Watch
    QVERIFY(!ports->isEnabled());
    for (int i = 0; i < ports->count(); ++i)
        QVERIFY(!ports->item(i)->data(Qt::CheckStateRole).isValid());
}

void TestStation::signalStopsAndQuits_data()
{
    QTest::addColumn<int>("signal");
    QTest::newRow("SIGTERM: a kill, systemctl stop") << SIGTERM;
    QTest::newRow("SIGINT: Ctrl-C in its terminal") << SIGINT;
    QTest::newRow("SIGHUP: a logout") << SIGHUP;
}

// The window program signalled while boards are updating: every run ends
// stopped with its record in the log, every port is closed with its lock
// file gone, and the program ends with status 0, asking nothing.
void TestStation::signalStopsAndQuits()
{
    QFETCH(int, signal);
    Bench bench;
    QVERIFY(bench.make(kLargeImageSize));
    DeviceFaults paced;
    paced.delayEvery = 1;
    paced.delayMs = kPacedReplyMs;
    std::vector<std::unique_ptr<DeviceSim>> boards;
    std::vector<int> packets(kSignalledBoards, 0);
    QStringList arguments{QStringLiteral("--start"), QStringLiteral("--log"), bench.log};
    for (int i = 0; i < kSignalledBoards; ++i) {
        auto board = openDevice(paced);
        QVERIFY(board);
        board->setRecording(false);
        connect(board.get(), &DeviceSim::hostFrameReceived, this,
                [&packets, i](const HostFrame &f) {
                    packets[size_t(i)] += f.type() == typeByte(MessageType::dataPacket);
                });
        arguments << QStringLiteral("-p") << board->slavePath();
        boards.push_back(std::move(board));
    }
    arguments << bench.file;

    QProcess station;
    station.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    // Its settings go under the program's own organisation name.
    const QString config = bench.dir.filePath(QStringLiteral("config"));
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    environment.insert(QStringLiteral("XDG_CONFIG_HOME"), config);
    station.setProcessEnvironment(environment);
    station.start(QStringLiteral(VORBY_STATION), arguments);
    QVERIFY2(station.waitForStarted(kEventWaitMs), qPrintable(station.errorString()));
    QVERIFY(waitUntil(
        [&] {
            return std::all_of(packets.begin(), packets.end(),
                               [](int n) { return n > kSignalledPackets; });
        },
        kLongRunMs));
    for (const auto &board : boards)
        QVERIFY2(QFile::exists(lockFileOf(board->slavePath())), qPrintable(board->slavePath()));

    ::kill(pid_t(station.processId()), signal);
    QVERIFY(waitUntil([&] { return station.state() == QProcess::NotRunning; }, kLongRunMs));
    QCOMPARE(station.exitStatus(), QProcess::NormalExit);
    QCOMPARE(station.exitCode(), 0);
    QVERIFY(QFile::exists(config + QStringLiteral("/vorbyupdate/vorbyupdate-station.conf")));
    const QList<QJsonObject> logged = logRecords(bench.log);
    QCOMPARE(logged.size(), kSignalledBoards);
    QStringList ports;
    for (const QJsonObject &record : logged) {
        QCOMPARE(record.value(QStringLiteral("result")).toString(), QStringLiteral("stopped"));
        ports << record.value(QStringLiteral("port")).toString();
    }
    for (const auto &board : boards) {
        QVERIFY2(ports.contains(board->slavePath()), qPrintable(board->slavePath()));
        QVERIFY2(!QFile::exists(lockFileOf(board->slavePath())), qPrintable(board->slavePath()));
    }
}

void TestStation::answersWithoutDisplay_data()
{
    QTest::addColumn<QString>("option");
    QTest::addColumn<QString>("answer"); // the start of what it prints
    QTest::newRow("--help") << QStringLiteral("--help")
                            << QStringLiteral("Usage: %1 [options] FILE").arg(VORBY_STATION);
    QTest::newRow("--version") << QStringLiteral("--version")
                               << QStringLiteral("vorbyupdate-station " VORBY_VERSION);
}

// --help and --version need no screen: answered on a machine without one
// (an installed package over ssh), not aborted for want of a display.
void TestStation::answersWithoutDisplay()
{
    QFETCH(QString, option);
    QFETCH(QString, answer);
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    for (const char *name : {"QT_QPA_PLATFORM", "DISPLAY", "WAYLAND_DISPLAY"})
        env.remove(QLatin1String(name));
    QProcess station;
    station.setProcessEnvironment(env);
    station.start(QStringLiteral(VORBY_STATION), {option});
    QVERIFY2(station.waitForStarted(kEventWaitMs), qPrintable(station.errorString()));
    QVERIFY(station.waitForFinished(kLongRunMs));
    QCOMPARE(station.exitStatus(), QProcess::NormalExit);
    QCOMPARE(station.exitCode(), 0);
    const QString out = QString::fromLocal8Bit(station.readAllStandardOutput());
    QVERIFY2(out.startsWith(answer), qPrintable(out));
}

// One station, driven by the window, also served by the web face: at the
// end of its batch the window's tiles and totals, /api/status, the page as
// a browser rendered it and the command line's totals line say the same
// words and the same figures, socket by socket.
void TestStation::everyFaceSaysTheSame()
{
    if (kChromium.isEmpty())
        QSKIP("chromium is not installed (scripts/setup test installs it)");
    Bench bench;
    QVERIFY(bench.make(kImageSize));
    DeviceFaults cancelling;
    cancelling.cancelAt = 4096;
    std::vector<std::unique_ptr<DeviceSim>> boards;
    QStringList ports;
    for (const DeviceFaults &faults : {DeviceFaults(), cancelling, DeviceFaults()}) {
        boards.push_back(openDevice(faults));
        QVERIFY(boards.back());
        ports << boards.back()->slavePath();
    }
    StationWindow window;
    window.setFile(bench.file);
    window.setLogFile(bench.log);
    window.setPorts(ports);
    WebFace web;
    QVERIFY2(web.listen(HttpAddress()), qPrintable(web.errorString()));
    connect(&window, &StationWindow::started, &web, &WebFace::show);
    window.show();
    QVERIFY(window.start());
    QVERIFY(waitUntil([&] { return window.currentStation() && !window.isRunning(); }, kLongRunMs));
    // The batch ended by itself.
    QCOMPARE(window.findChild<QLabel *>(QStringLiteral("message"))->text(),
             QStringLiteral("Done."));
    QVERIFY(waitUntil([&] {
        return std::all_of(window.tiles().begin(), window.tiles().end(), [](DeviceTile *t) {
            return text(t, "state") != LineView::stateWord(LineView::State::waiting);
        });
    }));

    QNetworkAccessManager network;
    QNetworkReply *reply =
        network.get(QNetworkRequest(QUrl(web.url() + QStringLiteral("api/status"))));
    QVERIFY(waitUntil([reply] { return reply->isFinished(); }));
    const QJsonObject status = QJsonDocument::fromJson(reply->readAll()).object();
    reply->deleteLater();
    QString error;
    const QString dom = QString::fromUtf8(renderedDom(web.url(), &error));
    QVERIFY2(error.isEmpty(), qPrintable(error));

    // The figures: two boards of three updated at the first attempt.
    const QJsonObject figures = status.value(QStringLiteral("figures")).toObject();
    const QString perHour = figures.value(QStringLiteral("boardsPerHour")).toString();
    const QString yield = figures.value(QStringLiteral("firstPassYield")).toString();
    QCOMPARE(yield, QStringLiteral("66.7 %"));
    QVERIFY2(perHour.toInt() > 0, qPrintable(perHour));
    const QString totals = window.findChild<QLabel *>(QStringLiteral("totals"))->text();
    const QString line = LineView::totalsLine(window.currentStation()->totals());
    QCOMPARE(line, QStringLiteral("updated 2, failed 1, stopped 0; boards per hour %1, first-pass "
                                  "yield %2")
                       .arg(perHour, yield));
    QVERIFY2(totals.startsWith(line + QStringLiteral("    ")), qPrintable(totals));
    for (const auto &[key, value] :
         {std::pair{"boardsPerHour", perHour}, {"firstPassYield", yield}}) {
        const QRegularExpression total(
            QStringLiteral("data-total=\"%1\"><b>[^<]*</b><span class=\"value\">([^<]*)</span>")
                .arg(QLatin1String(key)));
        QCOMPARE(total.match(dom).captured(1), value);
    }

    // Socket by socket: the name, the state's word and the words.
    const QJsonArray rows = status.value(QStringLiteral("boards")).toArray();
    QCOMPARE(rows.size(), ports.size());
    static const QRegularExpression tile(QStringLiteral(
        "<div class=\"tile\" data-port=\"([^\"]*)\".*?<span class=\"name\">([^<]*)</span>.*?"
        "<span class=\"state\">([^<]*)</span>.*?<div class=\"words\">([^<]*)</div>"));
    QList<QStringList> rendered;
    for (const auto &m : tile.globalMatch(dom))
        rendered << QStringList{m.captured(1), m.captured(2), m.captured(3), m.captured(4)};
    QCOMPARE(rendered.size(), ports.size());
    QStringList states;
    for (int i = 0; i < rows.size(); ++i) {
        const QJsonObject row = rows.at(i).toObject();
        const QStringList fromJson{row.value(QStringLiteral("port")).toString(),
                                   row.value(QStringLiteral("name")).toString(),
                                   row.value(QStringLiteral("stateText")).toString(),
                                   row.value(QStringLiteral("words")).toString()};
        QCOMPARE(rendered.at(i), fromJson);
        const DeviceTile *t = window.tiles().at(i);
        QCOMPARE(t->port(), fromJson.at(0));
        QCOMPARE(shownToolTip(t->toolTip()).section(QLatin1Char('\n'), 0, 0), fromJson.at(1));
        QCOMPARE(text(t, "state"), fromJson.at(2));
        QCOMPARE(text(t, "message"), fromJson.at(3));
        states << row.value(QStringLiteral("state")).toString();
    }
    QCOMPARE(states, (QStringList{QStringLiteral("updated"), QStringLiteral("failed"),
                                  QStringLiteral("updated")}));
    QVERIFY2(rows.at(1)
                 .toObject()
                 .value(QStringLiteral("words"))
                 .toString()
                 .contains(QStringLiteral(": device cancelled the update at offset ")),
             qPrintable(rows.at(1).toObject().value(QStringLiteral("words")).toString()));
}

QTEST_MAIN(TestStation)
#include "tst_station.moc"
