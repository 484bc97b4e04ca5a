// The update engine on its own, without a window: what the command line and
// the dialog both rely on.
#include "devicesim.h"
#include "eventwait.h"
#include "firmwareimage.h"
#include "lazytimer.h"
#include "otherprogram.h"
#include "portdescription.h"
#include "portusers.h"
#include "serialflags.h"
#include "snapshotloader.h"
#include "updater.h"

#include <QCryptographicHash>
#include <QDir>
#include <QFile>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTest>

#include <chrono>
#include <climits>
#include <csignal>
#include <thread>

#include <fcntl.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

using namespace vorby;

namespace {

// A link name of nearly the most a file name may have: with the folder's
// path before it, more than a lock file's name may have.
constexpr int kLongLinkName = 250;

} // namespace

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
    void hostPausedIsNotSilence_data();
    void hostPausedIsNotSilence();
    void pauseForgivenOnce_data();
    void pauseForgivenOnce();
    void probingCountsAPause();
    void portBusy_data();
    void portBusy();
    void lockNameTooLong();
    void permissionDenied();
    void otherProgramNamed_data();
    void otherProgramNamed();
    void byIdNames();
    void otherPortWillNotOpen();
    void lineSettingsKept_data();
    void lineSettingsKept();
    void rewriteKeepingSizeAndTime_data();
    void rewriteKeepingSizeAndTime();
    void takingKeepsOtherPortsGoing();
    void rewrittenWhileTaken();

private:
    QString writeFile(const QByteArray &content);
    QTemporaryDir dir;
};

