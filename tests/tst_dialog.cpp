// The dialog over the engine: one whole update on screen, frame by frame,
// and what the status line and the buttons show for each outcome and
// warning the engine reports. The engine's own behaviour is tested without
// a window (tst_update, tst_streaming, tst_integrity).
#include "elidedlabel.h"
#include "eventwait.h"
#include "otherprogram.h"
#include "updatefixture.h"

#include <QDir>
#include <QFile>
#include <QTest>

using namespace vorby;

class TestDialog : public QObject
{
    Q_OBJECT

private slots:
    void referenceRun();
    void outcomeShown_data();
    void outcomeShown();
    void cancelledPicker();
    void lineDropsAfterUpdate();
    void portHeldDuringRun();
};

namespace {

const QByteArray kImage8 = UpdateFixture::bytes({0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77, 0x88});
constexpr int kFileSize = 2048; // two blocks: a request in the second reads the file again
const QString kUpdated = QStringLiteral("Firmware is updated");
const QString kTimeOut = QStringLiteral("device time out, re-start this program");
const QString kPortToken = QStringLiteral("%port"); // in an expected text: the device's port
const QString kPidToken = QStringLiteral("%pid");   // ...the process that holds the port

} // namespace

// One whole update of an 8-byte image, every frame and every text checked:
// the run all the others are variations of.
void TestDialog::referenceRun()
{
    UpdateFixture f;
    DeviceFaults faults;
    faults.deafProbes = 1; // the first probe goes unanswered
    f.device.setFaults(faults);
    const QString path =
        f.writeFile(QStringLiteral("fw.vyf"),
                    UpdateFixture::bytes({0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77, 0x88}));

    f.chooseFile(path);
    QCOMPARE(f.status(), f.statusLine(path));
    QVERIFY(!f.fileEnabled());
    QCOMPARE(f.state(), int(Updater::State::stateFind));

    QVERIFY(f.waitFrames(2));
    QTRY_COMPARE_WITH_TIMEOUT(
        f.status(), QStringLiteral("device found, please click Download button"), kEventWaitMs);
    QVERIFY(f.downloadEnabled());
    QCOMPARE(f.state(), int(Updater::State::stateReady));

    f.downloadButton->click();
    QCOMPARE(f.status(), QStringLiteral("Please wait, in progressing..."));
    QTRY_VERIFY_WITH_TIMEOUT(f.device.endReplied(), kEventWaitMs);
    QTRY_COMPARE_WITH_TIMEOUT(f.status(), QStringLiteral("Firmware is updated"), kEventWaitMs);
    QCOMPARE(f.state(), int(Updater::State::stateFind));
    QVERIFY(!f.downloadEnabled());
    QVERIFY(!f.fileEnabled());

    struct Step
    {
        QByteArray payload;
        int state;
        QString status;
        int progress;
    };
    const QString found = QStringLiteral("device found, please click Download button");
    const QString wait = QStringLiteral("Please wait, in progressing...");
    const QList<Step> expected = {
        {UpdateFixture::bytes({0x50, 0x00, 0, 0, 0, 0, 0, 0x97}), 0, f.statusLine(path), 0},
        {UpdateFixture::bytes({0x50, 0x00, 0, 0, 0, 0, 0, 0x97}), 0,
         QStringLiteral("finding device..."), 0},
        {UpdateFixture::bytes({0x50, 0x01, 0, 0, 0, 0, 0, 0x37}), 1,
         QStringLiteral("get Version Info"), 0},
        {UpdateFixture::bytes({0x50, 0x03, 0, 0, 0, 0, 0, 0x77}), 3, wait, 0},
        {UpdateFixture::bytes({0x50, 0x04, 0x11, 0x22, 0x33, 0x44, 0x00, 0xE6}), 4, wait, 0},
        {UpdateFixture::bytes({0x50, 0x04, 0x55, 0x66, 0x77, 0x88, 0x04, 0x35}), 4, wait, 50},
        {UpdateFixture::bytes({0x50, 0x05, 0, 0, 0, 0, 0, 0x96}), 5, wait, 100},
    };
    const QList<Snapshot> &shots = f.snapshots();
    QCOMPARE(shots.size(), expected.size());
    for (int i = 0; i < expected.size(); ++i) {
        const Snapshot &s = shots.at(i);
        QCOMPARE(s.frame.payload.toHex(' '), expected.at(i).payload.toHex(' '));
        QCOMPARE(s.frame.wire.toHex(' '),
                 (QByteArray("\x7E\xFF") + expected.at(i).payload).toHex(' '));
        QVERIFY(s.frame.crcOk);
        QCOMPARE(s.state, expected.at(i).state);
        QCOMPARE(s.status, expected.at(i).status);
        QCOMPARE(s.progress, expected.at(i).progress);
        QVERIFY(!s.fileEnabled);
    }
    QCOMPARE(f.device.image(),
             paddedImage(UpdateFixture::bytes({0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77, 0x88})));
    QCOMPARE(f.device.badFrames(), 0);

    // The timer stopped with the endReply: nothing more goes out.
    QTest::qWait(3 * kProbeIntervalMs);
    QCOMPARE(f.device.frameCount(), int(expected.size()));
}

