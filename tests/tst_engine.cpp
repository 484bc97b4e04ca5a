// The update engine on its own, without a window: what the command line and
// the dialog both rely on.
#include "devicesim.h"
#include "firmwareimage.h"
#include "updater.h"

#include <QCryptographicHash>
#include <QFile>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTest>

#include <fcntl.h>
#include <termios.h>
#include <unistd.h>

using namespace vorby;

Q_DECLARE_METATYPE(Updater::Result)

class TestEngine : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void wholeRun();
    void nobodyAnswers();
    void repliesLate_data();
    void repliesLate();
    void portBusy();
    void otherPortWillNotOpen();
    void lineSettingsKept();

private:
    QString writeFile(const QByteArray &content);
    QTemporaryDir dir;
};

namespace {

constexpr int kWaitMs = 20000; // generous: the machines are shared

// The last outcome the engine reported, or -1 for none yet.
int lastOutcome(const QSignalSpy &spy)
{
    return spy.isEmpty() ? -1 : int(spy.constLast().at(0).value<Updater::Result>().outcome);
}

} // namespace

void TestEngine::initTestCase()
{
    qRegisterMetaType<Updater::Result>();
    QVERIFY(dir.isValid());
}

QString TestEngine::writeFile(const QByteArray &content)
{
    const QString path = dir.filePath(QStringLiteral("fw.vyf"));
    QFile file(path);
    if (!file.open(QIODevice::WriteOnly) || file.write(content) != content.size())
        qFatal("cannot write %s", qPrintable(path));
    return path;
}

// A device in the field, an image that is no multiple of 4: the device gets
// the padded image, and the engine reports its size, its hash and the
// device's version.
void TestEngine::wholeRun()
{
    DeviceSim device;
    QVERIFY(device.openPty());
    device.setVersion(0x04030201);
    const QByteArray file = randomImage(5001, 1);
    const QByteArray image = paddedImage(file);

    Updater updater;
    QSignalSpy finished(&updater, &Updater::finished);
    QSignalSpy version(&updater, &Updater::versionReceived);
    QSignalSpy notices(&updater, &Updater::adapterNotice);
    connect(&updater, &Updater::stateChanged, &updater, [&updater](Updater::State state) {
        if (state == Updater::State::stateReady)
            updater.download();
    });
    updater.start(device.slavePath(), writeFile(file));
    QTRY_COMPARE_WITH_TIMEOUT(finished.size(), 1, kWaitMs);
    QCOMPARE(lastOutcome(finished), int(Updater::Outcome::updated));
    QCOMPARE(device.image(), image);
    QCOMPARE(updater.imageSize(), qint64(image.size()));
    QCOMPARE(updater.imageSha256(), QCryptographicHash::hash(image, QCryptographicHash::Sha256));
    QCOMPARE(version.size(), 1);
    QCOMPARE(version.at(0).at(0).toByteArray().toHex(), QByteArray("01020304"));
    // A pseudo-terminal has no latency timer to complain about.
    QCOMPARE(notices.size(), 0);
    QCOMPARE(updater.currentState(), Updater::State::stateFind);
}

// With a find time-out the engine gives up probing and says so once.
void TestEngine::nobodyAnswers()
{
    DeviceSim device;
    QVERIFY(device.openPty());
    device.setAutoReply(false);
    Updater updater;
    updater.setFindTimeout(600);
    QSignalSpy finished(&updater, &Updater::finished);
    updater.start(device.slavePath(), writeFile("1234"));
    QTRY_COMPARE_WITH_TIMEOUT(finished.size(), 1, kWaitMs);
    QCOMPARE(lastOutcome(finished), int(Updater::Outcome::noDevice));
    QVERIFY(device.frameCount() >= 3); // probes went out every 200 ms until then
    const int probes = device.frameCount();
    QTest::qWait(3 * kProbeIntervalMs);
    QCOMPARE(device.frameCount(), probes);
    QCOMPARE(finished.size(), 1);
}

// Every frame written has the whole response time to itself: replies that
// each come just inside it draw no warning however many follow one another,
// and each reply that comes past it draws exactly one, for the frame it
// answers; the late answer is still taken and the update goes on.
void TestEngine::repliesLate_data()
{
    QTest::addColumn<int>("delayMs");
    QTest::addColumn<bool>("late");
    QTest::newRow("each reply half the response time late") << kProbeIntervalMs / 2 << false;
    QTest::newRow("each reply past the response time") << 3 * kProbeIntervalMs / 2 << true;
}

