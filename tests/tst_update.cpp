// A whole update run through the real dialog and a pseudo-terminal, and the
// dialog's answer to every reply in every state.
#include "updatefixture.h"

#include <QTest>

using namespace vorby;

class TestUpdate : public QObject
{
    Q_OBJECT

private slots:
    void referenceRun();
    void transitions_data();
    void transitions();
    void framesThatAreNoReply_data();
    void framesThatAreNoReply();
    void twoRepliesInOneRead();
    void frameSplitOverTwoReads();
    void cancelledPicker();
    void probesRepeatWhileSilent();
    void portHeldDuringRun();
    void answeredAfterTimeout_data();
    void answeredAfterTimeout();
};

namespace {

// The 8-byte image of the reference run.
const QByteArray kImage8 = UpdateFixture::bytes({0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77, 0x88});
constexpr int kNone = -1;
// Long enough for the 200 ms response timer to fire twice.
constexpr int kQuietMs = 5 * kProbeIntervalMs / 2;

const QString kFound = QStringLiteral("device found, please click Download button");
const QString kWait = QStringLiteral("Please wait, in progressing...");
const QString kTimeOut = QStringLiteral("device time out, re-start this program");

} // namespace

// One whole update of an 8-byte image, every frame and every text checked:
// the run all the others are variations of.
void TestUpdate::referenceRun()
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
    QTRY_COMPARE_WITH_TIMEOUT(f.status(),
                              QStringLiteral("device found, please click Download button"),
                              UpdateFixture::kWaitMs);
    QVERIFY(f.downloadEnabled());
    QCOMPARE(f.state(), int(Updater::State::stateReady));

    f.downloadButton->click();
    QCOMPARE(f.status(), QStringLiteral("Please wait, in progressing..."));
    QTRY_VERIFY_WITH_TIMEOUT(f.device.endReplied(), UpdateFixture::kWaitMs);
    QTRY_COMPARE_WITH_TIMEOUT(f.status(), QStringLiteral("Firmware is updated"),
                              UpdateFixture::kWaitMs);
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