// Each row: how the real engine is brought to an outcome or a warning (a
// scripted device, a real file), the exact status text, and whether Download
// and File are enabled after it (the two warnings after a bad offset follow
// a silence, which turned Download off already). Not here: noDevice (the dialog sets no find
// time-out), fileUnreadable (a read error of a regular file cannot be made on
// purpose) and fileUnopenable (the tests may run as root, who opens anything).
void TestDialog::outcomeShown_data()
{
    QTest::addColumn<QString>("how");
    QTest::addColumn<QString>("status");
    QTest::addColumn<bool>("download");
    QTest::addColumn<bool>("file");

    QTest::newRow("updated") << "updated" << kUpdated << false << false;
    QTest::newRow("cancelled") << "cancelled"
                               << "Device canncelled, please retry" << false << false;
    QTest::newRow("incomplete") << "incomplete"
                                << "update incomplete: device never asked for 2044 bytes" << false
                                << false;
    QTest::newRow("lineLost") << "lineLost"
                              << "lost %port: the line was hung up" << false << true;
    QTest::newRow("portError") << "portError"
                               << "cannot open %port: busy (held by another program: flock (pid "
                                  "%pid))"
                               << false << true;
    QTest::newRow("fileVacant") << "fileVacant"
                                << "File is Vacant" << true << false;
    QTest::newRow("fileNotRegular") << "fileNotRegular"
                                    << "cannot open file: not a regular file" << true << true;
    QTest::newRow("fileTooLarge") << "fileTooLarge"
                                  << "File is too large" << true << false;
    QTest::newRow("fileChanged") << "fileChanged"
                                 << "the file changed during the download" << false << true;
    QTest::newRow("warning versionTimeOut") << "versionTimeOut"
                                            << "Get device version failed" << false << false;
    QTest::newRow("warning timeOut") << "timeOut" << kTimeOut << false << false;
    QTest::newRow("warning badOffset") << "badOffset"
                                       << "device asked for a bad offset" << false << false;
    QTest::newRow("progressReset after badOffset")
        << "progressReset"
        << "Please wait, in progressing..." << false << false;
}

void TestDialog::outcomeShown()
{
    QFETCH(QString, how);
    QFETCH(QString, status);
    QFETCH(bool, download);
    QFETCH(bool, file);

    UpdateFixture f(false);
    status.replace(kPortToken, f.portName());
    QString path = f.writeFile(QStringLiteral("fw.vyf"), randomImage(kFileSize, 1));
    if (how == QLatin1String("fileVacant")) {
        path = f.writeFile(QStringLiteral("empty.vyf"), QByteArray());
    } else if (how == QLatin1String("fileNotRegular")) {
        path = f.dir.filePath(QStringLiteral("folder.vyf"));
        QVERIFY(QDir(f.dir.path()).mkdir(QStringLiteral("folder.vyf")));
    } else if (how == QLatin1String("fileTooLarge")) {
        // Sparse: one byte past the largest offset the wire can name.
        QFile large(f.dir.filePath(QStringLiteral("large.vyf")));
        QVERIFY(large.open(QIODevice::WriteOnly));
        QVERIFY(large.resize(qint64(std::numeric_limits<qint32>::max()) + 1));
        path = large.fileName();
    }

    // Another program locks the port before the dialog's run opens it.
    OtherProgram holder;
    if (how == QLatin1String("portError")) {
        QVERIFY(holder.lock(f.portName()));
        status.replace(kPidToken, QString::number(holder.pid()));
    }
    f.chooseFile(path);

    if (how == QLatin1String("versionTimeOut")) {
        QVERIFY(f.reach(int(Updater::State::stateVersion), kFileSize));
    } else if (how == QLatin1String("fileVacant") || how == QLatin1String("fileNotRegular") ||
               how == QLatin1String("fileTooLarge")) {
        QVERIFY(f.reach(int(Updater::State::stateReady), kFileSize));
        f.downloadButton->click();
    } else if (how == QLatin1String("badOffset") || how == QLatin1String("progressReset")) {
        // After the silence's warning, so that it cannot come after this one.
        QVERIFY(f.reach(int(Updater::State::stateStart), kFileSize));
        QTRY_COMPARE_WITH_TIMEOUT(f.status(), kTimeOut, kEventWaitMs);
        f.device.sendReply(MessageType::dataRequest, 0xFFFFFFFC); // -4
        if (how == QLatin1String("progressReset")) {
            QTRY_COMPARE_WITH_TIMEOUT(f.status(), QStringLiteral("device asked for a bad offset"),
                                      kEventWaitMs);
            // What the dialog showed when its answer reached the device: a
            // silence after it is a new warning.
            const int frames = f.device.frameCount();
            f.device.ask(0);
            QCOMPARE(f.nextFrame(frames).type(), quint8(MessageType::dataPacket));
            const Snapshot &shown = f.snapshots().constLast();
            QCOMPARE(shown.status, status);
            QCOMPARE(shown.downloadEnabled, download);
            QCOMPARE(shown.fileEnabled, file);
            return;
        }
    } else if (how == QLatin1String("updated")) {
        QVERIFY(f.reach(int(Updater::State::stateEnd), kFileSize));
        f.device.sendReply(MessageType::endReply);
    } else if (how != QLatin1String("portError")) {
        QVERIFY(f.reach(int(Updater::State::stateData), kFileSize));
        if (how == QLatin1String("cancelled")) {
            f.device.sendReply(MessageType::cancelReply);
        } else if (how == QLatin1String("incomplete")) {
            f.device.ask(kFileSize); // the end, with every group but the first never asked for
        } else if (how == QLatin1String("lineLost")) {
            f.device.closeLine();
        } else if (how == QLatin1String("fileChanged")) {
            f.writeFile(QStringLiteral("fw.vyf"), randomImage(kFileSize, 2));
            f.device.ask(kFileSize / 2);
        } else {
            QCOMPARE(how, QStringLiteral("timeOut"));
        }
    }

    QTRY_COMPARE_WITH_TIMEOUT(f.status(), status, kEventWaitMs);
    QCOMPARE(f.downloadEnabled(), download);
    QCOMPARE(f.fileEnabled(), file);
    // The text stays: nothing that comes after overwrites it.
    QTest::qWait(kQuietMs);
    QCOMPARE(f.status(), status);
}