void TestEngine::repliesLate()
{
    QFETCH(int, delayMs);
    QFETCH(bool, late);
    DeviceSim device;
    QVERIFY(device.openPty());
    DeviceFaults faults;
    faults.delayEvery = 1;
    faults.delayMs = delayMs;
    device.setFaults(faults);
    const QByteArray file = randomImage(24, 2);

    Updater updater;
    updater.setAutoDownload(true);
    QSignalSpy finished(&updater, &Updater::finished);
    QSignalSpy stalled(&updater, &Updater::stalled);
    int asked = 0; // frames sent that wait for an answer, the probes aside
    connect(&updater, &Updater::frameSent, &updater, [&asked](quint8 type) {
        if (type != typeByte(MessageType::findRequest))
            ++asked;
    });
    updater.start(device.slavePath(), writeFile(file));
    QTRY_COMPARE_WITH_TIMEOUT(finished.size(), 1, kWaitMs);
    QCOMPARE(lastOutcome(finished), int(Updater::Outcome::updated));
    QCOMPARE(device.image(), paddedImage(file));
    // version, start, six packets, end
    QCOMPARE(asked, 9);
    QCOMPARE(stalled.size(), late ? asked : 0);
    for (const QList<QVariant> &warning : stalled) {
        const auto outcome = warning.at(0).value<Updater::Result>().outcome;
        QVERIFY(outcome == Updater::Outcome::versionTimeOut ||
                outcome == Updater::Outcome::timeOut);
    }
}

// A port another program holds is named as busy, not as a bare system error.
void TestEngine::portBusy()
{
    DeviceSim device;
    QVERIFY(device.openPty());
    const QString path = writeFile("1234");
    Updater first;
    first.start(device.slavePath(), path);
    QVERIFY(first.isPortOpen());

    Updater second;
    QSignalSpy finished(&second, &Updater::finished);
    second.start(device.slavePath(), path);
    QCOMPARE(finished.size(), 1);
    const auto result = finished.at(0).at(0).value<Updater::Result>();
    QCOMPARE(result.outcome, Updater::Outcome::portError);
    QCOMPARE(result.detail, QStringLiteral("busy (held by another update)"));
}

// A new start on a port that will not open ends what ran before: a device
// found on the old port can no longer be sent a file through a closed one.
void TestEngine::otherPortWillNotOpen()
{
    DeviceSim device;
    QVERIFY(device.openPty());
    const QString path = writeFile("1234");
    Updater updater;
    updater.start(device.slavePath(), path);
    QTRY_VERIFY_WITH_TIMEOUT(updater.currentState() == Updater::State::stateReady, kWaitMs);

    QSignalSpy finished(&updater, &Updater::finished);
    updater.start(QStringLiteral("/dev/vorby-no-such-port"), path);
    // Two runs, one end each: the first is stopped, the second cannot open its port.
    QCOMPARE(finished.size(), 2);
    QCOMPARE(finished.at(0).at(0).value<Updater::Result>().outcome, Updater::Outcome::stopped);
    QCOMPARE(lastOutcome(finished), int(Updater::Outcome::portError));
    QVERIFY(!updater.isPortOpen());
    QCOMPARE(updater.currentState(), Updater::State::stateFind);
    updater.download();
    QCOMPARE(updater.currentState(), Updater::State::stateFind);
    QCOMPARE(finished.size(), 2);
}

// Opening asks for low-latency mode where the driver has it; a
// pseudo-terminal has not, and is used as it is. Closing leaves the line's
// settings as they were.
void TestEngine::lineSettingsKept()
{
    DeviceSim device;
    QVERIFY(device.openPty());
    const int fd = ::open(QFile::encodeName(device.slavePath()).constData(), O_RDWR | O_NOCTTY);
    QVERIFY(fd >= 0);
    termios before = {};
    QCOMPARE(::tcgetattr(fd, &before), 0);

    Updater updater;
    QSignalSpy notices(&updater, &Updater::adapterNotice);
    updater.start(device.slavePath(), writeFile("1234"));
    QVERIFY(updater.isPortOpen());
    QTRY_VERIFY_WITH_TIMEOUT(updater.currentState() == Updater::State::stateReady, kWaitMs);
    updater.stop();
    QVERIFY(!updater.isPortOpen());

    termios after = {};
    QCOMPARE(::tcgetattr(fd, &after), 0);
    ::close(fd);
    QCOMPARE(after.c_iflag, before.c_iflag);
    QCOMPARE(after.c_oflag, before.c_oflag);
    QCOMPARE(after.c_cflag, before.c_cflag);
    QCOMPARE(after.c_lflag, before.c_lflag);
    QCOMPARE(::cfgetospeed(&after), ::cfgetospeed(&before));
    QCOMPARE(notices.size(), 0);
}

QTEST_GUILESS_MAIN(TestEngine)
#include "tst_engine.moc"
