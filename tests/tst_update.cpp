// A whole update run through the real dialog and a pseudo-terminal, and the
// dialog's answer to every reply in every state.
#include "updatefixture.h"

#include <QTest>

class TestUpdate : public QObject
{
    Q_OBJECT

private slots:
    void workedExample();
};

void TestUpdate::workedExample()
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
    QCOMPARE(f.state(), int(vorbyUpdate::stateFind));

    QVERIFY(f.waitFrames(2));
    QTRY_COMPARE_WITH_TIMEOUT(f.status(),
                              QStringLiteral("device found, please click Download button"),
                              UpdateFixture::kWaitMs);
    QVERIFY(f.downloadEnabled());
    QCOMPARE(f.state(), int(vorbyUpdate::stateReady));

    f.downloadButton->click();
    QCOMPARE(f.status(), QStringLiteral("Please wait, in progressing..."));
    QTRY_VERIFY_WITH_TIMEOUT(f.device.endReplied(), UpdateFixture::kWaitMs);
    QTRY_COMPARE_WITH_TIMEOUT(f.status(), QStringLiteral("Firmware is updated"),
                              UpdateFixture::kWaitMs);
    QCOMPARE(f.state(), int(vorbyUpdate::stateFind));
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
             f.padded(UpdateFixture::bytes({0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77, 0x88})));
    QCOMPARE(f.device.badFrames(), 0);

    // The timer stopped with the endReply: nothing more goes out.
    QTest::qWait(3 * vorbyUpdate::kProbeIntervalMs);
    QCOMPARE(f.device.frameCount(), int(expected.size()));
}

QTEST_MAIN(TestUpdate)
#include "tst_update.moc"