namespace {

constexpr int kRewriteSize = 32 * 1024;
// A pause of the whole process, well past the response time.
constexpr auto kHostPause = std::chrono::milliseconds(3 * kProbeIntervalMs);
constexpr qint64 kRewriteAt = 16 * 1024; // the offset at which the file is rewritten

// Rewrites path in place with content and puts its modification time back,
// as cp -p or a reproducible build does: nothing on the file shows it.
bool rewriteKeepingTime(const QString &path, const QByteArray &content)
{
    struct stat before = {};
    if (::stat(QFile::encodeName(path).constData(), &before) != 0)
        return false;
    QFile file(path);
    if (!file.open(QIODevice::ReadWrite) || file.write(content) != content.size() || !file.flush())
        return false;
    file.close();
    const timespec times[2] = {before.st_atim, before.st_mtim};
    return ::utimensat(AT_FDCWD, QFile::encodeName(path).constData(), times, 0) == 0;
}

int countType(const DeviceSim &device, quint8 type)
{
    return int(std::count_if(device.frames().cbegin(), device.frames().cend(),
                             [type](const HostFrame &f) { return f.type() == type; }));
}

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
    if (!writeImageFile(path, content))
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
    QSignalSpy notices(&updater, &Updater::adapterSlow);
    connect(&updater, &Updater::stateChanged, &updater, [&updater](Updater::State state) {
        if (state == Updater::State::stateReady)
            updater.download();
    });
    updater.start(device.slavePath(), writeFile(file));
    QTRY_COMPARE_WITH_TIMEOUT(finished.size(), 1, kEventWaitMs);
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
    QTRY_COMPARE_WITH_TIMEOUT(finished.size(), 1, kEventWaitMs);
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
    // Past twice the response time: a pause of this loaded process forgiven
    // on the way does not make the reply come in time.
    QTest::newRow("each reply past the response time") << 3 * kProbeIntervalMs << true;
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
    QTRY_COMPARE_WITH_TIMEOUT(finished.size(), 1, kEventWaitMs);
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

// The process paused (stopped, swapped out or starved on a loaded machine)
// just after a request went out, before the device, served by this same
// event loop, could read it: the time was this process's, not the device's,
// so there is no warning and the update goes on. A device that really fell
// silent is still reported.
void TestEngine::hostPausedIsNotSilence_data()
{
    QTest::addColumn<int>("silenceAfter"); // host frames the device answers; -1: all
    QTest::addColumn<int>("warnings");
    QTest::newRow("device answering") << -1 << 0;
    QTest::newRow("device silent after the pause") << 7 << 1;
}

void TestEngine::hostPausedIsNotSilence()
{
    QFETCH(int, silenceAfter);
    QFETCH(int, warnings);
    constexpr int kPacketBeforePause = 3;
    DeviceSim device;
    QVERIFY(device.openPty());
    DeviceFaults faults;
    faults.silenceAfter = silenceAfter;
    device.setFaults(faults);
    const QByteArray file = randomImage(64, 3);

    Updater updater;
    updater.setAutoDownload(true);
    QSignalSpy finished(&updater, &Updater::finished);
    QSignalSpy stalled(&updater, &Updater::stalled);
    int packets = 0;
    connect(&updater, &Updater::frameSent, &updater, [&packets](quint8 type) {
        if (type == typeByte(MessageType::dataPacket) && ++packets == kPacketBeforePause)
            std::this_thread::sleep_for(kHostPause);
    });
    updater.start(device.slavePath(), writeFile(file));
    if (warnings == 0) {
        QTRY_COMPARE_WITH_TIMEOUT(finished.size(), 1, kEventWaitMs);
        QCOMPARE(lastOutcome(finished), int(Updater::Outcome::updated));
        QCOMPARE(device.image(), paddedImage(file));
    } else {
        QTRY_COMPARE_WITH_TIMEOUT(stalled.size(), warnings, kEventWaitMs);
        QCOMPARE(stalled.at(0).at(0).value<Updater::Result>().outcome, Updater::Outcome::timeOut);
        QCOMPARE(finished.size(), 0);
    }
    QVERIFY(packets >= kPacketBeforePause);
    QCOMPARE(stalled.size(), warnings);
}

// A response time with its pause forgiven: a tick that comes well after its
// deadline waits one whole interval more, once, then runs out. Counted, a
// late tick runs out at once.
void TestEngine::pauseForgivenOnce_data()
{
    QTest::addColumn<bool>("forgiving");
    QTest::addColumn<int>("pauses");   // blocks of the loop past the deadline, one per tick
    QTest::addColumn<int>("timeouts"); // after the pauses
    QTest::newRow("not forgiving, paused") << false << 1 << 1;
    QTest::newRow("forgiving, paused once") << true << 1 << 0;
    QTest::newRow("forgiving, paused twice") << true << 2 << 1;
}

void TestEngine::pauseForgivenOnce()
{
    QFETCH(bool, forgiving);
    QFETCH(int, pauses);
    QFETCH(int, timeouts);
    LazyTimer timer(kProbeIntervalMs);
    QSignalSpy ran(&timer, &LazyTimer::timeout);
    timer.restart(forgiving ? LazyTimer::Pause::forgiven : LazyTimer::Pause::counted);
    for (int i = 0; i < pauses; ++i) {
        std::this_thread::sleep_for(kHostPause);
        // The late tick is due: the first pass over the events takes it.
        QTest::qWait(kEventCheckMs);
    }
    QCOMPARE(ran.size(), timeouts);
    QTRY_COMPARE_WITH_TIMEOUT(ran.size(), 1, kEventWaitMs);
}

// While the device is being found, a probe goes out every interval whatever
// happened: a device that did not answer owes nothing, so a pause of this
// process is not forgiven, and the probe it held back goes out at the first
// look after it, not one interval later.
void TestEngine::probingCountsAPause()
{
    DeviceSim device;
    QVERIFY(device.openPty());
    DeviceFaults faults;
    faults.silenceAfter = 0;
    device.setFaults(faults);
    Updater updater;
    QSignalSpy sent(&updater, &Updater::frameSent);
    updater.start(device.slavePath(), writeFile(randomImage(64, 4)));
    QTRY_VERIFY_WITH_TIMEOUT(!sent.isEmpty(), kEventWaitMs);
    const qsizetype probes = sent.size();
    std::this_thread::sleep_for(kHostPause);
    // The late tick is due: the first pass over the events takes it.
    QTest::qWait(kEventCheckMs);
    QCOMPARE(sent.size(), probes + 1);
    QCOMPARE(sent.constLast().at(0).value<quint8>(), typeByte(MessageType::findRequest));
}

// A port another update holds is busy; one that another program holds with
// a lock of its own is named, not taken for an update. The holder is another
// process that locks the terminal with flock alone (no lock file of the
// serial library's), or another update in this process, which the serial
// library's lock file turns away before the lock is tried. A link whose
// whole path is longer than a lock file's name may be is opened and held all
// the same.
void TestEngine::portBusy_data()
{
    QTest::addColumn<bool>("foreign");
    QTest::addColumn<bool>("longName");
    QTest::newRow("another update in this process") << false << false;
    QTest::newRow("another program's flock") << true << false;
    QTest::newRow("a long link name, another update") << false << true;
    QTest::newRow("a long link name, another program's flock") << true << true;
}

void TestEngine::portBusy()
{
    QFETCH(bool, foreign);
    QFETCH(bool, longName);
    DeviceSim device;
    QVERIFY(device.openPty());
    const QString path = writeFile("1234");
    QString port = device.slavePath();
    QTemporaryDir links;
    if (longName) {
        port = links.filePath(QString(kLongLinkName, QLatin1Char('p')));
        QVERIFY(QFile::link(device.slavePath(), port));
    }
    Updater first;
    OtherProgram holder;
    LineFault expected;
    expected.kind = LineFault::Kind::busy;
    if (foreign) {
        QVERIFY(holder.lock(device.slavePath()));
        expected.kind = LineFault::Kind::heldBy;
        expected.holder = PortUser{holder.pid(), QStringLiteral("flock")};
    } else {
        first.start(port, path);
        QVERIFY(first.isPortOpen());
    }

    Updater second;
    QSignalSpy finished(&second, &Updater::finished);
    second.start(port, path);
    QCOMPARE(finished.size(), 1);
    const auto result = finished.at(0).at(0).value<Updater::Result>();
    QCOMPARE(result.outcome, Updater::Outcome::portError);
    QCOMPARE(int(result.line.kind), int(expected.kind));
    QCOMPARE(result.line.holder.pid, expected.holder.pid);
    QCOMPARE(result.line.holder.program, expected.holder.program);
    QVERIFY(!second.isPortOpen());
}

// A long name that leads to another long one (here a plain file) has no
// name a lock file could be made of: said so, not taken for a busy port.
void TestEngine::lockNameTooLong()
{
    const QString target = dir.filePath(QString(kLongLinkName, QLatin1Char('t')));
    QFile file(target);
    QVERIFY(file.open(QIODevice::WriteOnly));
    file.close();
    const QString port = dir.filePath(QString(kLongLinkName, QLatin1Char('l')));
    QVERIFY(QFile::link(target, port));
    Updater updater;
    QSignalSpy finished(&updater, &Updater::finished);
    updater.start(port, writeFile("1234"));
    QCOMPARE(finished.size(), 1);
    const auto result = finished.at(0).at(0).value<Updater::Result>();
    QCOMPARE(result.outcome, Updater::Outcome::portError);
    QCOMPARE(int(result.line.kind), int(LineFault::Kind::lockNameTooLong));
    QCOMPARE(result.line.nameBytes, int(QFile::encodeName(PortUsers::lockFileName(port)).size()));
    QCOMPARE(result.line.nameMax, NAME_MAX);
    QVERIFY(result.line.nameBytes > result.line.nameMax);
}

// A port this user may not open is said to be one, so that the fix (the
// port's group) can be named. Root opens anything: the port is opened as
// another user then.
void TestEngine::permissionDenied()
{
    constexpr uid_t kNobody = 65534;
    DeviceSim device;
    QVERIFY(device.openPty());
    QVERIFY(::chmod(QFile::encodeName(device.slavePath()).constData(), 0) == 0);
    const QString path = writeFile("1234");
    Updater updater;
    QSignalSpy finished(&updater, &Updater::finished);
    const bool root = ::geteuid() == 0;
    // The real user too, which access() looks at; the saved one stays root,
    // to come back to.
    if (root)
        QVERIFY(::setresuid(kNobody, kNobody, 0) == 0);
    updater.start(device.slavePath(), path);
    if (root)
        QVERIFY(::setresuid(0, 0, 0) == 0);
    QCOMPARE(finished.size(), 1);
    const auto result = finished.at(0).at(0).value<Updater::Result>();
    QCOMPARE(result.outcome, Updater::Outcome::portError);
    QCOMPARE(int(result.line.kind), int(LineFault::Kind::noPermission));
    QVERIFY(!result.line.systemText.isEmpty());
}

// A terminal program left on the line reads the device's replies before the
// engine can: a silence is then no fault of the device's, and the warning
// (or the end of a run that found no device) names the program. The reader
// here is stopped, so that it takes nothing and the silence is the
// device's own, but it has the line open all the same.
void TestEngine::otherProgramNamed_data()
{
    QTest::addColumn<bool>("found");
    QTest::newRow("no device answers") << false;
    QTest::newRow("the device stops answering") << true;
}

void TestEngine::otherProgramNamed()
{
    QFETCH(bool, found);
    DeviceSim device;
    QVERIFY(device.openPty());
    device.setAutoReply(false);
    OtherProgram reader;
    QVERIFY(reader.read(device.slavePath()));
    QVERIFY(::kill(pid_t(reader.pid()), SIGSTOP) == 0);

    Updater updater;
    QSignalSpy finished(&updater, &Updater::finished);
    QSignalSpy stalled(&updater, &Updater::stalled);
    const QList<PortUser> named{PortUser{reader.pid(), QStringLiteral("cat")}};
    if (found) {
        updater.start(device.slavePath(), writeFile("12345678"));
        QTRY_COMPARE_WITH_TIMEOUT(device.frameCount(), 1, kEventWaitMs);
        device.sendReply(MessageType::findReply);
        QTRY_COMPARE_WITH_TIMEOUT(device.frameCount(), 2, kEventWaitMs);
        device.sendReply(MessageType::versionReply);
        QTRY_VERIFY_WITH_TIMEOUT(updater.currentState() == Updater::State::stateReady,
                                 kEventWaitMs);
        updater.download();
        QTRY_COMPARE_WITH_TIMEOUT(device.frameCount(), 3, kEventWaitMs);
        device.ask(0);
        QTRY_COMPARE_WITH_TIMEOUT(stalled.size(), 1, kEventWaitMs);
        const auto warning = stalled.at(0).at(0).value<Updater::Result>();
        QCOMPARE(warning.outcome, Updater::Outcome::timeOut);
        QCOMPARE(warning.others, named);
    } else {
        updater.setFindTimeout(3 * kProbeIntervalMs);
        updater.start(device.slavePath(), writeFile("12345678"));
        QTRY_COMPARE_WITH_TIMEOUT(finished.size(), 1, kEventWaitMs);
        const auto result = finished.at(0).at(0).value<Updater::Result>();
        QCOMPARE(result.outcome, Updater::Outcome::noDevice);
        QCOMPARE(result.others, named);
    }
}

// The /dev/serial/by-id names of a port are the links that lead to its
// node, and only those.
void TestEngine::byIdNames()
{
    DeviceSim port;
    DeviceSim other;
    QVERIFY(port.openPty() && other.openPty());
    const QString folder = dir.filePath(QStringLiteral("by-id"));
    QVERIFY(QDir().mkpath(folder));
    const QStringList names = {folder + QStringLiteral("/usb-Vorby_A1-if00-port0"),
                               folder + QStringLiteral("/usb-Vorby_A1-if01-port0")};
    for (const QString &name : names)
        QVERIFY(QFile::link(port.slavePath(), name));
    QVERIFY(QFile::link(other.slavePath(), folder + QStringLiteral("/usb-Vorby_B2-if00-port0")));
    QVERIFY(QFile::link(dir.filePath(QStringLiteral("nothing")),
                        folder + QStringLiteral("/usb-dangling")));

    QCOMPARE(portByIdNames(port.slavePath(), folder), names);
    QCOMPARE(portByIdNames(port.slavePath(), dir.filePath(QStringLiteral("no-such-folder"))),
             QStringList());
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
    QTRY_VERIFY_WITH_TIMEOUT(updater.currentState() == Updater::State::stateReady, kEventWaitMs);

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

// A driver's flag word, as a USB adapter's driver would keep it: a
// pseudo-terminal has none, so the engine's own save and restore are run
// against this one.
class DriverFlags : public SerialFlags
{
public:
    std::optional<int> get(int fd) const override
    {
        fds.append(fd);
        return word;
    }
    bool set(int fd, int flags) override
    {
        fds.append(fd);
        writes.append(flags);
        if (refuses)
            return false;
        word = flags;
        return true;
    }

    std::optional<int> word; // none: the driver has no flag word
    bool refuses = false;
    QList<int> writes;      // every word the engine tried to write
    mutable QList<int> fds; // the descriptors it asked about
};

// Opening asks for low-latency mode where the driver has it, and closing puts
// back the flag word the line had: another program on the port may not want
// it. A driver that refused, or had the mode already, is left alone. The
// line's terminal settings are as they were, too.
void TestEngine::lineSettingsKept_data()
{
    constexpr int kOther = 0x40; // a flag of the driver's that must survive
    constexpr int kLow = SerialFlags::kLowLatency;
    QTest::addColumn<bool>("hasWord");
    QTest::addColumn<int>("before");
    QTest::addColumn<bool>("refuses");
    QTest::addColumn<QList<int>>("writes");

    QTest::newRow("low latency added at open, put back on close")
        << true << kOther << false << QList<int>{kOther | kLow, kOther};
    QTest::newRow("the driver refused: nothing to put back")
        << true << kOther << true << QList<int>{kOther | kLow};
    QTest::newRow("low latency already on: left alone")
        << true << (kOther | kLow) << false << QList<int>{};
    QTest::newRow("no flag word (a pseudo-terminal)") << false << 0 << false << QList<int>{};
}

void TestEngine::lineSettingsKept()
{
    QFETCH(bool, hasWord);
    QFETCH(int, before);
    QFETCH(bool, refuses);
    QFETCH(QList<int>, writes);

    DeviceSim device;
    QVERIFY(device.openPty());
    const int fd = ::open(QFile::encodeName(device.slavePath()).constData(), O_RDWR | O_NOCTTY);
    QVERIFY(fd >= 0);
    termios termBefore = {};
    QCOMPARE(::tcgetattr(fd, &termBefore), 0);

    DriverFlags driver;
    if (hasWord)
        driver.word = before;
    driver.refuses = refuses;
    Updater updater;
    updater.setSerialFlags(&driver);
    QSignalSpy notices(&updater, &Updater::adapterSlow);
    updater.start(device.slavePath(), writeFile("1234"));
    QVERIFY(updater.isPortOpen());
    QTRY_VERIFY_WITH_TIMEOUT(updater.currentState() == Updater::State::stateReady, kEventWaitMs);
    updater.stop();
    QVERIFY(!updater.isPortOpen());

    QCOMPARE(driver.writes, writes);
    QCOMPARE(driver.word, hasWord ? std::optional<int>(before) : std::nullopt);
    QVERIFY(!driver.fds.isEmpty());
    for (int used : std::as_const(driver.fds))
        QCOMPARE(used, driver.fds.constFirst()); // the port's own descriptor, open and close

    termios termAfter = {};
    QCOMPARE(::tcgetattr(fd, &termAfter), 0);
    ::close(fd);
    QCOMPARE(termAfter.c_iflag, termBefore.c_iflag);
    QCOMPARE(termAfter.c_oflag, termBefore.c_oflag);
    QCOMPARE(termAfter.c_cflag, termBefore.c_cflag);
    QCOMPARE(termAfter.c_lflag, termBefore.c_lflag);
    QCOMPARE(::cfgetospeed(&termAfter), ::cfgetospeed(&termBefore));
    QCOMPARE(notices.size(), 0);
}

// The file is rewritten mid-transfer with bytes of the same size and the
// same modification time. An image held in memory is sent whole as it was
// taken, and its hash is reported; an image kept on disk (larger than the
// memory limit) meets a block that no longer matches: the run ends as the
// file changed, with no end request, and what the device got is the old
// image's beginning.
void TestEngine::rewriteKeepingSizeAndTime_data()
{
    QTest::addColumn<qint64>("memoryLimit");
    QTest::newRow("held in memory") << ImageSnapshot::kMemoryLimit;
    QTest::newRow("kept on disk") << qint64(kRewriteSize / 2);
}

void TestEngine::rewriteKeepingSizeAndTime()
{
    QFETCH(qint64, memoryLimit);
    const bool inMemory = memoryLimit >= kRewriteSize;

    DeviceSim device;
    QVERIFY(device.openPty());
    const QByteArray original = randomImage(kRewriteSize, 21);
    const QByteArray replacement = randomImage(kRewriteSize, 22);
    const QString path = writeFile(original);
    bool rewritten = false;
    connect(&device, &DeviceSim::hostFrameReceived, &device, [&](const HostFrame &frame) {
        if (rewritten || frame.type() != typeByte(MessageType::dataPacket) ||
            frame.askedOffset < kRewriteAt)
            return;
        rewritten = true;
        QVERIFY(rewriteKeepingTime(path, replacement));
    });

    Updater updater;
    updater.setMemoryLimit(memoryLimit);
    updater.setAutoDownload(true);
    QSignalSpy finished(&updater, &Updater::finished);
    updater.start(device.slavePath(), path);
    QTRY_COMPARE_WITH_TIMEOUT(finished.size(), 1, kEventWaitMs);
    QVERIFY(rewritten);
    const QByteArray image = paddedImage(original);
    if (inMemory) {
        QCOMPARE(lastOutcome(finished), int(Updater::Outcome::updated));
        QCOMPARE(device.image(), image);
        QCOMPARE(updater.imageSha256(),
                 QCryptographicHash::hash(device.image(), QCryptographicHash::Sha256));
        return;
    }
    QCOMPARE(lastOutcome(finished), int(Updater::Outcome::fileChanged));
    QTest::qWait(3 * kProbeIntervalMs);
    QCOMPARE(countType(device, typeByte(MessageType::endRequest)), 0);
    QVERIFY(device.image().size() > kRewriteAt);
    QVERIFY(image.startsWith(device.image()));
    QVERIFY(updater.imageSha256().isEmpty());
}

// A large image is taken on a worker thread: while it is read and hashed,
// another port's transfer goes on, packet after packet, and the image comes
// out whole.
void TestEngine::takingKeepsOtherPortsGoing()
{
    constexpr qint64 kBigSize = qint64(32) << 20;
    constexpr int kOtherSize = 1 << 20;
    constexpr int kPacketsMeanwhile = 10;

    DeviceSim device;
    QVERIFY(device.openPty());
    device.setRecording(false);
    int packets = 0;
    connect(&device, &DeviceSim::hostFrameReceived, &device, [&packets](const HostFrame &frame) {
        packets += frame.type() == typeByte(MessageType::dataPacket);
    });
    Updater other;
    other.setAutoDownload(true);
    other.start(device.slavePath(), writeFile(randomImage(kOtherSize, 23)));
    QTRY_VERIFY_WITH_TIMEOUT(packets > kPacketsMeanwhile, kEventWaitMs);

    const QByteArray big = randomImage(kBigSize, 24);
    const QString bigPath = dir.filePath(QStringLiteral("big.vyf"));
    QFile bigFile(bigPath);
    QVERIFY(bigFile.open(QIODevice::WriteOnly) && bigFile.write(big) == big.size());
    bigFile.close();

    SnapshotLoader loader;
    std::shared_ptr<const ImageSnapshot> taken;
    connect(&loader, &SnapshotLoader::ready, &loader,
            [&taken](std::shared_ptr<const ImageSnapshot> image) { taken = std::move(image); });
    const int before = packets;
    QCOMPARE(loader.load(bigPath), FirmwareFile::Problem::none);
    // The load is under way, not done: nothing came back from load() itself.
    QVERIFY(!taken);
    QTRY_VERIFY_WITH_TIMEOUT(taken, kEventWaitMs);
    QVERIFY2(
        packets - before >= kPacketsMeanwhile,
        qPrintable(QStringLiteral("%1 packets while the image was taken").arg(packets - before)));
    QVERIFY(other.currentState() == Updater::State::stateData);
    QVERIFY(taken->inMemory());
    QCOMPARE(taken->imageSize(), kBigSize);
    QCOMPARE(taken->sha256(), QCryptographicHash::hash(big, QCryptographicHash::Sha256));
}

// A file rewritten while its image is read could mix two files into one
// image: the image is refused as changed, not handed on. The file is large
// and sparse, so that its reading takes far longer than the rewrite, which
// follows load() at once; it stays on disk (a low memory limit), so that
// nothing of its size is held.
void TestEngine::rewrittenWhileTaken()
{
    constexpr qint64 kSparseSize = qint64(64) << 20;
    const QString path = dir.filePath(QStringLiteral("sparse.vyf"));
    QFile file(path);
    QVERIFY(file.open(QIODevice::WriteOnly) && file.write("1234") == 4 && file.resize(kSparseSize));
    file.close();

    SnapshotLoader loader;
    loader.setMemoryLimit(ImageSnapshot::kBlockSize);
    QSignalSpy ready(&loader, &SnapshotLoader::ready);
    QSignalSpy failed(&loader, &SnapshotLoader::failed);
    QCOMPARE(loader.load(path), FirmwareFile::Problem::none);
    QVERIFY(file.open(QIODevice::ReadWrite));
    QVERIFY(file.resize(kSparseSize + kGroupSize));
    file.close();
    QTRY_COMPARE_WITH_TIMEOUT(failed.size() + ready.size(), 1, kLongRunMs);
    QCOMPARE(ready.size(), 0);
    QCOMPARE(failed.at(0).at(0).value<SnapshotLoader::Failure>(), SnapshotLoader::Failure::changed);
}

QTEST_GUILESS_MAIN(TestEngine)
#include "tst_engine.moc"
