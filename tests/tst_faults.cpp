// What goes wrong in the field: bad offsets, files that vanish or will not
// open, ports that are absent or disappear. The user gets a clear message,
// the device never gets wrong bytes, and the dialog can go on.
#include "runmessages.h"
#include "updatefixture.h"

#include <QDir>
#include <QFile>
#include <QTest>

#include <cerrno>

#include <unistd.h>

using namespace vorby;

Q_DECLARE_METATYPE(LineFault)
Q_DECLARE_METATYPE(FileFault)
Q_DECLARE_METATYPE(PortUser)
Q_DECLARE_METATYPE(Updater::Result)

class TestFaults : public QObject
{
    Q_OBJECT

private slots:
    void negativeOffset_data();
    void negativeOffset();
    void fileProblems_data();
    void fileProblems();
    void fileShrinksMidTransfer();
    void progressOverflow_data();
    void progressOverflow();
    void portCannotOpen_data();
    void portCannotOpen();
    void portVanishes();
    void faultWords_data();
    void faultWords();
    void silenceNamesOthers_data();
    void silenceNamesOthers();
    void imageNotTakenWords_data();
    void imageNotTakenWords();
    void slowAdapterWords();
};

namespace {

const QByteArray kImage8 = UpdateFixture::bytes({0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77, 0x88});
const QString kUpdated = QStringLiteral("Firmware is updated");

// Runs a whole update on device (answering by itself, deaf to the first two
// probes) after "File" picked path on it, and checks that every frame went
// out once: three probes, one per read, then the version query.
void runOnFreshDevice(UpdateFixture &f, DeviceSim &device, const QString &path,
                      const QByteArray &file)
{
    DeviceFaults faults;
    faults.deafProbes = 2;
    device.setFaults(faults);
    f.chooseFile(path, device.slavePath());
    QVERIFY(f.downloadWhenReady());
    QTRY_COMPARE_WITH_TIMEOUT(f.status(), kUpdated, kEventWaitMs);
    QCOMPARE(device.image(), paddedImage(file));
    const QList<HostFrame> &frames = device.frames();
    QVERIFY(frames.size() > 3);
    for (int i = 0; i < 3; ++i)
        QCOMPARE(frames.at(i).type(), quint8(MessageType::findRequest));
    QCOMPARE(frames.at(3).type(), quint8(MessageType::versionRequest));
    QVERIFY(frames.at(0).readIndex != frames.at(1).readIndex);
    QVERIFY(frames.at(1).readIndex != frames.at(2).readIndex);
    QCOMPARE(device.reRequests(), 0);
}

} // namespace

// FF FF FF FF is offset -1: no packet, a message, and the run goes on.
// A valid request right after it brings the progress message back.
void TestFaults::negativeOffset_data()
{
    QTest::addColumn<int>("from");
    QTest::addColumn<bool>("silence"); // the device then says nothing until the time-out
    QTest::newRow("first request") << 3 << true;
    QTest::newRow("while streaming") << 4 << true;
    QTest::newRow("while streaming, a good request next") << 4 << false;
}

void TestFaults::negativeOffset()
{
    QFETCH(int, from);
    QFETCH(bool, silence);
    UpdateFixture f(false);
    f.chooseFile(f.writeFile(QStringLiteral("fw.vyf"), kImage8));
    QVERIFY(f.reach(from, kImage8.size()));
    const int frames = f.device.frameCount();

    f.device.sendPayload(UpdateFixture::bytes({0x50, 0x82, 0xFF, 0xFF, 0xFF, 0xFF, 0, 0}));
    QVERIFY(f.settle());
    QCOMPARE(f.status(), QStringLiteral("device asked for a bad offset"));
    QCOMPARE(f.state(), from);
    QVERIFY(f.downloadEnabled());
    // Nothing answers it, so the response timer runs on: silence after a
    // refused request ends in the time-out like any other.
    if (silence)
        QTRY_COMPARE_WITH_TIMEOUT(
            f.status(), QStringLiteral("device time out, re-start this program"), kEventWaitMs);
    QCOMPARE(f.device.frameCount(), frames);

    // A request it can answer still gets its packet, and the progress
    // message replaces the stale one.
    f.device.ask(4);
    const HostFrame packet = f.nextFrame(frames);
    QCOMPARE(packet.payload.mid(1, 6).toHex(' '), QByteArray("04 55 66 77 88 04"));
    QCOMPARE(f.status(), QStringLiteral("Please wait, in progressing..."));
}