// Each row: a run brought to a state by a scripted device, then one event.
// The status "" means: as it was before the event. A reply the state does not
// take changes nothing: the response timer runs on from the last frame sent,
// so probing goes on and silence still ends in the state's time-out.
void TestUpdate::transitions_data()
{
    QTest::addColumn<int>("from");
    QTest::addColumn<QString>("event");
    QTest::addColumn<int>("sent");
    QTest::addColumn<QString>("status");
    QTest::addColumn<int>("to");
    QTest::addColumn<bool>("download");

    const int find = typeByte(MessageType::findRequest);
    const int version = typeByte(MessageType::versionRequest);
    const int start = typeByte(MessageType::startRequest);
    const int packet = typeByte(MessageType::dataPacket);
    const int end = typeByte(MessageType::endRequest);
    const QString same;
    const QString cancelled = QStringLiteral("Device canncelled, please retry");
    const QString kProbing = QStringLiteral("finding device...");
    const QString kNoVersion = QStringLiteral("Get device version failed");

    QTest::newRow("0 time-out") << 0 << "timeout" << find << kProbing << 0 << false;
    QTest::newRow("0 findReply") << 0 << "findReply" << version << "get Version Info" << 1 << false;
    QTest::newRow("0 versionReply") << 0 << "versionReply" << find << kProbing << 0 << false;
    QTest::newRow("0 dataRequest") << 0 << "dataRequest" << find << kProbing << 0 << false;
    QTest::newRow("0 endReply") << 0 << "endReply" << find << kProbing << 0 << false;
    QTest::newRow("0 cancelReply") << 0 << "cancelReply" << find << kProbing << 0 << false;
    QTest::newRow("0 other type") << 0 << "type85" << find << kProbing << 0 << false;

    QTest::newRow("1 time-out") << 1 << "timeout" << kNone << kNoVersion << 1 << false;
    QTest::newRow("1 versionReply") << 1 << "versionReply" << kNone << kFound << 2 << true;
    QTest::newRow("1 findReply") << 1 << "findReply" << kNone << kNoVersion << 1 << false;
    QTest::newRow("1 dataRequest") << 1 << "dataRequest" << kNone << kNoVersion << 1 << false;
    QTest::newRow("1 cancelReply") << 1 << "cancelReply" << kNone << kNoVersion << 1 << false;

    QTest::newRow("2 Download") << 2 << "download" << start << kWait << 3 << true;
    QTest::newRow("2 findReply") << 2 << "findReply" << kNone << same << 2 << true;
    QTest::newRow("2 versionReply") << 2 << "versionReply" << kNone << same << 2 << true;
    QTest::newRow("2 dataRequest") << 2 << "dataRequest" << kNone << same << 2 << true;

    QTest::newRow("3 dataRequest") << 3 << "dataRequest" << packet << same << 4 << true;
    QTest::newRow("3 dataRequest, bytes 6 7 junk")
        << 3 << "dataRequestJunk" << packet << same << 4 << true;
    QTest::newRow("3 dataRequest at the end") << 3 << "dataRequestEnd" << end << same << 5 << true;
    QTest::newRow("3 cancelReply") << 3 << "cancelReply" << kNone << cancelled << 0 << false;
    QTest::newRow("3 endReply") << 3 << "endReply" << kNone << kTimeOut << 3 << false;
    QTest::newRow("3 time-out") << 3 << "timeout" << kNone << kTimeOut << 3 << false;
    // A press changes nothing: the timer runs on to its time-out.
    QTest::newRow("3 Download") << 3 << "download" << kNone << kTimeOut << 3 << false;

    QTest::newRow("4 dataRequest") << 4 << "dataRequest" << packet << same << 4 << true;
    QTest::newRow("4 dataRequest at the end") << 4 << "dataRequestEnd" << end << same << 5 << true;
    QTest::newRow("4 cancelReply") << 4 << "cancelReply" << kNone << cancelled << 0 << false;
    QTest::newRow("4 endReply") << 4 << "endReply" << kNone << kTimeOut << 4 << false;
    QTest::newRow("4 findReply") << 4 << "findReply" << kNone << kTimeOut << 4 << false;
    QTest::newRow("4 time-out") << 4 << "timeout" << kNone << kTimeOut << 4 << false;
    QTest::newRow("4 Download") << 4 << "download" << kNone << kTimeOut << 4 << false;

    QTest::newRow("5 endReply") << 5 << "endReply" << kNone << "Firmware is updated" << 0 << false;
    QTest::newRow("5 dataRequest") << 5 << "dataRequest" << kNone << kTimeOut << 5 << false;
    QTest::newRow("5 cancelReply") << 5 << "cancelReply" << kNone << kTimeOut << 5 << false;
    QTest::newRow("5 time-out") << 5 << "timeout" << kNone << kTimeOut << 5 << false;
    QTest::newRow("5 Download") << 5 << "download" << kNone << kTimeOut << 5 << false;
}

void TestUpdate::transitions()
{
    QFETCH(int, from);
    QFETCH(QString, event);
    QFETCH(int, sent);
    QFETCH(QString, status);
    QFETCH(int, to);
    QFETCH(bool, download);

    UpdateFixture f(false);
    f.chooseFile(f.writeFile(QStringLiteral("fw.vyf"), kImage8));
    QVERIFY(f.reach(from, kImage8.size()));
    QVERIFY(f.waitRxLampIdle());
    const QString before = f.status();
    const int frames = f.device.frameCount();
    const int flashes = f.rxFlashes();

    const bool isReply = event != QLatin1String("timeout") && event != QLatin1String("download");
    if (event == QLatin1String("download")) {
        f.downloadButton->click();
    } else if (event == QLatin1String("dataRequestJunk")) {
        QByteArray payload = DeviceSim::replyPayload(MessageType::dataRequest, 4);
        payload[6] = char(0xAA);
        payload[7] = char(0x55); // not the CRC byte: replies are not checked
        f.device.sendPayload(payload);
    } else if (isReply) {
        const QHash<QString, QPair<MessageType, quint32>> replies = {
            {QStringLiteral("findReply"), {MessageType::findReply, 0}},
            {QStringLiteral("versionReply"), {MessageType::versionReply, 0x0102}},
            {QStringLiteral("dataRequest"), {MessageType::dataRequest, 4}},
            {QStringLiteral("dataRequestEnd"), {MessageType::dataRequest, quint32(kImage8.size())}},
            {QStringLiteral("endReply"), {MessageType::endReply, 0}},
            {QStringLiteral("cancelReply"), {MessageType::cancelReply, 0}},
            {QStringLiteral("type85"), {MessageType(0x85), 0}},
        };
        QVERIFY(replies.contains(event));
        f.device.sendReply(replies.value(event).first, replies.value(event).second);
    }

    if (sent != kNone) {
        const HostFrame frame = f.nextFrame(frames);
        QCOMPARE(int(frame.type()), sent);
        if (sent == typeByte(MessageType::dataPacket))
            QCOMPARE(frame.payload.mid(2, 5).toHex(' '), QByteArray("55 66 77 88 04"));
    } else if (isReply) {
        QVERIFY(f.settle());
    }
    if (!status.isEmpty())
        QTRY_COMPARE_WITH_TIMEOUT(f.status(), status, UpdateFixture::kWaitMs);
    if (sent == kNone) {
        // Nothing goes out: no reply is answered twice, no time-out resends.
        QTest::qWait(kQuietMs);
        QCOMPARE(f.device.frameCount(), frames);
    }

    QCOMPARE(f.status(), status.isEmpty() ? before : status);
    QCOMPARE(f.state(), to);
    QCOMPARE(f.downloadEnabled(), download);
    QVERIFY(!f.fileEnabled());
    if (isReply)
        QVERIFY(f.rxFlashes() > flashes);
}