void TestDialog::cancelledPicker()
{
    UpdateFixture f(false);
    f.chooseFile(QString());
    QCOMPARE(f.status(), f.statusLine(QStringLiteral("file not available")));
    QVERIFY(f.fileEnabled());
    QTest::qWait(kQuietMs);
    QCOMPARE(f.device.frameCount(), 0);

    // The next pick starts the run.
    const QString path = f.writeFile(QStringLiteral("fw.vyf"), kImage8);
    f.chooseFile(path);
    QCOMPARE(f.status(), f.statusLine(path));
    QCOMPARE(f.nextFrame(0).type(), quint8(MessageType::findRequest));
}

// Many devices restart when their update ends and drop off the bus: the
// success stays on the screen, and the port is closed quietly.
void TestDialog::lineDropsAfterUpdate()
{
    UpdateFixture f;
    connect(&f.device, &DeviceSim::endReplySent, &f,
            [&f] { QTimer::singleShot(50, &f.device, &DeviceSim::closeLine); });
    const QByteArray image = randomImage(4000, 5);
    f.chooseFile(f.writeFile(QStringLiteral("fw.vyf"), image));
    QVERIFY(f.downloadWhenReady());
    QTRY_VERIFY_WITH_TIMEOUT(!f.device.isOpen(), kEventWaitMs);
    // The loss is seen (File comes back), and the message stays.
    QTRY_VERIFY_WITH_TIMEOUT(f.fileEnabled(), kEventWaitMs);
    QCOMPARE(f.status(), kUpdated);
    QTest::qWait(3 * kProbeIntervalMs);
    QCOMPARE(f.status(), kUpdated);
    QVERIFY(!f.downloadEnabled());
    QCOMPARE(f.device.image(), paddedImage(image));
}

// The selector shows the port the run uses: while that port is open it
// cannot be changed (a second port chosen while the first was still probed
// used to be shown while the probes went on to the first). The device's
// version is in the status line's tooltip once known, the status texts as
// they were; a lost line frees the selector.
void TestDialog::portHeldDuringRun()
{
    UpdateFixture f(false);
    const QString other = QStringLiteral("/dev/vorby-other-port");
    f.dialog.addPortNames({other});
    f.chooseFile(f.writeFile(QStringLiteral("fw.vyf"), kImage8));
    QVERIFY(f.waitFrames(2));
    QVERIFY(!f.portBox->isEnabled());
    f.portBox->setFocus();
    QTest::keyClick(f.portBox, Qt::Key_Up);
    QCOMPARE(f.portBox->currentText(), f.portName());
    QCOMPARE(f.status(), QStringLiteral("finding device..."));

    f.device.setAutoReply(true);
    QTRY_VERIFY_WITH_TIMEOUT(f.downloadEnabled(), kEventWaitMs);
    QCOMPARE(f.status(), QStringLiteral("device found, please click Download button"));
    const auto *status = qobject_cast<ElidedLabel *>(f.statusLabel);
    QVERIFY(status);
    QCOMPARE(status->toolTipText(), QStringLiteral("device version 00000100"));
    QVERIFY(!f.portBox->isEnabled());

    f.device.closeLine();
    QTRY_COMPARE_WITH_TIMEOUT(f.status(),
                              QStringLiteral("lost %1: the line was hung up").arg(f.portName()),
                              kEventWaitMs);
    QVERIFY(f.portBox->isEnabled());
    QTest::keyClick(f.portBox, Qt::Key_Up);
    QCOMPARE(f.portBox->currentText(), other);
}

QTEST_MAIN(TestDialog)
#include "tst_dialog.moc"