// The file changes between "File" and "Download". Nothing goes out, the run
// waits in state 2, and a press after the file is mended starts the transfer.
void TestFaults::fileProblems_data()
{
    QTest::addColumn<QString>("problem");
    QTest::addColumn<QString>("message"); // the status, or its beginning when it ends in ": "

    QTest::newRow("empty") << "empty"
                           << "File is Vacant";
    QTest::newRow("missing") << "missing"
                             << "File is Vacant";
    QTest::newRow("a directory by that name") << "directory"
                                              << "cannot open file: ";
    QTest::newRow("no read permission") << "permission"
                                        << "cannot open file: ";
    QTest::newRow("past 2 GiB") << "large"
                                << "File is too large";
    // Refused by the system for every user, root included: the system's
    // reason reaches the status line.
    QTest::newRow("a link that leads to itself")
        << "loop"
        << QStringLiteral("cannot open file: ") + QString::fromLocal8Bit(std::strerror(ELOOP));
}

void TestFaults::fileProblems()
{
    QFETCH(QString, problem);
    QFETCH(QString, message);
    if (problem == QLatin1String("permission") && ::geteuid() == 0)
        QSKIP("root reads files whatever their mode");

    UpdateFixture f(false);
    const QString path = f.writeFile(QStringLiteral("fw.vyf"), kImage8);
    f.chooseFile(path);
    QVERIFY(f.reach(int(Updater::State::stateReady), kImage8.size()));

    QFile file(path);
    if (problem == QLatin1String("empty")) {
        QVERIFY(file.resize(0));
    } else if (problem == QLatin1String("missing")) {
        QVERIFY(file.remove());
    } else if (problem == QLatin1String("directory")) {
        QVERIFY(file.remove());
        QVERIFY(QDir().mkdir(path));
        f.writeFile(QStringLiteral("fw.vyf/inside"), kImage8);
    } else if (problem == QLatin1String("permission")) {
        QVERIFY(file.setPermissions(QFileDevice::Permissions()));
    } else if (problem == QLatin1String("large")) {
        QVERIFY(file.resize(qint64(3) << 30)); // sparse: costs no disk
    } else if (problem == QLatin1String("loop")) {
        QVERIFY(file.remove());
        QVERIFY(QFile::link(path, path));
    }

    const int frames = f.device.frameCount();
    f.downloadButton->click();
    if (message.endsWith(QLatin1String(": "))) {
        QVERIFY2(f.status().startsWith(message) && f.status().size() > message.size(),
                 qPrintable(f.status()));
    } else {
        QCOMPARE(f.status(), message);
    }
    QCOMPARE(f.state(), int(Updater::State::stateReady));
    QVERIFY(f.downloadEnabled());
    QTest::qWait(kQuietMs);
    QCOMPARE(f.device.frameCount(), frames);

    // Mended: the next press opens and measures the file anew.
    if (problem == QLatin1String("directory"))
        QVERIFY(QDir(path).removeRecursively());
    if (problem == QLatin1String("loop"))
        QVERIFY(QFile::remove(path));
    file.setPermissions(QFileDevice::ReadOwner | QFileDevice::WriteOwner);
    f.writeFile(QStringLiteral("fw.vyf"), kImage8);
    f.downloadButton->click();
    QCOMPARE(f.nextFrame(frames).type(), quint8(MessageType::startRequest));
    f.device.ask(4);
    QCOMPARE(f.nextFrame(frames + 1).payload.mid(1, 6).toHex(' '), QByteArray("04 55 66 77 88 04"));
}

// The file shrinks under a running transfer: the next read notices the
// change and ends the run with a message instead of a packet of made-up or
// mixed bytes; nothing more goes out, and "File" can pick the file again.
void TestFaults::fileShrinksMidTransfer()
{
    UpdateFixture f(false);
    const QByteArray file = randomImage(40000, 3);
    const QString path = f.writeFile(QStringLiteral("fw.vyf"), file);
    f.chooseFile(path);
    QVERIFY(f.reach(int(Updater::State::stateData), file.size()));
    QVERIFY(QFile(path).resize(1000));

    const int frames = f.device.frameCount();
    f.device.ask(32768); // past what any read-ahead of the first block holds
    QVERIFY(f.settle());
    QCOMPARE(f.status(), QStringLiteral("the file changed during the download"));
    QCOMPARE(f.state(), int(Updater::State::stateFind));
    QVERIFY(!f.downloadEnabled());
    QVERIFY(f.fileEnabled());
    QTest::qWait(kQuietMs);
    QCOMPARE(f.device.frameCount(), frames);
}