// Frames that are no reply: the timer runs on (the next probe, the version
// time-out) and the receive lamp stays dark.
void TestUpdate::framesThatAreNoReply_data()
{
    QTest::addColumn<int>("from");
    QTest::addColumn<QByteArray>("wire");

    const QByteArray reply = DeviceSim::replyPayload(MessageType::findReply);
    QByteArray badTag = reply;
    badTag[0] = char(0x51);
    for (int from : {0, 1}) {
        QTest::addRow("%d marker 5F", from) << from << QByteArray("\x7E\x5F") + reply;
        QTest::addRow("%d host marker", from) << from << QByteArray("\x7E\xFF") + reply;
        QTest::addRow("%d byte 0 not 50", from) << from << DeviceSim::replyWire(badTag);
    }
}

void TestUpdate::framesThatAreNoReply()
{
    QFETCH(int, from);
    QFETCH(QByteArray, wire);

    UpdateFixture f(false);
    f.chooseFile(f.writeFile(QStringLiteral("fw.vyf"), kImage8));
    QVERIFY(f.reach(from, kImage8.size()));
    QVERIFY(f.waitRxLampIdle());
    const int frames = f.device.frameCount();
    const int flashes = f.rxFlashes();
    QVERIFY(f.sendRawSettled(wire));
    QCOMPARE(f.rxFlashes(), flashes);
    if (from == int(Updater::State::stateFind)) {
        QCOMPARE(f.nextFrame(frames).type(), quint8(MessageType::findRequest));
        QTRY_COMPARE_WITH_TIMEOUT(f.status(), QStringLiteral("finding device..."),
                                  UpdateFixture::kWaitMs);
    } else {
        QTRY_COMPARE_WITH_TIMEOUT(f.status(), QStringLiteral("Get device version failed"),
                                  UpdateFixture::kWaitMs);
    }
    QCOMPARE(f.state(), from);
}

void TestUpdate::twoRepliesInOneRead()
{
    UpdateFixture f(false);
    f.chooseFile(f.writeFile(QStringLiteral("fw.vyf"), kImage8));
    QVERIFY(f.reach(int(Updater::State::stateFind), kImage8.size()));
    const int frames = f.device.frameCount();
    QVERIFY(
        f.sendRawSettled(DeviceSim::replyWire(DeviceSim::replyPayload(MessageType::findReply)) +
                         DeviceSim::replyWire(DeviceSim::replyPayload(MessageType::versionReply))));
    QCOMPARE(f.state(), int(Updater::State::stateReady));
    QCOMPARE(f.status(), kFound);
    QVERIFY(f.downloadEnabled());
    // The versionRequest went out between the two, and nothing after.
    QCOMPARE(f.nextFrame(frames).type(), quint8(MessageType::versionRequest));
    QTest::qWait(kQuietMs);
    QCOMPARE(f.device.frameCount(), frames + 1);
}

