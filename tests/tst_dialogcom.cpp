// The dialog of the Windows build on a COM port, as a user drives it: the
// port is in the selector as the system lists it, "File" starts the run,
// "Download" sends the image, and the status line ends "Firmware is
// updated". tst_wine runs it under Wine with the port mapped to a board of
// vorby-devsim (VORBY_TEST_PORT names the port, VORBY_TEST_FILE the image).
#include "vorbyupdate.h"

#include <QComboBox>
#include <QLabel>
#include <QProgressBar>
#include <QPushButton>
#include <QTest>

namespace {

constexpr int kFindMs = 60000;    // the device found, once Wine has started the line
constexpr int kUpdateMs = 120000; // a small image, unpaced

} // namespace

class TestDialogCom : public QObject
{
    Q_OBJECT

private slots:
    void updatesOnAComPort();
};

void TestDialogCom::updatesOnAComPort()
{
    const QString port = qEnvironmentVariable("VORBY_TEST_PORT");
    const QString file = qEnvironmentVariable("VORBY_TEST_FILE");
    if (port.isEmpty() || file.isEmpty())
        QSKIP("run by tst_wine, which gives VORBY_TEST_PORT and VORBY_TEST_FILE");

    vorbyUpdate dialog;
    dialog.show();
    QVERIFY(QTest::qWaitForWindowExposed(&dialog));
    auto *ports = dialog.findChild<QComboBox *>(QStringLiteral("comboBoxPort"));
    auto *status = dialog.findChild<QLabel *>(QStringLiteral("labelStatusBar"));
    auto *bar = dialog.findChild<QProgressBar *>(QStringLiteral("progressBarDownload"));
    auto *download = dialog.findChild<QPushButton *>(QStringLiteral("pushButtonDownload"));
    QVERIFY(ports && status && bar && download);
    QCOMPARE(dialog.size(), QSize(296, 170));

    // The port as QSerialPortInfo lists it, not one given by name.
    const int index = ports->findText(port);
    QVERIFY2(index >= 0, qPrintable(port + QStringLiteral(" is not in the port selector")));
    ports->setCurrentIndex(index);
    // What "File" does with the path the picker gives.
    dialog.setFirmwareFile(file);
    QTRY_COMPARE_WITH_TIMEOUT(
        status->text(), QStringLiteral("device found, please click Download button"), kFindMs);
    QVERIFY(download->isEnabled());
    download->click();
    QTRY_COMPARE_WITH_TIMEOUT(status->text(), QStringLiteral("Firmware is updated"), kUpdateMs);
    QCOMPARE(bar->value(), bar->maximum());
}

QTEST_MAIN(TestDialogCom)
#include "tst_dialogcom.moc"