// offset x 100 leaves 32 bits above 21,474,836. The largest offset past a
// small file names no byte: nothing is sent and the bar stays (progress -1).
void TestFaults::progressOverflow_data()
{
    QTest::addColumn<qint64>("size");
    QTest::addColumn<qint64>("offset");
    QTest::addColumn<int>("progress");
    QTest::newRow("half of 64 MiB") << (qint64(64) << 20) << (qint64(32) << 20) << 50;
    QTest::newRow("last group of 64 MiB") << (qint64(64) << 20) << (qint64(64) << 20) - 4 << 99;
    QTest::newRow("largest offset, small file") << qint64(2048) << qint64(0x7FFFFFFF) << -1;
}

void TestFaults::progressOverflow()
{
    QFETCH(qint64, size);
    QFETCH(qint64, offset);
    QFETCH(int, progress);
    UpdateFixture f(false);
    const QString path = f.writeFile(QStringLiteral("fw.vyf"), kImage8);
    QVERIFY(QFile(path).resize(size)); // sparse: zeros past the first 8 bytes
    f.chooseFile(path);
    QVERIFY(f.reach(int(Updater::State::stateStart), size));
    const int frames = f.device.frameCount();
    const int before = f.snapshots().constLast().progress;
    f.device.ask(offset);
    if (progress < 0) {
        QTRY_COMPARE_WITH_TIMEOUT(f.status(), QStringLiteral("device asked for a bad offset"),
                                  kEventWaitMs);
        QCOMPARE(f.device.frameCount(), frames);
        QCOMPARE(f.snapshots().constLast().progress, before);
        return;
    }
    QVERIFY(!f.nextFrame(frames).payload.isEmpty());
    QCOMPARE(f.snapshots().constLast().progress, progress);
}

// A port that will not open says so, sends nothing and leaves "File" ready
// for another port; picking the right one then runs as usual.
void TestFaults::portCannotOpen_data()
{
    QTest::addColumn<QString>("port");
    QTest::newRow("full path") << "/dev/vorby-no-such-port";
    QTest::newRow("bare name") << "vorbyNoSuchPort";
}

void TestFaults::portCannotOpen()
{
    QFETCH(QString, port);
    UpdateFixture f(false);
    const QString path = f.writeFile(QStringLiteral("fw.vyf"), kImage8);
    f.chooseFile(path, port);
    const QString prefix = QStringLiteral("cannot open %1: ").arg(port);
    QVERIFY2(f.status().startsWith(prefix) && f.status().size() > prefix.size(),
             qPrintable(f.status()));
    QCOMPARE(f.state(), int(Updater::State::stateFind));
    QVERIFY(f.fileEnabled());
    QVERIFY(!f.downloadEnabled());
    // No timer runs: no "finding device..." replaces the message.
    const QString shown = f.status();
    QTest::qWait(kQuietMs);
    QCOMPARE(f.status(), shown);
    QCOMPARE(f.device.frameCount(), 0);

    f.device.setAutoReply(true);
    runOnFreshDevice(f, f.device, path, kImage8);
}

// The adapter is pulled in the middle of the transfer.
void TestFaults::portVanishes()
{
    UpdateFixture f;
    const QByteArray file = randomImage(4096, 4);
    const QString path = f.writeFile(QStringLiteral("fw.vyf"), file);
    connect(&f.device, &DeviceSim::hostFrameReceived, &f, [&f] {
        if (f.device.packetCount() == 100)
            f.device.closeLine();
    });
    f.chooseFile(path);
    QVERIFY(f.downloadWhenReady());

    // The loss is named for what it is, not with a leftover system error.
    QTRY_COMPARE_WITH_TIMEOUT(f.status(),
                              QStringLiteral("lost %1: the line was hung up").arg(f.portName()),
                              kEventWaitMs);
    QCOMPARE(f.state(), int(Updater::State::stateFind));
    QVERIFY(!f.downloadEnabled());
    QVERIFY(f.fileEnabled());
    // The port is closed, not spinning on its error, and no timer runs.
    const QString shown = f.status();
    const int reads = f.hostReads();
    QTest::qWait(kQuietMs);
    QCOMPARE(f.hostReads(), reads);
    QCOMPARE(f.status(), shown);

    // Another adapter: "File" again, and the whole update runs once over.
    DeviceSim second;
    QVERIFY(second.openPty());
    runOnFreshDevice(f, second, path, file);
}