// A dataRequest for offset 0x7E, cut inside the escape of its offset byte.
void TestUpdate::frameSplitOverTwoReads()
{
    UpdateFixture f(false);
    const QByteArray image = randomImage(256, 7);
    f.chooseFile(f.writeFile(QStringLiteral("fw.vyf"), image));
    QVERIFY(f.reach(int(Updater::State::stateStart), image.size()));
    const int frames = f.device.frameCount();
    const QByteArray wire =
        DeviceSim::replyWire(DeviceSim::replyPayload(MessageType::dataRequest, 0x7E));
    QCOMPARE(wire.left(5).toHex(' '), QByteArray("7e 5e 50 82 7d"));

    QVERIFY(f.sendRawSettled(wire.left(5)));
    QCOMPARE(f.state(), int(Updater::State::stateStart));
    QCOMPARE(f.device.frameCount(), frames);

    QVERIFY(f.sendRawSettled(wire.mid(5)));
    const HostFrame packet = f.nextFrame(frames);
    QCOMPARE(packet.type(), quint8(MessageType::dataPacket));
    QCOMPARE(packet.payload.mid(2, 4), image.mid(0x7C, 4));
    QCOMPARE(quint8(packet.payload.at(6)), quint8(0x7E));
    QCOMPARE(f.state(), int(Updater::State::stateData));
}

void TestUpdate::cancelledPicker()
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

void TestUpdate::probesRepeatWhileSilent()
{
    UpdateFixture f(false);
    f.chooseFile(f.writeFile(QStringLiteral("fw.vyf"), kImage8));
    QVERIFY(f.waitFrames(4));
    for (const HostFrame &probe : f.device.frames())
        QCOMPARE(probe.payload.toHex(' '), QByteArray("50 00 00 00 00 00 00 97"));
    QCOMPARE(f.status(), QStringLiteral("finding device..."));
    QCOMPARE(f.state(), int(Updater::State::stateFind));
    // One probe per expiry: never two written together.
    const QList<HostFrame> &probes = f.device.frames();
    for (int i = 1; i < probes.size(); ++i)
        QVERIFY(probes.at(i).readIndex != probes.at(i - 1).readIndex);
}

// The selector shows the port the run uses: while that port is open it
// cannot be changed (a second port chosen while the first was still probed
// used to be shown while the probes went on to the first). The device's
// version is in the status line's tooltip once known, the status texts as
// they were; a lost line frees the selector.
void TestUpdate::portHeldDuringRun()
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
    QTRY_VERIFY_WITH_TIMEOUT(f.downloadEnabled(), UpdateFixture::kWaitMs);
    QCOMPARE(f.status(), QStringLiteral("device found, please click Download button"));
    QCOMPARE(f.statusLabel->toolTip(), QStringLiteral("device version 00000100"));
    QVERIFY(!f.portBox->isEnabled());

    f.device.closeLine();
    QTRY_COMPARE_WITH_TIMEOUT(f.status(),
                              QStringLiteral("lost %1: the line was hung up").arg(f.portName()),
                              UpdateFixture::kWaitMs);
    QVERIFY(f.portBox->isEnabled());
    QTest::keyClick(f.portBox, Qt::Key_Up);
    QCOMPARE(f.portBox->currentText(), other);
}

// A time-out during the transfer only warns: a late request is still served.
void TestUpdate::answeredAfterTimeout_data()
{
    QTest::addColumn<int>("from");
    QTest::newRow("start sent") << 3;
    QTest::newRow("streaming") << 4;
    QTest::newRow("end sent") << 5;
}

void TestUpdate::answeredAfterTimeout()
{
    QFETCH(int, from);
    UpdateFixture f(false);
    f.chooseFile(f.writeFile(QStringLiteral("fw.vyf"), kImage8));
    QVERIFY(f.reach(from, kImage8.size()));
    QTRY_COMPARE_WITH_TIMEOUT(f.status(), kTimeOut, UpdateFixture::kWaitMs);
    QVERIFY(!f.downloadEnabled());
    QCOMPARE(f.state(), from);
    const int frames = f.device.frameCount();
    if (from == int(Updater::State::stateEnd)) {
        f.device.sendReply(MessageType::endReply);
        QTRY_COMPARE_WITH_TIMEOUT(f.status(), QStringLiteral("Firmware is updated"),
                                  UpdateFixture::kWaitMs);
        QCOMPARE(f.state(), int(Updater::State::stateFind));
        return;
    }
    f.device.ask(4);
    const HostFrame packet = f.nextFrame(frames);
    QCOMPARE(packet.payload.mid(1, 6).toHex(' '), QByteArray("04 55 66 77 88 04"));
    QCOMPARE(f.state(), int(Updater::State::stateData));
}

QTEST_MAIN(TestUpdate)
#include "tst_update.moc"