// What the system says of a line or a file, in the words every face shows:
// the engine hands on facts, and these are the only words made of them.
void TestFaults::faultWords_data()
{
    QTest::addColumn<LineFault>("line");
    QTest::addColumn<FileFault>("file");
    QTest::addColumn<QList<PortUser>>("others");
    QTest::addColumn<QString>("words");

    const auto line = [](LineFault::Kind kind) {
        LineFault fault;
        fault.kind = kind;
        return fault;
    };
    const PortUser picocom{4242, QStringLiteral("picocom")};
    LineFault held = line(LineFault::Kind::heldBy);
    held.holder = picocom;
    LineFault unnamed = line(LineFault::Kind::heldBy);
    unnamed.holder = PortUser{77, QString()};
    LineFault stale = line(LineFault::Kind::staleLock);
    stale.holder.pid = 99;
    stale.lockFile = QStringLiteral("/var/lock/LCK..ttyUSB0");
    LineFault tooLong = line(LineFault::Kind::lockNameTooLong);
    tooLong.nameBytes = 260;
    tooLong.nameMax = 255;
    LineFault denied = line(LineFault::Kind::noPermission);
    denied.systemText = QStringLiteral("Permission denied");
    LineFault write = line(LineFault::Kind::writeFailed);
    write.error = EIO;
    LineFault numbered = line(LineFault::Kind::system);
    numbered.error = EBUSY;
    LineFault library = line(LineFault::Kind::system);
    library.systemText = QStringLiteral("Unknown error");
    const QString eio = QString::fromLocal8Bit(std::strerror(EIO));
    const FileFault none;
    const QList<PortUser> nobody;

    QTest::newRow("another update")
        << line(LineFault::Kind::busy) << none << nobody << "busy (held by another update)";
    QTest::newRow("another program")
        << held << none << nobody << "busy (held by another program: picocom (pid 4242))";
    QTest::newRow("another program, name not told")
        << unnamed << none << nobody << "busy (held by another program: a program (pid 77))";
    QTest::newRow("another program, the system not saying which")
        << line(LineFault::Kind::heldBy) << none << nobody << "busy (held by another program)";
    QTest::newRow("a lock left behind")
        << stale << none << nobody
        << "locked by /var/lock/LCK..ttyUSB0, left behind by a program that no longer runs; "
           "remove that file";
    QTest::newRow("lock name too long")
        << tooLong << none << nobody
        << "cannot be locked: its lock file's name would be 260 bytes, more than the 255 a file "
           "name may have (give it a shorter link)";
    QTest::newRow("no permission")
        << denied << none << nobody
        << "Permission denied (add yourself to the dialout group and log in again)";
    QTest::newRow("out of descriptors") << line(LineFault::Kind::tooManyFiles) << none << nobody
                                        << "too many open files (raise the limit: ulimit -n)";
    QTest::newRow("no port chosen")
        << line(LineFault::Kind::noPortChosen) << none << nobody << "no serial port chosen";
    QTest::newRow("no such port") << line(LineFault::Kind::noSuchPort) << none << nobody
                                  << QString::fromLocal8Bit(std::strerror(ENOENT));
    QTest::newRow("write refused") << write << none << nobody << "write failed: " + eio;
    QTest::newRow("hung up") << line(LineFault::Kind::hungUp) << none << nobody
                             << "the line was hung up";
    QTest::newRow("device gone") << line(LineFault::Kind::gone) << none << nobody
                                 << "the device is gone";
    QTest::newRow("not open") << line(LineFault::Kind::notOpen) << none << nobody
                              << "the port is not open";
    QTest::newRow("the system's number")
        << numbered << none << nobody << QString::fromLocal8Bit(std::strerror(EBUSY));
    QTest::newRow("the library's words") << library << none << nobody << "Unknown error";
    QTest::newRow("file shrank") << LineFault() << FileFault{FileFault::Kind::shrank, 0, {}}
                                 << nobody << "the file is shorter than when it was opened";
    QTest::newRow("file unreadable")
        << LineFault() << FileFault{FileFault::Kind::system, EIO, QStringLiteral("Input/output")}
        << nobody << eio;
    QTest::newRow("file, Qt's words")
        << LineFault() << FileFault{FileFault::Kind::system, 0, QStringLiteral("Unknown error")}
        << nobody << "Unknown error";
    QTest::newRow("one other program") << LineFault() << none << QList<PortUser>{picocom}
                                       << "another program has this port open: picocom (pid 4242)";
    QTest::newRow("two other programs")
        << LineFault() << none << QList<PortUser>{picocom, PortUser{5, QStringLiteral("cat")}}
        << "other programs have this port open: picocom (pid 4242), cat (pid 5)";
    QTest::newRow("nothing") << LineFault() << none << nobody << "";
}

void TestFaults::faultWords()
{
    QFETCH(LineFault, line);
    QFETCH(FileFault, file);
    QFETCH(QList<PortUser>, others);
    QFETCH(QString, words);
    const QString said = RunMessages::lineFault(line) + RunMessages::fileFault(file) +
                         RunMessages::otherPrograms(others);
    QCOMPARE(said, words);
}

// A silence may be another program's doing: its words name the programs
// that have the port open, and only a silence's do.
void TestFaults::silenceNamesOthers_data()
{
    QTest::addColumn<Updater::Result>("result");
    QTest::addColumn<QString>("words");
    const QList<PortUser> picocom{PortUser{4242, QStringLiteral("picocom")}};
    Updater::Result silent;
    silent.outcome = Updater::Outcome::timeOut;
    silent.state = Updater::State::stateData;
    silent.offset = 132;
    silent.others = picocom;
    QTest::newRow("stopped answering, another program on the port")
        << silent
        << "device stopped answering at offset 132; another program has this port open: "
           "picocom (pid 4242)";
    Updater::Result alone = silent;
    alone.others.clear();
    QTest::newRow("stopped answering, nobody else")
        << alone << "device stopped answering at offset 132";
    Updater::Result cancelled = silent;
    cancelled.outcome = Updater::Outcome::cancelled;
    QTest::newRow("cancelled: no silence")
        << cancelled << "device cancelled the update at offset 132";
}

void TestFaults::silenceNamesOthers()
{
    QFETCH(Updater::Result, result);
    QFETCH(QString, words);
    QCOMPARE(RunMessages::outcome(result, RunMessages::Facts()), words);
}

// Why an image could not be taken from the file, said to whoever chose it.
void TestFaults::imageNotTakenWords_data()
{
    QTest::addColumn<SnapshotLoader::Failure>("failure");
    QTest::addColumn<FileFault>("fault");
    QTest::addColumn<QString>("words");
    QTest::newRow("rewritten while read") << SnapshotLoader::Failure::changed << FileFault()
                                          << "the file changed while it was being read";
    QTest::newRow("cut short while read")
        << SnapshotLoader::Failure::unreadable << FileFault{FileFault::Kind::shrank, 0, {}}
        << "the file is shorter than when it was opened";
    QTest::newRow("a read refused")
        << SnapshotLoader::Failure::unreadable
        << FileFault{FileFault::Kind::system, EIO, QStringLiteral("Input/output error")}
        << QString::fromLocal8Bit(std::strerror(EIO));
}

void TestFaults::imageNotTakenWords()
{
    QFETCH(SnapshotLoader::Failure, failure);
    QFETCH(FileFault, fault);
    QFETCH(QString, words);
    QCOMPARE(RunMessages::imageNotTaken(failure, fault), words);
}

// A slow adapter's words end in this system's fix, for the port it names.
void TestFaults::slowAdapterWords()
{
    const SlowAdapter adapter{QStringLiteral("ttyUSB0"), 16, 4};
    QCOMPARE(
        RunMessages::slowAdapter(adapter),
        QStringLiteral("ttyUSB0: the adapter holds replies 16 ms; updates run about 4 times "
                       "slower (echo 1 | sudo tee /sys/class/tty/ttyUSB0/device/latency_timer)"));
}

QTEST_MAIN(TestFaults)
#include "tst_faults.moc"
