// The command line as people run it: the real vorbyupdate-cli in its own
// process, the devices simulated on real pseudo-terminals in this process
// (served by this test's event loop while the program runs), the firmware a
// real file in a temporary folder. Each run is judged by what a script sees
// (exit status, the JSON lines, stderr) and by what each device received.
#include "devicerun.h"
#include "devicesim.h"
#include "eventwait.h"
#include "firmwareimage.h"
#include "messages.h"
#include "otherprogram.h"
#include "outsideprograms.h"
#include "portwatcher.h"
#include "reporter.h"
#include "shellwords.h"

#include <QCryptographicHash>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QRegularExpression>
#include <QScopeGuard>
#include <QSerialPortInfo>
#include <QTcpServer>
#include <QTemporaryDir>
#include <QTest>
#include <QTimer>

#include <algorithm>
#include <climits>
#include <cstring>
#include <limits>
#include <memory>
#include <vector>

#include <fcntl.h>
#include <linux/fs.h>
#include <linux/loop.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <sys/un.h>
#include <termios.h>
#include <unistd.h>

using namespace vorby;

Q_DECLARE_METATYPE(DeviceFaults)

namespace {

constexpr int kImageSize = 9999;         // a multiple of neither 4 nor 1024
constexpr int kTinyImageSize = 5;        // one packet and a byte
constexpr int kWholeImageSize = 8;       // two packets: no padding
constexpr int kLargeImageSize = 1 << 20; // long enough to be caught mid-update
constexpr int kCaughtPackets = 100;      // packets a device takes before a run is broken off
constexpr int kSlowReplyMs = 10;  // a slow board's answer: 2,500 packets of kImageSize take 25 s
constexpr int kWatchPolls = 5;    // looks at a finished board that must not update it again
constexpr uid_t kNobody = 65534;  // the unprivileged user and group
constexpr int kChildFailed = 127; // the child could not become that user

constexpr quint32 kVersion = 0x00010000;                // DeviceSim's 1.0 unless told otherwise
const QString kVersionHex = QStringLiteral("00000100"); // the same, as the reply carries it
const QStringList kJsonKeys = {
    QStringLiteral("bytes"),          QStringLiteral("fileSha256"),
    QStringLiteral("keyId"),          QStringLiteral("message"),
    QStringLiteral("port"),           QStringLiteral("result"),
    QStringLiteral("seconds"),        QStringLiteral("sha256"),
    QStringLiteral("trustedComment"), QStringLiteral("trustedCommentHex"),
    QStringLiteral("version")};

// The tally ends what err says: the counts as given, then the station's
// figures, boards per hour as the clock makes it ("-" before there is a
// pace) and the first-pass yield as given.
bool tallyEnds(const QByteArray &err, const QString &counts, const QString &yield,
               const QString &end = QStringLiteral("\n"))
{
    const QRegularExpression form(QRegularExpression::escape(counts) +
                                  QStringLiteral("; boards per hour (-|\\d+), first-pass yield ") +
                                  QRegularExpression::escape(yield) +
                                  QRegularExpression::escape(end) + QStringLiteral("\\z"));
    return form.match(QString::fromLocal8Bit(err)).hasMatch();
}

enum class FileKind
{
    image,   // kImageSize random bytes
    tiny,    // kTinyImageSize random bytes
    whole,   // kWholeImageSize random bytes
    empty,   // exists, no bytes
    missing, // named but not there
    socket,  // a Unix socket where the file should be
    none     // no FILE argument
};

QString sha256Hex(const QByteArray &bytes)
{
    return QString::fromLatin1(QCryptographicHash::hash(bytes, QCryptographicHash::Sha256).toHex());
}

int countType(const QList<HostFrame> &frames, quint8 type)
{
    return int(std::count_if(frames.begin(), frames.end(),
                             [type](const HostFrame &f) { return f.type() == type; }));
}

// A Unix socket bound at path; it stays in the folder when the descriptor goes.
bool bindSocket(const QString &path)
{
    const QByteArray name = QFile::encodeName(path);
    sockaddr_un address = {};
    address.sun_family = AF_UNIX;
    if (size_t(name.size()) >= sizeof address.sun_path)
        return false;
    std::memcpy(address.sun_path, name.constData(), size_t(name.size()));
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    const bool bound =
        fd >= 0 && ::bind(fd, reinterpret_cast<const sockaddr *>(&address), sizeof address) == 0;
    if (fd >= 0)
        ::close(fd);
    return bound;
}

// A device and what it is expected to come to.
std::unique_ptr<DeviceSim> openDevice(const DeviceFaults &faults)
{
    auto device = std::make_unique<DeviceSim>();
    device->setFaults(faults);
    return device->openPty() ? std::move(device) : nullptr;
}

bool waitFinished(QProcess &cli)
{
    return waitUntil([&] { return cli.state() == QProcess::NotRunning; }, kLongRunMs);
}

// Complete lines of out, read as they come.
QList<QByteArray> lines(const QByteArray &out)
{
    QList<QByteArray> all = out.split('\n');
    all.removeLast(); // the unfinished rest (empty after a final newline)
    return all;
}

// Collects the program's stdout into out, serving the devices meanwhile,
// until it holds count complete lines.
bool waitForLines(QProcess &cli, QByteArray &out, int count)
{
    return waitUntil(
        [&] {
            out += cli.readAllStandardOutput();
            return lines(out).size() >= count;
        },
        kLongRunMs);
}

// A pipe already full of lines of 'x', as a reader that has stopped leaves
// it: the next write to pipe[1] would block; pipe[0] reads without waiting.
bool fullPipe(int pipe[2])
{
    if (::pipe2(pipe, O_CLOEXEC | O_NONBLOCK) != 0)
        return false;
    const QByteArray filler = QByteArray(PIPE_BUF - 1, 'x') + '\n';
    while (::write(pipe[1], filler.constData(), size_t(filler.size())) > 0)
        continue;
    return ::fcntl(pipe[1], F_SETFL, 0) == 0;
}

// The command line with out as its stdout.
void startWithStdout(QProcess &cli, int out, const QStringList &args)
{
    cli.setChildProcessModifier([out] { ::dup2(out, STDOUT_FILENO); });
    cli.start(QStringLiteral(VORBY_CLI), args);
}

// The command line watching dir's tty* names, quiet, with --json summaries.
void watchTtys(QProcess &cli, const QTemporaryDir &dir, const QString &file)
{
    cli.start(QStringLiteral(VORBY_CLI),
              {QStringLiteral("--json"), QStringLiteral("-q"), QStringLiteral("-w"),
               dir.filePath(QStringLiteral("tty*")), file});
}

// A --json line, or a description of what is wrong with it.
QJsonObject summary(const QByteArray &line, QString *problem)
{
    QJsonParseError error;
    const QJsonDocument doc = QJsonDocument::fromJson(line, &error);
    if (!doc.isObject()) {
        *problem = QStringLiteral("not a JSON object: %1 (%2)")
                       .arg(QString::fromUtf8(line), error.errorString());
        return QJsonObject();
    }
    const QJsonObject object = doc.object();
    QStringList keys = object.keys();
    keys.sort();
    if (keys != kJsonKeys)
        *problem = QStringLiteral("keys %1").arg(keys.join(QLatin1Char(',')));
    return object;
}

// cli with --json summaries and the results log at logPath, updating ports
// with file.
void startLogged(QProcess &cli, const QString &logPath, const QStringList &ports,
                 const QString &file)
{
    QStringList args{QStringLiteral("--json"), QStringLiteral("--log"), logPath};
    for (const QString &port : ports)
        args << QStringLiteral("-p") << port;
    cli.start(QStringLiteral(VORBY_CLI), args << file);
}

// Waits, collecting cli's stderr in err, until every board has taken the
// whole image and err has said (when not empty); cli still runs then and
// has reported none of them: their records are not on the disk.
void checkUpdatedUnreported(QProcess &cli, QByteArray &err, const std::vector<DeviceSim *> &boards,
                            const QByteArray &said)
{
    QVERIFY2(waitUntil(
                 [&] {
                     err += cli.readAllStandardError();
                     return cli.state() == QProcess::NotRunning ||
                            (std::all_of(boards.begin(), boards.end(),
                                         [](const DeviceSim *b) { return b->endReplied(); }) &&
                             err.contains(said));
                 },
                 kLongRunMs),
             err.constData());
    QVERIFY2(cli.state() == QProcess::Running,
             qPrintable(QStringLiteral("ended with %1: %2").arg(cli.exitCode()).arg(err)));
    QCOMPARE(cli.readAllStandardOutput(), QByteArray());
}

// cli, told to end while the results log held the records of the boards
// updated on ports (for reason), ends within its few seconds for the
// records (here a limit well past them) with status 1: stderr says how many
// records were not written and why, then each as the JSON line the log
// would have held; stdout has each board's summary marked as not in the log,
// and the tally counts none of them as plain updated.
void checkEndedLeavingRecords(QProcess &cli, QByteArray err, const QByteArray &reason,
                              QStringList ports, const QString &file)
{
    constexpr int kEndWaitMs = 30000; // the program ends within 10 s; loaded machines are slow
    QVERIFY(waitUntil([&] { return cli.state() == QProcess::NotRunning; }, kEndWaitMs));
    QCOMPARE(cli.exitStatus(), QProcess::NormalExit);
    QCOMPARE(cli.exitCode(), 1);
    err += cli.readAllStandardError();
    const qsizetype count = ports.size();
    const QByteArray said = QByteArray::number(count) +
                            (count == 1 ? " record was" : " records were") +
                            " NOT written to the results log (" + reason +
                            "); they follow on stderr, one JSON line each\n";
    const qsizetype at = err.indexOf(said);
    QVERIFY2(at >= 0, err.constData());
    const QList<QByteArray> handedOn = lines(err.mid(at + said.size())).mid(0, count);
    QStringList recorded;
    for (const QByteArray &line : handedOn) {
        const QJsonObject record = QJsonDocument::fromJson(line).object();
        QCOMPARE(record.value(QStringLiteral("result")).toString(), QStringLiteral("updated"));
        QCOMPARE(record.value(QStringLiteral("file")).toString(), file);
        recorded << record.value(QStringLiteral("port")).toString();
    }
    QStringList shown;
    for (const QByteArray &line : lines(cli.readAllStandardOutput())) {
        const QJsonObject summary = QJsonDocument::fromJson(line).object();
        QCOMPARE(summary.value(QStringLiteral("result")).toString(), QStringLiteral("updated"));
        const QString message = summary.value(QStringLiteral("message")).toString();
        QVERIFY2(message.endsWith(QStringLiteral(" NOT in the results log")), qPrintable(message));
        shown << summary.value(QStringLiteral("port")).toString();
    }
    ports.sort();
    recorded.sort();
    shown.sort();
    QCOMPARE(recorded, ports);
    QCOMPARE(shown, ports);
    const QString counts =
        QStringLiteral("updated 0, failed 0, stopped 0, updated but NOT in the results log %1")
            .arg(count);
    QVERIFY2(tallyEnds(err, counts, QStringLiteral("100.0 %")), err.constData());
}

// A file system that can be frozen (fsfreeze), as an administrator's
// snapshot or a failing disk holds one: a write to it waits in the kernel,
// beyond any signal's reach, until it is thawed. ext4 in a file of its own,
// on a loop device, mounted at a folder of its own (as root). Thawed and
// taken away again when it goes, whatever the test left in it.
class FrozenDisk
{
public:
    static constexpr qint64 kSize = 16 << 20;

    FrozenDisk() = default;
    FrozenDisk(const FrozenDisk &) = delete;
    FrozenDisk &operator=(const FrozenDisk &) = delete;
    ~FrozenDisk()
    {
        thaw();
        for (int fd : {folderFd, loopFd}) {
            if (fd >= 0)
                ::close(fd);
        }
        if (mounted)
            ::umount2(QFile::encodeName(mountPoint()).constData(), MNT_DETACH);
    }

    // Makes and mounts it; false with problem saying why.
    bool make()
    {
        const QString file = dir.filePath(QStringLiteral("disk.ext4"));
        QFile image(file);
        if (!image.open(QIODevice::WriteOnly) || !image.resize(kSize))
            return fail(QStringLiteral("cannot make ") + file);
        image.close();
        QProcess mkfs;
        mkfs.start(QString::fromLocal8Bit(outside::kMkfsExt4),
                   {QStringLiteral("-q"), QStringLiteral("-F"), file});
        if (!mkfs.waitForFinished(kLongRunMs) || mkfs.exitCode() != 0)
            return fail(QString::fromLocal8Bit(mkfs.readAllStandardError()));
        const QString device = attach(file);
        if (device.isEmpty())
            return false;
        const QByteArray point = QFile::encodeName(mountPoint());
        if (!QDir().mkpath(mountPoint()) || ::mount(QFile::encodeName(device).constData(),
                                                    point.constData(), "ext4", 0, nullptr) != 0)
            return fail(QStringLiteral("cannot mount %1: %2").arg(device, std::strerror(errno)));
        mounted = true;
        ::close(loopFd);
        loopFd = -1;
        folderFd = ::open(point.constData(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        return folderFd >= 0 || fail(QStringLiteral("cannot open ") + mountPoint());
    }
    QString mountPoint() const { return dir.filePath(QStringLiteral("mnt")); }
    bool freeze()
    {
        frozen = ::ioctl(folderFd, FIFREEZE, 0) == 0;
        return frozen;
    }
    void thaw()
    {
        if (frozen)
            ::ioctl(folderFd, FITHAW, 0);
        frozen = false;
    }

    QString problem;

private:
    bool fail(const QString &why)
    {
        problem = why;
        return false;
    }
    // The loop device that now holds file, open in loopFd (its last close
    // before it is mounted would let it go; once unmounted it goes by
    // itself); empty with problem saying why.
    QString attach(const QString &file)
    {
        constexpr int kTries = 10; // other programs take free loop devices too
        const int control = ::open("/dev/loop-control", O_RDWR | O_CLOEXEC);
        const int backing = ::open(QFile::encodeName(file).constData(), O_RDWR | O_CLOEXEC);
        QString device;
        for (int i = 0; i < kTries && control >= 0 && backing >= 0 && device.isEmpty(); ++i) {
            const int number = ::ioctl(control, LOOP_CTL_GET_FREE);
            const QString name = QStringLiteral("/dev/loop%1").arg(number);
            const int loop =
                number < 0 ? -1 : ::open(QFile::encodeName(name).constData(), O_RDWR | O_CLOEXEC);
            loop_config config = {};
            config.fd = __u32(backing);
            config.info.lo_flags = LO_FLAGS_AUTOCLEAR;
            if (loop >= 0 && ::ioctl(loop, LOOP_CONFIGURE, &config) == 0) {
                device = name;
                loopFd = loop;
            } else if (loop >= 0) {
                ::close(loop);
            }
        }
        if (device.isEmpty())
            fail(QStringLiteral("no loop device: %1").arg(std::strerror(errno)));
        for (int fd : {control, backing}) {
            if (fd >= 0)
                ::close(fd);
        }
        return device;
    }

    QTemporaryDir dir;
    int folderFd = -1;
    int loopFd = -1; // the loop device, until it is mounted
    bool mounted = false;
    bool frozen = false;
};

// A terminal for the program's stderr, as a user's shell gives it: a
// pseudo-terminal with the usual line discipline (echo, Ctrl-C as SIGINT),
// the program's controlling terminal, of a set width.
class Terminal
{
public:
    static constexpr int kColumns = 100;
    static constexpr int kRows = 24;
    static constexpr char kInterrupt = '\x03'; // Ctrl-C

    Terminal()
    {
        master = ::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
        if (master < 0 || ::grantpt(master) != 0 || ::unlockpt(master) != 0)
            return;
        slave = QByteArray(::ptsname(master));
        winsize size = {};
        size.ws_col = kColumns;
        size.ws_row = kRows;
        ::ioctl(master, TIOCSWINSZ, &size);
        ::fcntl(master, F_SETFL, ::fcntl(master, F_GETFL) | O_NONBLOCK);
    }
    ~Terminal()
    {
        if (master >= 0)
            ::close(master);
    }
    Terminal(const Terminal &) = delete;
    Terminal &operator=(const Terminal &) = delete;

    bool isOpen() const { return !slave.isEmpty(); }

    // Starts cli in a session of its own, this terminal its controlling
    // terminal and its stderr (stdout stays a pipe).
    void start(QProcess &cli, const QStringList &args) const
    {
        const QByteArray path = slave;
        cli.setChildProcessModifier([path] {
            ::setsid();
            const int fd = ::open(path.constData(), O_RDWR);
            ::ioctl(fd, TIOCSCTTY, 0);
            ::dup2(fd, STDERR_FILENO);
            ::close(fd);
        });
        cli.start(QStringLiteral(VORBY_CLI), args);
    }

    // Everything the terminal has shown so far.
    QByteArray read()
    {
        char buffer[4096];
        ssize_t n = 0;
        while ((n = ::read(master, buffer, sizeof buffer)) > 0)
            shown.append(buffer, n);
        return shown;
    }

    // As a user at the keyboard: the line discipline echoes ^C and signals
    // the program.
    bool interrupt() const { return ::write(master, &kInterrupt, 1) == 1; }

private:
    int master = -1;
    QByteArray slave;
    QByteArray shown;
};

} // namespace

class TestCli : public QObject
{
    Q_OBJECT

private slots:
    void runs_data();
    void runs();
    void fileRewrittenMidBatch_data();
    void fileRewrittenMidBatch();
    void interruptedPorts();
    void badOffsetThenSilence();
    void otherProgramOnThePort();
    void information_data();
    void information();
    void station();
    void stationLosesPort();
    void watchedFolderAppears();
    void portNameEscaped();
    void staleLockFile();
    void terminalBoard();
    void terminalRowGone();
    void interruptedOnTerminal();
    void sameDevice_data();
    void sameDevice();
    void watchedAliases();
    void busyPort();
    void permanentAdapter_data();
    void permanentAdapter();
    void quickReplugAfterLoss();
    void linkLeadsNowhere();
    void hangUp();
    void stdoutNotRead();
    void stdoutBacklog();
    void resultsLog();
    void terminatedWithRecordsWaiting();
    void terminatedWithDiskFrozen();
    void undecodableNames_data();
    void undecodableNames();
};

void TestCli::runs_data()
{
    QTest::addColumn<QList<DeviceFaults>>("devices"); // each on its own pty, given as --port
    QTest::addColumn<FileKind>("file");
    QTest::addColumn<QStringList>("options");
    QTest::addColumn<int>("status");
    QTest::addColumn<QStringList>("results"); // per device, as --json names them; empty: none
    // Per device, its summary line as a regular expression: <port> stands for
    // its port, <asked> for the last offset it asked for.
    QTest::addColumn<QStringList>("messages");
    // Regular expressions stderr must match: <port> is the first device's
    // port, <file> the firmware file. In options, <sha256> stands for the
    // padded image's SHA-256 in upper case, <fileSha256> for the file's own,
    // <dir> for the temporary folder, <fifo> for a FIFO in it and <takenPort>
    // for a TCP port this test listens on.
    QTest::addColumn<QStringList>("diagnostics");

    const DeviceFaults normal;
    DeviceFaults silent;
    silent.silenceAfter = 300;
    DeviceFaults deaf;
    deaf.deafProbes = std::numeric_limits<int>::max();
    DeviceFaults cancelling;
    cancelling.cancelAt = 4096;
    DeviceFaults refusing;
    refusing.cancelAtEnd = true;
    DeviceFaults skipping; // asks for the end right after the first packet
    skipping.skipTo = kImageSize;
    DeviceFaults pastTheEnd; // then for an offset 1 MiB past the end, and waits
    pastTheEnd.skipTo = kImageSize + (1 << 20);

    const QString updated = QStringLiteral("updated");
    const QString updatedLine = QStringLiteral(
        "^<port>: updated, image of 10000 bytes \\(file of 9999 bytes padded to whole packets\\) "
        "in [0-9.]+ s \\(\\d+ B/s\\), sha256 [0-9a-f]{64}$");
    const QStringList json = {QStringLiteral("--json")};
    const QStringList quietJson = {QStringLiteral("--json"), QStringLiteral("--quiet")};
    const QString quietStderr = QStringLiteral("\\A\\z");
    const QString tryHelp = QStringLiteral("\\nTry 'vorbyupdate-cli --help'\\.\\n\\z");

    QTest::newRow("one device")
        << QList<DeviceFaults>{normal} << FileKind::image << json << 0 << QStringList{updated}
        << QStringList{updatedLine} // Progress on stderr, a plain line every 10 % with the rate and
                                    // the time left, as stderr is no terminal here.
        << QStringList{QStringLiteral("\\A(<port>: (looking for the device|device version "
                                      "00000100, sending the file|[1-9]0 %, \\d+ B/s, "
                                      "\\d+:\\d\\d left)\\n)+\\z"),
                       QStringLiteral("\\n<port>: 50 %, "), QStringLiteral("\\n<port>: 90 %, ")};
    // Several ports: the tally on stderr, even when quiet.
    QTest::newRow("four at once, one falls silent")
        << QList<DeviceFaults>{normal, normal, silent, normal} << FileKind::image << quietJson << 1
        << QStringList{updated, updated, QStringLiteral("timeout"), updated}
        << QStringList{updatedLine, updatedLine,
                       QStringLiteral("^<port>: device stopped answering at offset <asked>$"),
                       updatedLine}
        << QStringList{QStringLiteral("\\Aupdated 3, failed 1, stopped 0; boards per hour "
                                      "(-|\\d+), first-pass yield 75\\.0 %\\n\\z")};
    QTest::newRow("nobody answers")
        << QList<DeviceFaults>{deaf} << FileKind::image
        << (quietJson + QStringList{QStringLiteral("--find-timeout"), QStringLiteral("1")}) << 1
        << QStringList{QStringLiteral("no-device")}
        << QStringList{QStringLiteral("^<port>: no device answering within 1 s$")}
        << QStringList{quietStderr};
    QTest::newRow("human summary: device cancels")
        << QList<DeviceFaults>{cancelling} << FileKind::image << QStringList{QStringLiteral("-q")}
        << 1 << QStringList{}
        << QStringList{QStringLiteral("^<port>: device cancelled the update at offset <asked>$")}
        << QStringList{quietStderr};
    QTest::newRow("device cancels")
        << QList<DeviceFaults>{cancelling} << FileKind::image << quietJson << 1
        << QStringList{QStringLiteral("cancelled")}
        << QStringList{QStringLiteral("^<port>: device cancelled the update at offset <asked>$")}
        << QStringList{quietStderr};
    QTest::newRow("device refuses the image at the end")
        << QList<DeviceFaults>{refusing} << FileKind::image << quietJson << 1
        << QStringList{QStringLiteral("cancelled")}
        << QStringList{QStringLiteral(
               "^<port>: device refused the image at the end of the update$")}
        << QStringList{quietStderr};
    // Updated only when the device asked for every byte: the end asked for
    // early is no update, and an offset past the end is refused.
    QTest::newRow("device asks for the end after the first packet")
        << QList<DeviceFaults>{skipping} << FileKind::image << quietJson << 1
        << QStringList{QStringLiteral("incomplete")}
        << QStringList{QStringLiteral("^<port>: update incomplete: device asked for the end but "
                                      "never for 9996 bytes of the image$")}
        << QStringList{quietStderr};
    QTest::newRow("device asks 1 MiB past the end")
        << QList<DeviceFaults>{pastTheEnd} << FileKind::image << quietJson << 1
        << QStringList{QStringLiteral("timeout")}
        << QStringList{QStringLiteral("^<port>: device asked for a bad offset \\(1058575\\) and "
                                      "then stopped answering$")}
        << QStringList{quietStderr};
    QTest::newRow("empty file") << QList<DeviceFaults>{normal} << FileKind::empty << json << 3
                                << QStringList{} << QStringList{}
                                << QStringList{QStringLiteral("\\Avorbyupdate-cli: cannot use "
                                                              "<file>: the file is empty\\n\\z")};
    QTest::newRow("missing file")
        << QList<DeviceFaults>{normal, normal} << FileKind::missing << json << 3 << QStringList{}
        << QStringList{}
        << QStringList{QStringLiteral("\\Avorbyupdate-cli: cannot use <file>: no such file\\n\\z")};
    QTest::newRow("socket as file")
        << QList<DeviceFaults>{normal} << FileKind::socket << json << 3 << QStringList{}
        << QStringList{}
        << QStringList{
               QStringLiteral("\\Avorbyupdate-cli: cannot use <file>: not a regular file\\n\\z")};
    QTest::newRow("--find-timeout -0")
        << QList<DeviceFaults>{normal} << FileKind::image
        << QStringList{QStringLiteral("--find-timeout"), QStringLiteral("-0")} << 2 << QStringList{}
        << QStringList{}
        << QStringList{QStringLiteral("\\Avorbyupdate-cli: --find-timeout wants seconds from 0 "
                                      "to \\d+, not '-0'") +
                       tryHelp};
    // A settle time shorter than a few probes cannot tell a restart from a
    // new board: refused, naming the least.
    QTest::newRow("--settle 0.2")
        << QList<DeviceFaults>{normal} << FileKind::image
        << QStringList{QStringLiteral("--settle"), QStringLiteral("0.2")} << 2 << QStringList{}
        << QStringList{}
        << QStringList{QStringLiteral("\\Avorbyupdate-cli: --settle wants seconds from 0.5 "
                                      "to \\d+, not '0.2'") +
                       tryHelp};
    QTest::newRow("pinned image") << QList<DeviceFaults>{normal} << FileKind::image
                                  << (quietJson + QStringList{QStringLiteral("--expect-sha256"),
                                                              QStringLiteral("<sha256>")})
                                  << 0 << QStringList{updated} << QStringList{updatedLine}
                                  << QStringList{quietStderr};
    // What sha256sum prints, whole or its hash alone: the file's own hash.
    const QString tinyLine = QStringLiteral(
        "^<port>: updated, image of 8 bytes \\(file of 5 bytes padded to whole packets\\) "
        "in [0-9.]+ s \\(\\d+ B/s\\), sha256 [0-9a-f]{64}$");
    QTest::newRow("pinned by the file's own hash")
        << QList<DeviceFaults>{normal} << FileKind::tiny
        << (quietJson +
            QStringList{QStringLiteral("--expect-sha256"), QStringLiteral("<fileSha256>")})
        << 0 << QStringList{updated} << QStringList{tinyLine} << QStringList{quietStderr};
    QTest::newRow("pinned by a sha256sum line")
        << QList<DeviceFaults>{normal} << FileKind::image
        << (quietJson + QStringList{QStringLiteral("--expect-sha256"),
                                    QStringLiteral("<fileSha256>  fw.vyf\n")})
        << 0 << QStringList{updated} << QStringList{updatedLine} << QStringList{quietStderr};
    const QString otherSha = QString(64, QLatin1Char('a'));
    QTest::newRow("another image pinned")
        << QList<DeviceFaults>{normal, normal} << FileKind::image
        << (json + QStringList{QStringLiteral("--expect-sha256"), otherSha}) << 3 << QStringList{}
        << QStringList{}
        << QStringList{
               QStringLiteral("\\Avorbyupdate-cli: cannot use <file>: the pinned SHA-256 ") +
               otherSha +
               QStringLiteral(" is neither the file's, [0-9a-f]{64} \\(what sha256sum "
                              "prints\\), nor that of its image padded with 0xFF to whole "
                              "packets, [0-9a-f]{64}\\n\\z")};
    QTest::newRow("another image pinned, no padding")
        << QList<DeviceFaults>{normal} << FileKind::whole
        << (json + QStringList{QStringLiteral("--expect-sha256"), otherSha}) << 3 << QStringList{}
        << QStringList{}
        << QStringList{
               QStringLiteral("\\Avorbyupdate-cli: cannot use <file>: the pinned SHA-256 ") +
               otherSha +
               QStringLiteral(" is not the file's, [0-9a-f]{64} \\(what sha256sum "
                              "prints\\)\\n\\z")};
    QTest::newRow("pin not hex")
        << QList<DeviceFaults>{normal} << FileKind::image
        << QStringList{QStringLiteral("--expect-sha256"), QStringLiteral("12ab")} << 2
        << QStringList{} << QStringList{}
        << QStringList{QStringLiteral("\\Avorbyupdate-cli: --expect-sha256 wants 64 hex digits, "
                                      "as sha256sum prints them, not '12ab'") +
                       tryHelp};
    QTest::newRow("log cannot be written")
        << QList<DeviceFaults>{normal} << FileKind::image
        << QStringList{QStringLiteral("--log"), QStringLiteral("<dir>")} << 2 << QStringList{}
        << QStringList{}
        << QStringList{QStringLiteral("\\Avorbyupdate-cli: cannot write the log: <dir> is a "
                                      "folder, not a regular file\\n\\z")};
    // Opening a FIFO for writing would wait for a reader before any port.
    QTest::newRow("log on a FIFO")
        << QList<DeviceFaults>{normal} << FileKind::image
        << QStringList{QStringLiteral("--log"), QStringLiteral("<fifo>")} << 2 << QStringList{}
        << QStringList{}
        << QStringList{QStringLiteral("\\Avorbyupdate-cli: cannot write the log: <dir>/fifo is a "
                                      "FIFO, not a regular file\\n\\z")};
    // Options that are right, a resource that is not there: the reason,
    // no hint at --help.
    QTest::newRow("--http port taken")
        << QList<DeviceFaults>{normal} << FileKind::image
        << QStringList{QStringLiteral("--http"), QStringLiteral("<takenPort>")} << 2
        << QStringList{} << QStringList{}
        << QStringList{QStringLiteral("\\Avorbyupdate-cli: cannot serve HTTP on "
                                      "http://127\\.0\\.0\\.1:\\d+/: [^\\n]*in use\\n\\z")};
    QTest::newRow("--http-host without --http")
        << QList<DeviceFaults>{normal} << FileKind::image
        << QStringList{QStringLiteral("--http-host"), QStringLiteral("line3-st2")} << 2
        << QStringList{} << QStringList{}
        << QStringList{QStringLiteral("\\Avorbyupdate-cli: --http-host goes with --http") +
                       tryHelp};
    QTest::newRow("--http-host not a name")
        << QList<DeviceFaults>{normal} << FileKind::image
        << QStringList{QStringLiteral("--http"), QStringLiteral("0"), QStringLiteral("--http-host"),
                       QStringLiteral("st2/evil")}
        << 2 << QStringList{} << QStringList{}
        << QStringList{QStringLiteral("\\Avorbyupdate-cli: --http-host wants a host name "
                                      "\\(line3-station2, station2\\.plant\\.example\\), not "
                                      "'st2/evil'") +
                       tryHelp};
    QTest::newRow("unknown option")
        << QList<DeviceFaults>{normal} << FileKind::image << QStringList{QStringLiteral("--bogus")}
        << 2 << QStringList{} << QStringList{}
        << QStringList{QStringLiteral("\\Avorbyupdate-cli: Unknown option 'bogus'\\.") + tryHelp};
    QTest::newRow("no FILE") << QList<DeviceFaults>{normal} << FileKind::none << json << 2
                             << QStringList{} << QStringList{}
                             << QStringList{QStringLiteral("\\Avorbyupdate-cli: no firmware FILE "
                                                           "given") +
                                            tryHelp};
    QTest::newRow("--watch with --port")
        << QList<DeviceFaults>{normal} << FileKind::image
        << QStringList{QStringLiteral("--watch"), QStringLiteral("/dev/serial/by-id/*")} << 2
        << QStringList{} << QStringList{}
        << QStringList{QStringLiteral("\\Avorbyupdate-cli: --watch and --port do not go together") +
                       tryHelp};
    // A relative pattern would match names in the current folder, which are
    // not the paths of ports.
    QTest::newRow("relative --watch")
        << QList<DeviceFaults>{} << FileKind::image
        << QStringList{QStringLiteral("--watch"), QStringLiteral("pts*")} << 2 << QStringList{}
        << QStringList{}
        << QStringList{QStringLiteral("\\Avorbyupdate-cli: --watch wants a pattern of full "
                                      "paths, starting with '/', not 'pts\\*'") +
                       tryHelp};
    QTest::newRow("neither --port nor --watch")
        << QList<DeviceFaults>{} << FileKind::image << json << 2 << QStringList{} << QStringList{}
        << QStringList{QStringLiteral("\\Avorbyupdate-cli: no port to update: give --port NAME "
                                      "or --watch PATTERN") +
                       tryHelp};
}

void TestCli::runs()
{
    QFETCH(QList<DeviceFaults>, devices);
    QFETCH(FileKind, file);
    QFETCH(QStringList, options);
    QFETCH(int, status);
    QFETCH(QStringList, results);
    QFETCH(QStringList, messages);
    QFETCH(QStringList, diagnostics);

    QTemporaryDir dir;
    const QString path = dir.filePath(QStringLiteral("fw.vyf"));
    const QByteArray content = file == FileKind::image   ? randomImage(kImageSize, 42)
                               : file == FileKind::tiny  ? randomImage(kTinyImageSize, 42)
                               : file == FileKind::whole ? randomImage(kWholeImageSize, 42)
                                                         : QByteArray();
    if (file != FileKind::missing && file != FileKind::socket && file != FileKind::none)
        QVERIFY(writeImageFile(path, content));
    if (file == FileKind::socket)
        QVERIFY(bindSocket(path));
    const QByteArray image = paddedImage(content);

    std::vector<std::unique_ptr<DeviceSim>> sims;
    QStringList args = options;
    args.replaceInStrings(QStringLiteral("<sha256>"), sha256Hex(image).toUpper());
    args.replaceInStrings(QStringLiteral("<fileSha256>"), sha256Hex(content));
    args.replaceInStrings(QStringLiteral("<dir>"), dir.path());
    if (args.contains(QStringLiteral("<fifo>"))) {
        const QString fifo = dir.filePath(QStringLiteral("fifo"));
        QCOMPARE(::mkfifo(QFile::encodeName(fifo).constData(), 0644), 0);
        args.replaceInStrings(QStringLiteral("<fifo>"), fifo);
    }
    QTcpServer taken;
    if (args.contains(QStringLiteral("<takenPort>"))) {
        QVERIFY(taken.listen(QHostAddress::LocalHost));
        args.replaceInStrings(QStringLiteral("<takenPort>"), QString::number(taken.serverPort()));
    }
    for (const DeviceFaults &faults : std::as_const(devices)) {
        sims.push_back(openDevice(faults));
        QVERIFY(sims.back());
        args << QStringLiteral("--port") << sims.back()->slavePath();
    }
    if (file != FileKind::none)
        args << path;

    QProcess cli;
    cli.start(QStringLiteral(VORBY_CLI), args);
    QVERIFY2(cli.waitForStarted(), qPrintable(cli.errorString()));
    QVERIFY(waitFinished(cli));
    QCOMPARE(cli.exitStatus(), QProcess::NormalExit);
    const QString err = QString::fromLocal8Bit(cli.readAllStandardError());
    QCOMPARE(cli.exitCode(), status);

    const QString firstPort = sims.empty() ? QString() : sims.front()->slavePath();
    for (QString pattern : std::as_const(diagnostics)) {
        pattern.replace(QStringLiteral("<port>"), QRegularExpression::escape(firstPort))
            .replace(QStringLiteral("<file>"), QRegularExpression::escape(path))
            .replace(QStringLiteral("<dir>"), QRegularExpression::escape(dir.path()));
        QVERIFY2(QRegularExpression(pattern).match(err).hasMatch(),
                 qPrintable(QStringLiteral("stderr does not match %1:\n%2").arg(pattern, err)));
    }

    const QList<QByteArray> out = lines(cli.readAllStandardOutput());
    const bool summaries = !messages.isEmpty();
    QCOMPARE(out.size(), summaries ? qsizetype(sims.size()) : 0);
    if (!summaries) {
        // Refused before any port was opened: nothing reached a device.
        QTest::qWait(kProbeIntervalMs);
        for (const auto &sim : sims)
            QCOMPARE(sim->frameCount(), 0);
        return;
    }

    const bool json = options.contains(QStringLiteral("--json"));
    QList<int> reported;
    for (const QByteArray &line : out) {
        QJsonObject object;
        QString port = QString::fromLocal8Bit(line);
        if (json) {
            QString problem;
            object = summary(line, &problem);
            QVERIFY2(problem.isEmpty(), qPrintable(problem));
            port = object.value(QStringLiteral("port")).toString();
        }
        const auto at = std::find_if(sims.begin(), sims.end(), [&](const auto &sim) {
            return json ? port == sim->slavePath() : port.startsWith(sim->slavePath() + ':');
        });
        QVERIFY2(at != sims.end(), line.constData());
        const int i = int(at - sims.begin());
        QVERIFY2(!reported.contains(i), line.constData()); // one summary per port
        reported << i;
        const DeviceSim &sim = **at;

        QString form = messages.at(i);
        form.replace(QStringLiteral("<port>"), QRegularExpression::escape(sim.slavePath()))
            .replace(QStringLiteral("<asked>"), QString::number(sim.askedOffset()));
        const QString message = json ? object.value(QStringLiteral("message")).toString() : port;
        QVERIFY2(QRegularExpression(form).match(message).hasMatch(),
                 qPrintable(QStringLiteral("%1 does not match %2").arg(message, form)));

        const bool updated = sim.endReplied();
        if (updated)
            QVERIFY(sim.image() == image);
        else
            QVERIFY(image.startsWith(sim.image())); // what it got, it got right
        if (!json)
            continue;
        QCOMPARE(object.value(QStringLiteral("result")).toString(), results.at(i));
        QCOMPARE(updated, results.at(i) == QStringLiteral("updated"));
        QVERIFY(object.value(QStringLiteral("seconds")).toDouble(-1) >= 0);
        if (updated) {
            QCOMPARE(object.value(QStringLiteral("bytes")).toInteger(), qint64(image.size()));
            QCOMPARE(object.value(QStringLiteral("sha256")).toString(), sha256Hex(image));
            QCOMPARE(object.value(QStringLiteral("fileSha256")).toString(), sha256Hex(content));
        } else {
            QVERIFY(object.value(QStringLiteral("bytes")).isNull());
            QVERIFY(object.value(QStringLiteral("sha256")).isNull());
            QVERIFY(object.value(QStringLiteral("fileSha256")).isNull());
        }
        const bool versionCame = countType(sim.frames(), typeByte(MessageType::versionRequest)) > 0;
        if (versionCame)
            QCOMPARE(object.value(QStringLiteral("version")).toString(), kVersionHex);
        else
            QVERIFY(object.value(QStringLiteral("version")).isNull());
    }
}

// Several ports, and the file is changed while they are being updated: in
// place with the same size and modification time (cp -p, a reproducible
// build), which nothing on the file shows, or rebuilt under the same name.
// Every device gets the image taken at the start, and every summary names
// that image's hash; a change that shows is told once on stderr.
void TestCli::fileRewrittenMidBatch_data()
{
    QTest::addColumn<bool>("keepTime"); // in place, same size and time; or rebuilt
    QTest::addColumn<int>("notices");
    QTest::newRow("in place, same size and time") << true << 0;
    QTest::newRow("rebuilt") << false << 1;
}

void TestCli::fileRewrittenMidBatch()
{
    QFETCH(bool, keepTime);
    QFETCH(int, notices);
    constexpr int kPorts = 3;
    constexpr int kSize = 32 * 1024;
    constexpr qint64 kRewriteAt = 16 * 1024;

    QTemporaryDir dir;
    const QString path = dir.filePath(QStringLiteral("fw.vyf"));
    const QByteArray content = randomImage(kSize, 31);
    QVERIFY(writeImageFile(path, content));
    std::vector<std::unique_ptr<DeviceSim>> sims;
    QStringList args = {QStringLiteral("--json")};
    bool rewritten = false;
    for (int i = 0; i < kPorts; ++i) {
        sims.push_back(openDevice(DeviceFaults()));
        QVERIFY(sims.back());
        args << QStringLiteral("-p") << sims.back()->slavePath();
        connect(sims.back().get(), &DeviceSim::hostFrameReceived, this, [&](const HostFrame &f) {
            if (rewritten || f.type() != typeByte(MessageType::dataPacket) ||
                f.askedOffset < kRewriteAt)
                return;
            rewritten = true;
            struct stat before = {};
            QCOMPARE(::stat(QFile::encodeName(path).constData(), &before), 0);
            QVERIFY(writeImageFile(path, randomImage(keepTime ? kSize : kSize + 1, 32)));
            if (!keepTime)
                return;
            const timespec times[2] = {before.st_atim, before.st_mtim};
            QCOMPARE(::utimensat(AT_FDCWD, QFile::encodeName(path).constData(), times, 0), 0);
        });
    }
    args << path;

    QProcess cli;
    cli.start(QStringLiteral(VORBY_CLI), args);
    QVERIFY2(cli.waitForStarted(), qPrintable(cli.errorString()));
    QVERIFY(waitFinished(cli));
    QVERIFY(rewritten);
    QCOMPARE(cli.exitStatus(), QProcess::NormalExit);
    QCOMPARE(cli.exitCode(), 0);

    const QByteArray image = paddedImage(content);
    const QList<QByteArray> all = lines(cli.readAllStandardOutput());
    QCOMPARE(all.size(), qsizetype(kPorts));
    for (const QByteArray &line : all) {
        QString problem;
        const QJsonObject object = summary(line, &problem);
        QVERIFY2(problem.isEmpty(), qPrintable(problem));
        QCOMPARE(object.value(QStringLiteral("result")).toString(), QStringLiteral("updated"));
        QCOMPARE(object.value(QStringLiteral("sha256")).toString(), sha256Hex(image));
    }
    for (const auto &sim : sims)
        QVERIFY(sim->image() == image);
    const QString err = QString::fromLocal8Bit(cli.readAllStandardError());
    const QString notice = QStringLiteral("%1 has changed on disk; this batch keeps sending the "
                                          "image taken at the start (sha256 %2)\n")
                               .arg(path, sha256Hex(image));
    QVERIFY2(err.count(notice) == notices, qPrintable(err));
}

// Ctrl-C with --port: the finished port keeps its result, the unfinished one
// is closed and reported as stopped (not the device's doing, not a failure),
// and the status says not all went well.
void TestCli::interruptedPorts()
{
    QTemporaryDir dir;
    const QString path = dir.filePath(QStringLiteral("fw.vyf"));
    const QByteArray content = randomImage(kImageSize, 7);
    QVERIFY(writeImageFile(path, content));
    DeviceFaults deaf;
    deaf.deafProbes = std::numeric_limits<int>::max();
    const auto waiting = openDevice(deaf);
    const auto answering = openDevice(DeviceFaults());
    QVERIFY(waiting && answering);

    QProcess cli;
    cli.start(QStringLiteral(VORBY_CLI),
              {QStringLiteral("--json"), QStringLiteral("--find-timeout"), QStringLiteral("0"),
               QStringLiteral("-p"), waiting->slavePath(), QStringLiteral("-p"),
               answering->slavePath(), path});
    QVERIFY2(cli.waitForStarted(), qPrintable(cli.errorString()));
    // The answering device is done while the other is still being probed.
    QByteArray out;
    QVERIFY(waitForLines(cli, out, 1));
    QVERIFY(answering->endReplied());
    ::kill(pid_t(cli.processId()), SIGINT);
    QVERIFY(waitFinished(cli));
    QCOMPARE(cli.exitStatus(), QProcess::NormalExit);
    QCOMPARE(cli.exitCode(), 1);
    const QByteArray err = cli.readAllStandardError();
    QVERIFY2(tallyEnds(err, QStringLiteral("\nupdated 1, failed 0, stopped 1"),
                       QStringLiteral("100.0 %")),
             err.constData());

    const QList<QByteArray> all = lines(out + cli.readAllStandardOutput());
    QCOMPARE(all.size(), 2);
    QString problem;
    const QJsonObject first = summary(all.at(0), &problem);
    const QJsonObject second = summary(all.at(1), &problem);
    QVERIFY2(problem.isEmpty(), qPrintable(problem));
    QCOMPARE(first.value(QStringLiteral("port")).toString(), answering->slavePath());
    QCOMPARE(first.value(QStringLiteral("result")).toString(), QStringLiteral("updated"));
    QCOMPARE(second.value(QStringLiteral("port")).toString(), waiting->slavePath());
    QCOMPARE(second.value(QStringLiteral("result")).toString(), QStringLiteral("stopped"));
    QCOMPARE(second.value(QStringLiteral("message")).toString(),
             waiting->slavePath() + QStringLiteral(": interrupted before a device answered"));
    QVERIFY(answering->image() == paddedImage(content));
    QVERIFY(waiting->frameCount() > 0); // it was probed until the end
}

// A device that asks for an offset naming no byte and then falls silent:
// nothing is sent for the request, and the summary tells both.
void TestCli::badOffsetThenSilence()
{
    QTemporaryDir dir;
    const QString path = dir.filePath(QStringLiteral("fw.vyf"));
    QVERIFY(writeImageFile(path, randomImage(kImageSize, 17)));
    DeviceSim device;
    device.setAutoReply(false);
    QVERIFY(device.openPty());
    connect(&device, &DeviceSim::hostFrameReceived, this, [&device](const HostFrame &frame) {
        switch (MessageType(frame.type())) {
        case MessageType::findRequest:
            device.sendReply(MessageType::findReply);
            break;
        case MessageType::versionRequest:
            device.sendReply(MessageType::versionReply, kVersion);
            break;
        case MessageType::startRequest:
            device.sendReply(MessageType::dataRequest, quint32(-1));
            break;
        default:
            break;
        }
    });

    QProcess cli;
    cli.start(QStringLiteral(VORBY_CLI), {QStringLiteral("-q"), QStringLiteral("--json"),
                                          QStringLiteral("-p"), device.slavePath(), path});
    QVERIFY2(cli.waitForStarted(), qPrintable(cli.errorString()));
    QVERIFY(waitFinished(cli));
    QCOMPARE(cli.exitStatus(), QProcess::NormalExit);
    QCOMPARE(cli.exitCode(), 1);
    const QList<QByteArray> all = lines(cli.readAllStandardOutput());
    QCOMPARE(all.size(), 1);
    QString problem;
    const QJsonObject object = summary(all.at(0), &problem);
    QVERIFY2(problem.isEmpty(), qPrintable(problem));
    QCOMPARE(object.value(QStringLiteral("result")).toString(), QStringLiteral("timeout"));
    QCOMPARE(object.value(QStringLiteral("message")).toString(),
             device.slavePath() +
                 QStringLiteral(": device asked for a bad offset (-1) and then stopped answering"));
    QCOMPARE(countType(device.frames(), typeByte(MessageType::dataPacket)), 0);
    QCOMPARE(countType(device.frames(), typeByte(MessageType::endRequest)), 0);
}

// A terminal program left on the port (stopped here, so that it takes none of
// the device's replies) is named in the summary of a silence, and the device
// is not blamed alone.
void TestCli::otherProgramOnThePort()
{
    QTemporaryDir dir;
    const QString path = dir.filePath(QStringLiteral("fw.vyf"));
    QVERIFY(writeImageFile(path, randomImage(kImageSize, 19)));
    DeviceFaults silent;
    silent.silenceAfter = 100;
    const auto device = openDevice(silent);
    QVERIFY(device);
    OtherProgram reader;
    QVERIFY(reader.read(device->slavePath()));
    QVERIFY(::kill(pid_t(reader.pid()), SIGSTOP) == 0);

    QProcess cli;
    cli.start(QStringLiteral(VORBY_CLI),
              {QStringLiteral("-q"), QStringLiteral("-p"), device->slavePath(), path});
    QVERIFY2(cli.waitForStarted(), qPrintable(cli.errorString()));
    QVERIFY(waitFinished(cli));
    QCOMPARE(cli.exitCode(), 1);
    const QList<QByteArray> all = lines(cli.readAllStandardOutput());
    QCOMPARE(all.size(), 1);
    QCOMPARE(QString::fromLocal8Bit(all.at(0)),
             device->slavePath() +
                 QStringLiteral(": device stopped answering at offset %1; another program has "
                                "this port open: cat (pid %2)")
                     .arg(device->askedOffset())
                     .arg(reader.pid()));
}

void TestCli::information_data()
{
    QTest::addColumn<QStringList>("args");
    QTest::addColumn<QString>("says"); // a regular expression stdout must match

    QTest::newRow("--help") << QStringList{QStringLiteral("--help")}
                            << QStringLiteral("--watch <pattern>.*--find-timeout <sec>");
    QTest::newRow("-v") << QStringList{QStringLiteral("-v")}
                        << QStringLiteral("\\Avorbyupdate-cli %1\\n\\z")
                               .arg(QRegularExpression::escape(QStringLiteral(VORBY_VERSION)));
    // The same ports the serial library lists here, one line each, name first,
    // then a line for each of its /dev/serial/by-id names; or one JSON object
    // each, with its name and path.
    QStringList names;
    QStringList objects;
    for (const QSerialPortInfo &info : QSerialPortInfo::availablePorts()) {
        names << QRegularExpression::escape(info.portName()) +
                     QStringLiteral("(  [^\\n]+)?\\n(  /dev/serial/by-id/[^\\n]+\\n)*");
        objects << QStringLiteral("\\{\"byId\":\\[[^\\n]*\\],\"description\":[^\\n]+,"
                                  "\"manufacturer\":[^\\n]+,\"name\":\"%1\",\"path\":\"%2\","
                                  "\"pid\":[^\\n]+,\"serialNumber\":[^\\n]+,\"vid\":[^\\n]+\\}\\n")
                       .arg(QRegularExpression::escape(info.portName()),
                            QRegularExpression::escape(info.systemLocation()));
    }
    QTest::newRow("--list-ports") << QStringList{QStringLiteral("-l")}
                                  << QStringLiteral("\\A") + names.join(QString()) +
                                         QStringLiteral("\\z");
    QTest::newRow("--list-ports --json")
        << QStringList{QStringLiteral("-l"), QStringLiteral("--json")}
        << QStringLiteral("\\A") + objects.join(QString()) + QStringLiteral("\\z");
}

void TestCli::information()
{
    QFETCH(QStringList, args);
    QFETCH(QString, says);

    QProcess cli;
    cli.start(QStringLiteral(VORBY_CLI), args);
    QVERIFY(cli.waitForFinished(kLongRunMs));
    QCOMPARE(cli.exitStatus(), QProcess::NormalExit);
    QCOMPARE(cli.exitCode(), 0);
    QCOMPARE(cli.readAllStandardError(), QByteArray());
    const QString out = QString::fromLocal8Bit(cli.readAllStandardOutput());
    QVERIFY2(QRegularExpression(says, QRegularExpression::DotMatchesEverythingOption)
                 .match(out)
                 .hasMatch(),
             qPrintable(out));
}

// Station mode: two boards appear as links under the watched pattern after
// the program started; each is updated once and then left alone while it
// stays plugged in. A port outside the pattern is never touched. Ctrl-C ends
// the watch with a tally.
void TestCli::station()
{
    QTemporaryDir dir;
    const QString path = dir.filePath(QStringLiteral("fw.vyf"));
    const QByteArray content = randomImage(kImageSize, 11);
    QVERIFY(writeImageFile(path, content));
    const QString byId = dir.filePath(QStringLiteral("by-id"));
    QVERIFY(QDir().mkpath(byId));

    const auto a = openDevice(DeviceFaults());
    const auto b = openDevice(DeviceFaults());
    const auto other = openDevice(DeviceFaults());
    QVERIFY(a && b && other);

    QProcess cli;
    const QString pattern = byId + QStringLiteral("/usb-board*");
    cli.start(QStringLiteral(VORBY_CLI),
              {QStringLiteral("--json"), QStringLiteral("--watch"), pattern, path});
    QVERIFY2(cli.waitForStarted(), qPrintable(cli.errorString()));
    const QString linkA = byId + QStringLiteral("/usb-board-A-port0");
    const QString linkB = byId + QStringLiteral("/usb-board-B-port0");
    QVERIFY(QFile::link(a->slavePath(), linkA));
    QVERIFY(QFile::link(other->slavePath(), byId + QStringLiteral("/usb-other-port0")));
    QVERIFY(QFile::link(b->slavePath(), linkB));

    QByteArray out;
    QVERIFY(waitForLines(cli, out, 2));
    // Still plugged in, for several more looks: no second update.
    QTest::qWait(kWatchPolls * PortWatcher::kPollMs);
    out += cli.readAllStandardOutput();
    ::kill(pid_t(cli.processId()), SIGINT);
    QVERIFY(waitFinished(cli));
    QCOMPARE(cli.exitStatus(), QProcess::NormalExit);
    QCOMPARE(cli.exitCode(), 0);
    const QString err = QString::fromLocal8Bit(cli.readAllStandardError());
    QVERIFY2(err.startsWith(QStringLiteral("watching %1 (Ctrl-C to stop)\n").arg(pattern)),
             qPrintable(err));
    QVERIFY2(tallyEnds(err.toLocal8Bit(), QStringLiteral("\nupdated 2, failed 0, stopped 0"),
                       QStringLiteral("100.0 %")),
             qPrintable(err));

    const QList<QByteArray> all = lines(out + cli.readAllStandardOutput());
    QCOMPARE(all.size(), 2);
    QStringList ports;
    for (const QByteArray &line : all) {
        QString problem;
        const QJsonObject object = summary(line, &problem);
        QVERIFY2(problem.isEmpty(), qPrintable(problem));
        QCOMPARE(object.value(QStringLiteral("result")).toString(), QStringLiteral("updated"));
        QCOMPARE(object.value(QStringLiteral("sha256")).toString(),
                 sha256Hex(paddedImage(content)));
        ports << object.value(QStringLiteral("port")).toString();
    }
    ports.sort();
    QCOMPARE(ports, (QStringList{linkA, linkB}));
    for (const auto &board : {a.get(), b.get()}) {
        QVERIFY(board->image() == paddedImage(content));
        QCOMPARE(countType(board->frames(), typeByte(MessageType::startRequest)), 1);
    }
    QCOMPARE(other->frameCount(), 0);
}

// Station mode: a board unplugged mid-update is reported as lost; plugged in
// again it is updated afresh; Ctrl-C during that run reports it stopped;
// the tally counts one failed, one stopped, and the status says so.
void TestCli::stationLosesPort()
{
    QTemporaryDir dir;
    const QString path = dir.filePath(QStringLiteral("fw.vyf"));
    const QByteArray content = randomImage(kLargeImageSize, 13);
    QVERIFY(writeImageFile(path, content));
    const auto board = openDevice(DeviceFaults());
    QVERIFY(board);
    board->setRecording(false); // a long run: count, do not keep
    int starts = 0;
    int packets = 0;
    connect(board.get(), &DeviceSim::hostFrameReceived, this, [&](const HostFrame &f) {
        starts += f.type() == typeByte(MessageType::startRequest);
        packets += f.type() == typeByte(MessageType::dataPacket);
    });

    QProcess cli;
    const QString link = dir.filePath(QStringLiteral("ttyBOARD"));
    cli.start(QStringLiteral(VORBY_CLI),
              {QStringLiteral("--json"), QStringLiteral("--quiet"), QStringLiteral("-w"),
               dir.filePath(QStringLiteral("tty*")), path});
    QVERIFY2(cli.waitForStarted(), qPrintable(cli.errorString()));

    QVERIFY(QFile::link(board->slavePath(), link));
    QVERIFY(waitUntil([&] { return packets > kCaughtPackets; }, kLongRunMs));
    QVERIFY(QFile::remove(link));
    QByteArray out;
    QVERIFY(waitForLines(cli, out, 1));

    packets = 0;
    QVERIFY(QFile::link(board->slavePath(), link));
    QVERIFY(waitUntil([&] { return starts == 2 && packets > kCaughtPackets; }, kLongRunMs));
    ::kill(pid_t(cli.processId()), SIGINT);
    QVERIFY(waitFinished(cli));
    QCOMPARE(cli.exitStatus(), QProcess::NormalExit);
    QCOMPARE(cli.exitCode(), 1);
    const QByteArray err = cli.readAllStandardError();
    QVERIFY2(err.startsWith("updated 0,") &&
                 tallyEnds(err, QStringLiteral("updated 0, failed 1, stopped 1"),
                           QStringLiteral("0.0 %")),
             err.constData());
    QVERIFY(!board->endReplied());

    const QList<QByteArray> all = lines(out + cli.readAllStandardOutput());
    QCOMPARE(all.size(), 2);
    QString problem;
    const QJsonObject lost = summary(all.at(0), &problem);
    const QJsonObject stopped = summary(all.at(1), &problem);
    QVERIFY2(problem.isEmpty(), qPrintable(problem));
    QCOMPARE(lost.value(QStringLiteral("port")).toString(), link);
    QCOMPARE(lost.value(QStringLiteral("result")).toString(), QStringLiteral("lost"));
    QCOMPARE(lost.value(QStringLiteral("message")).toString(),
             QStringLiteral("%1: the port disappeared").arg(link));
    QCOMPARE(stopped.value(QStringLiteral("result")).toString(), QStringLiteral("stopped"));
    static const QRegularExpression interrupted(
        QStringLiteral("^(.*): interrupted at offset (\\d+)$"));
    const QRegularExpressionMatch m =
        interrupted.match(stopped.value(QStringLiteral("message")).toString());
    QVERIFY2(m.hasMatch(), qPrintable(stopped.value(QStringLiteral("message")).toString()));
    QCOMPARE(m.captured(1), link);
    QVERIFY(m.captured(2).toLongLong() >= qint64(kCaughtPackets) * kGroupSize);
    QVERIFY(paddedImage(content).startsWith(board->image()));
}

// One device named two ways on the command line is a usage error naming
// both spellings, and nothing is sent.
void TestCli::sameDevice_data()
{
    QTest::addColumn<QString>("spelling"); // <n> stands for the pty's number

    QTest::newRow("a link") << QStringLiteral("<link>");
    QTest::newRow("a double slash") << QStringLiteral("/dev//pts/<n>");
    QTest::newRow("a dot") << QStringLiteral("/dev/pts/./<n>");
    QTest::newRow("a dot-dot") << QStringLiteral("/dev/../dev/pts/<n>");
    QTest::newRow("a bare name") << QStringLiteral("pts/<n>");
}

void TestCli::sameDevice()
{
    QFETCH(QString, spelling);
    QTemporaryDir dir;
    const QString path = dir.filePath(QStringLiteral("fw.vyf"));
    QVERIFY(writeImageFile(path, randomImage(kImageSize, 3)));
    const auto device = openDevice(DeviceFaults());
    QVERIFY(device);
    const QString pty = device->slavePath();
    QVERIFY(pty.startsWith(QStringLiteral("/dev/pts/")));
    const QString link = dir.filePath(QStringLiteral("ttyLINK"));
    QVERIFY(QFile::link(pty, link));
    spelling.replace(QStringLiteral("<link>"), link)
        .replace(QStringLiteral("<n>"), pty.mid(QStringLiteral("/dev/pts/").size()));

    QProcess cli;
    cli.start(QStringLiteral(VORBY_CLI),
              {QStringLiteral("-p"), pty, QStringLiteral("-p"), spelling, path});
    QVERIFY(waitFinished(cli));
    QCOMPARE(cli.exitCode(), 2);
    const QString err = QString::fromLocal8Bit(cli.readAllStandardError());
    QVERIFY2(err.startsWith(QStringLiteral("vorbyupdate-cli: ports %1 and %2 are the same device\n")
                                .arg(pty, spelling)),
             qPrintable(err));
    QTest::qWait(kProbeIntervalMs);
    QCOMPARE(device->frameCount(), 0);
}

// Two watched links to one device make one run, and the second is told.
void TestCli::watchedAliases()
{
    QTemporaryDir dir;
    const QString path = dir.filePath(QStringLiteral("fw.vyf"));
    const QByteArray content = randomImage(kImageSize, 5);
    QVERIFY(writeImageFile(path, content));
    const auto board = openDevice(DeviceFaults());
    QVERIFY(board);
    QVERIFY(QFile::link(board->slavePath(), dir.filePath(QStringLiteral("ttyA"))));
    QVERIFY(QFile::link(board->slavePath(), dir.filePath(QStringLiteral("ttyB"))));

    QProcess cli;
    cli.start(QStringLiteral(VORBY_CLI), {QStringLiteral("--json"), QStringLiteral("-w"),
                                          dir.filePath(QStringLiteral("tty*")), path});
    QByteArray out;
    QVERIFY(waitForLines(cli, out, 1));
    QTest::qWait(kWatchPolls * PortWatcher::kPollMs);
    ::kill(pid_t(cli.processId()), SIGINT);
    QVERIFY(waitFinished(cli));
    QCOMPARE(cli.exitCode(), 0);
    const QString err = QString::fromLocal8Bit(cli.readAllStandardError());
    QVERIFY2(err.contains(QStringLiteral("%1 leads to the device on %2: updated through %2 only")
                              .arg(dir.filePath(QStringLiteral("ttyB")),
                                   dir.filePath(QStringLiteral("ttyA")))),
             qPrintable(err));
    QVERIFY2(tallyEnds(err.toLocal8Bit(), QStringLiteral("\nupdated 1, failed 0, stopped 0"),
                       QStringLiteral("100.0 %")),
             qPrintable(err));
    QCOMPARE(lines(out + cli.readAllStandardOutput()).size(), 1);
    QCOMPARE(countType(board->frames(), typeByte(MessageType::startRequest)), 1);
    QVERIFY(board->image() == paddedImage(content));
}

// A port another process's run holds is busy, by whatever name: nothing is
// sent from the second process.
void TestCli::busyPort()
{
    QTemporaryDir dir;
    const QString path = dir.filePath(QStringLiteral("fw.vyf"));
    QVERIFY(writeImageFile(path, randomImage(kImageSize, 9)));
    DeviceFaults deaf;
    deaf.deafProbes = std::numeric_limits<int>::max();
    const auto device = openDevice(deaf);
    QVERIFY(device);
    const QString link = dir.filePath(QStringLiteral("ttyHELD"));
    QVERIFY(QFile::link(device->slavePath(), link));

    QProcess holder;
    holder.start(QStringLiteral(VORBY_CLI),
                 {QStringLiteral("-q"), QStringLiteral("--find-timeout"), QStringLiteral("0"),
                  QStringLiteral("-p"), device->slavePath(), path});
    QVERIFY(waitUntil([&] { return device->frameCount() > 0; }));
    QProcess second;
    second.start(QStringLiteral(VORBY_CLI), {QStringLiteral("-q"), QStringLiteral("--json"),
                                             QStringLiteral("-p"), link, path});
    QVERIFY(waitFinished(second));
    QCOMPARE(second.exitCode(), 1);
    const QList<QByteArray> out = lines(second.readAllStandardOutput());
    QCOMPARE(out.size(), 1);
    QString problem;
    const QJsonObject object = summary(out.at(0), &problem);
    QVERIFY2(problem.isEmpty(), qPrintable(problem));
    QCOMPARE(object.value(QStringLiteral("result")).toString(), QStringLiteral("port-error"));
    QCOMPARE(object.value(QStringLiteral("message")).toString(),
             QStringLiteral("%1: cannot open: busy (held by another update)").arg(link));
    // Every frame the device saw is the holder's probe.
    QCOMPARE(countType(device->frames(), typeByte(MessageType::findRequest)), device->frameCount());
    ::kill(pid_t(holder.processId()), SIGINT);
    QVERIFY(waitFinished(holder));
}

// An adapter that stays plugged while boards are swapped behind it: after an
// update the port is probed; a board silent past the settle time is gone and
// the next one is updated; one that answers again sooner (the same board
// restarting, or another swapped in too soon) is left alone, with a summary
// and a record of its own.
void TestCli::permanentAdapter_data()
{
    QTest::addColumn<QString>("settle");
    QTest::addColumn<bool>("nextBoard"); // silent past the settle time, then answering

    QTest::newRow("next board after the settle time") << QStringLiteral("0.5") << true;
    QTest::newRow("a board within the settle time") << QStringLiteral("30") << false;
}

void TestCli::permanentAdapter()
{
    QFETCH(QString, settle);
    QFETCH(bool, nextBoard);
    QTemporaryDir dir;
    const QString path = dir.filePath(QStringLiteral("fw.vyf"));
    const QByteArray content = randomImage(kImageSize, 21);
    QVERIFY(writeImageFile(path, content));
    const auto board = openDevice(DeviceFaults());
    QVERIFY(board);
    QVERIFY(QFile::link(board->slavePath(), dir.filePath(QStringLiteral("ttyJIG"))));
    int probes = 0;
    connect(board.get(), &DeviceSim::hostFrameReceived, this,
            [&](const HostFrame &f) { probes += f.type() == typeByte(MessageType::findRequest); });

    QProcess cli;
    cli.start(QStringLiteral(VORBY_CLI),
              {QStringLiteral("--json"), QStringLiteral("--settle"), settle,
               QStringLiteral("--log"), dir.filePath(QStringLiteral("results.jsonl")),
               QStringLiteral("-w"), dir.filePath(QStringLiteral("tty*")), path});
    QByteArray out;
    QByteArray err;
    QVERIFY(waitForLines(cli, out, 1));
    // The board restarts (or is pulled): silent for several probes.
    board->setAutoReply(false);
    probes = 0;
    const auto says = [&](const char *text) {
        return waitUntil(
            [&] {
                err += cli.readAllStandardError();
                return err.contains(text);
            },
            kLongRunMs);
    };
    if (nextBoard)
        QVERIFY2(says(": empty, ready for the next board; last: updated "), err.constData());
    else
        QVERIFY(waitUntil([&] { return probes > 2 * DeviceRun::kQuietMs / kProbeIntervalMs; }));
    board->setAutoReply(true);
    QVERIFY(waitForLines(cli, out, 2));
    if (!nextBoard) {
        QVERIFY2(says(": left alone: answered "), err.constData());
        QTest::qWait(kWatchPolls * PortWatcher::kPollMs);
    }
    ::kill(pid_t(cli.processId()), SIGINT);
    QVERIFY(waitFinished(cli));
    QCOMPARE(cli.exitCode(), 0);
    err += cli.readAllStandardError();
    const int updates = nextBoard ? 2 : 1;
    const QString counts = nextBoard
                               ? QStringLiteral("\nupdated 2, failed 0, stopped 0")
                               : QStringLiteral("\nupdated 1, failed 0, stopped 0, left alone 1");
    QVERIFY2(tallyEnds(err, counts, QStringLiteral("100.0 %")), err.constData());
    const QList<QByteArray> summaries = lines(out + cli.readAllStandardOutput());
    QCOMPARE(summaries.size(), 2);
    QString problem;
    const QJsonObject second = summary(summaries.at(1), &problem);
    QVERIFY2(problem.isEmpty(), qPrintable(problem));
    QCOMPARE(second.value(QStringLiteral("result")).toString(),
             nextBoard ? QStringLiteral("updated") : QStringLiteral("left-alone"));
    QCOMPARE(second.value(QStringLiteral("version")).toString(), QStringLiteral("00000100"));
    QFile log(dir.filePath(QStringLiteral("results.jsonl")));
    QVERIFY(log.open(QIODevice::ReadOnly));
    QCOMPARE(lines(log.readAll()).size(), 2);
    QCOMPARE(countType(board->frames(), typeByte(MessageType::startRequest)), updates);
    QVERIFY(board->image() == paddedImage(content));
}

// A board lost mid-update and replugged at once on another tty under the
// same link: seen going and coming, and updated. The first board answers
// every request kSlowReplyMs late, so that its run is still on whenever the
// program sees the link go, and it goes on answering: that run can end only
// by the loss, never by a reply the load made late. The second is served at
// full speed for a whole image, so the image is a small one.
void TestCli::quickReplugAfterLoss()
{
    QTemporaryDir dir;
    const QString path = dir.filePath(QStringLiteral("fw.vyf"));
    const QByteArray content = randomImage(kImageSize, 23);
    QVERIFY(writeImageFile(path, content));
    DeviceFaults slow;
    slow.delayEvery = 1;
    slow.delayMs = kSlowReplyMs;
    const auto first = openDevice(slow);
    const auto second = openDevice(DeviceFaults());
    QVERIFY(first && second);
    const QString link = dir.filePath(QStringLiteral("ttyBOARD"));
    QVERIFY(QFile::link(first->slavePath(), link));

    QProcess cli;
    watchTtys(cli, dir, path);
    QVERIFY(waitUntil([&] { return first->packetCount() > kCaughtPackets; }, kLongRunMs));
    QVERIFY(QFile::remove(link));
    QVERIFY(QFile::link(second->slavePath(), link));
    QByteArray out;
    QVERIFY(waitForLines(cli, out, 2));
    ::kill(pid_t(cli.processId()), SIGINT);
    QVERIFY(waitFinished(cli));
    const QList<QByteArray> all = lines(out + cli.readAllStandardOutput());
    QCOMPARE(all.size(), 2);
    QString problem;
    QCOMPARE(summary(all.at(0), &problem).value(QStringLiteral("result")).toString(),
             QStringLiteral("lost"));
    QCOMPARE(summary(all.at(1), &problem).value(QStringLiteral("result")).toString(),
             QStringLiteral("updated"));
    QVERIFY2(problem.isEmpty(), qPrintable(problem));
    QVERIFY(!first->endReplied());
    QVERIFY(paddedImage(content).startsWith(first->image()));
    QVERIFY(second->image() == paddedImage(content));
}

// A watched link that leads nowhere, as a by-id link does for a moment
// after its adapter's node has gone, is a board gone, not a port to open: no
// run starts on it, so no record says it cannot be opened. Here the node is a
// link of this test's own, removed while the board's run has failed.
void TestCli::linkLeadsNowhere()
{
    QTemporaryDir dir;
    const QString path = dir.filePath(QStringLiteral("fw.vyf"));
    const QByteArray content = randomImage(kImageSize, 31);
    QVERIFY(writeImageFile(path, content));
    DeviceFaults cancelling;
    cancelling.cancelAt = 4096;
    const auto first = openDevice(cancelling);
    QVERIFY(first);
    const QString node = dir.filePath(QStringLiteral("nodeA"));
    QVERIFY(QFile::link(first->slavePath(), node));
    const QString link = dir.filePath(QStringLiteral("ttyA"));
    QVERIFY(QFile::link(node, link));

    QProcess cli;
    watchTtys(cli, dir, path);
    QByteArray out;
    QVERIFY(waitForLines(cli, out, 1));
    QVERIFY(QFile::remove(node));
    QVERIFY(QFileInfo(link).isSymLink() && !QFileInfo::exists(link));
    // The next board, on a link of its own.
    const auto second = openDevice(DeviceFaults());
    QVERIFY(second);
    QVERIFY(QFile::link(second->slavePath(), dir.filePath(QStringLiteral("ttyB"))));
    QVERIFY(waitForLines(cli, out, 2));
    ::kill(pid_t(cli.processId()), SIGINT);
    QVERIFY(waitFinished(cli));
    QStringList results;
    QString problem;
    for (const QByteArray &line : lines(out + cli.readAllStandardOutput()))
        results << summary(line, &problem).value(QStringLiteral("result")).toString();
    QVERIFY2(problem.isEmpty(), qPrintable(problem));
    QCOMPARE(results, (QStringList{QStringLiteral("cancelled"), QStringLiteral("updated")}));
    QVERIFY(second->image() == paddedImage(content));
}

// SIGHUP (the session went away) ends the watch as Ctrl-C does: summaries
// written, the tally said.
void TestCli::hangUp()
{
    QTemporaryDir dir;
    const QString path = dir.filePath(QStringLiteral("fw.vyf"));
    QVERIFY(writeImageFile(path, randomImage(kImageSize, 27)));
    const auto board = openDevice(DeviceFaults());
    QVERIFY(board);
    QVERIFY(QFile::link(board->slavePath(), dir.filePath(QStringLiteral("ttyA"))));
    QProcess cli;
    watchTtys(cli, dir, path);
    QByteArray out;
    QVERIFY(waitForLines(cli, out, 1));
    ::kill(pid_t(cli.processId()), SIGHUP);
    QVERIFY(waitFinished(cli));
    QCOMPARE(cli.exitStatus(), QProcess::NormalExit);
    QCOMPARE(cli.exitCode(), 0);
    const QByteArray err = cli.readAllStandardError();
    QVERIFY2(err.startsWith("updated 1,") &&
                 tallyEnds(err, QStringLiteral("updated 1, failed 0, stopped 0"),
                           QStringLiteral("100.0 %")),
             err.constData());
    QCOMPARE(lines(out + cli.readAllStandardOutput()).size(), 1);
}

// stdout a pipe nobody reads, already full: every device is still updated,
// and the end says the summaries were not written.
void TestCli::stdoutNotRead()
{
    QTemporaryDir dir;
    const QString path = dir.filePath(QStringLiteral("fw.vyf"));
    const QByteArray content = randomImage(kImageSize, 29);
    QVERIFY(writeImageFile(path, content));
    std::vector<std::unique_ptr<DeviceSim>> boards;
    QStringList args = {QStringLiteral("--json")};
    for (int i = 0; i < 3; ++i) {
        boards.push_back(openDevice(DeviceFaults()));
        QVERIFY(boards.back());
        args << QStringLiteral("-p") << boards.back()->slavePath();
    }
    args << path;

    int pipe[2];
    QVERIFY(fullPipe(pipe)); // the first summary would block
    QProcess cli;
    startWithStdout(cli, pipe[1], args);
    QVERIFY(waitFinished(cli));
    ::close(pipe[0]);
    ::close(pipe[1]);
    QCOMPARE(cli.exitStatus(), QProcess::NormalExit);
    QCOMPARE(cli.exitCode(), 1);
    const QString err = QString::fromLocal8Bit(cli.readAllStandardError());
    QVERIFY2(err.contains(QStringLiteral("vorbyupdate-cli: 3 summaries not written: stdout was "
                                         "not being read\n")),
             qPrintable(err));
    for (const auto &board : boards)
        QVERIFY(board->image() == paddedImage(content));
}

// A production line (the simulator's, a board in each of eight sockets
// again and again) and stdout a full pipe nobody reads: once the summaries
// waiting reach the bound, the program says so and starts no new board.
// Read at last, stdout gets every summary the tally counts, one for each
// board the line saw updated.
void TestCli::stdoutBacklog()
{
    constexpr int kSockets = 8;
    QTemporaryDir dir;
    const QString path = dir.filePath(QStringLiteral("fw.vyf"));
    const QByteArray content = randomImage(4, 31); // one packet: many boards quickly
    QVERIFY(writeImageFile(path, content));
    const QString links = dir.filePath(QStringLiteral("line"));
    QProcess sim;
    sim.start(QStringLiteral(VORBY_DEVSIM),
              {QStringLiteral("--quiet"), QStringLiteral("--devices"), QString::number(kSockets),
               QStringLiteral("--links"), links, QStringLiteral("--cycle"), QStringLiteral("0")});
    QVERIFY2(sim.waitForStarted(), qPrintable(sim.errorString()));

    int pipe[2];
    QVERIFY(fullPipe(pipe)); // every summary waits
    QProcess cli;
    startWithStdout(cli, pipe[1],
                    {QStringLiteral("--json"), QStringLiteral("--quiet"), QStringLiteral("--watch"),
                     links + QStringLiteral("/*"), path});
    QVERIFY2(cli.waitForStarted(), qPrintable(cli.errorString()));
    ::close(pipe[1]);

    const QString held = QStringLiteral("vorbyupdate-cli: %1 summaries wait for stdout, which is "
                                        "not being read; no new board is started\n")
                             .arg(Reporter::kMaxQueuedSummaries);
    QString err;
    QVERIFY2(waitUntil(
                 [&] {
                     err += QString::fromLocal8Bit(cli.readAllStandardError());
                     return err.contains(held);
                 },
                 kLongRunMs / 2),
             qPrintable(err));
    // The line goes on plugging boards; they stay as they are.
    QTest::qWait(kWatchPolls * PortWatcher::kPollMs);

    QByteArray read;
    const auto drain = [&] {
        char buffer[4096];
        ssize_t n = 0;
        while ((n = ::read(pipe[0], buffer, sizeof buffer)) > 0)
            read.append(buffer, n);
    };
    ::kill(pid_t(cli.processId()), SIGINT);
    QVERIFY(waitUntil(
        [&] {
            drain();
            return cli.state() == QProcess::NotRunning;
        },
        kLongRunMs / 2));
    drain();
    ::close(pipe[0]);
    ::kill(pid_t(sim.processId()), SIGTERM);
    QVERIFY(sim.waitForFinished(kEventWaitMs));

    err += QString::fromLocal8Bit(cli.readAllStandardError());
    // A board under way when the program was stopped counts as stopped.
    static const QRegularExpression tallyForm(
        QStringLiteral("updated (\\d+), failed (\\d+), stopped (\\d+); boards per hour "
                       "(-|\\d+), first-pass yield \\d+\\.\\d %\n$"));
    const QRegularExpressionMatch tally = tallyForm.match(err);
    QVERIFY2(tally.hasMatch(), qPrintable(err));
    const int updated = tally.captured(1).toInt();
    const int results = updated + tally.captured(2).toInt() + tally.captured(3).toInt();
    QVERIFY2(results >= Reporter::kMaxQueuedSummaries &&
                 results <= Reporter::kMaxQueuedSummaries + kSockets,
             qPrintable(err));
    int summaries = 0, updatedSummaries = 0;
    for (const QByteArray &line : lines(read)) {
        if (line.startsWith('x'))
            continue;
        QString problem;
        const QJsonObject object = summary(line, &problem);
        QVERIFY2(problem.isEmpty(), qPrintable(problem));
        ++summaries;
        updatedSummaries +=
            object.value(QStringLiteral("result")).toString() == QStringLiteral("updated");
    }
    QCOMPARE(summaries, results);
    QCOMPARE(updatedSummaries, updated);
    const QString sha256 = sha256Hex(paddedImage(content));
    int boardsUpdated = 0;
    for (const QByteArray &line : lines(sim.readAllStandardOutput()))
        boardsUpdated += line.endsWith(sha256.toLatin1()) ? 1 : 0;
    QCOMPARE(boardsUpdated, updated);
}

// A pattern whose folder is not there yet (/dev/serial/by-id before the
// first USB adapter): the program says so and watches on, and a board whose
// link appears in the folder later is updated.
void TestCli::watchedFolderAppears()
{
    QTemporaryDir dir;
    const QString path = dir.filePath(QStringLiteral("fw.vyf"));
    const QByteArray content = randomImage(kImageSize, 19);
    QVERIFY(writeImageFile(path, content));
    const QString byId = dir.filePath(QStringLiteral("by-id"));
    const auto board = openDevice(DeviceFaults());
    QVERIFY(board);

    QProcess cli;
    cli.start(QStringLiteral(VORBY_CLI),
              {QStringLiteral("--json"), QStringLiteral("-q"), QStringLiteral("-w"),
               byId + QStringLiteral("/usb-*"), path});
    QVERIFY2(cli.waitForStarted(), qPrintable(cli.errorString()));
    QByteArray err;
    QVERIFY(waitUntil(
        [&] {
            err += cli.readAllStandardError();
            return err.contains('\n');
        },
        kLongRunMs));
    QCOMPARE(QString::fromLocal8Bit(err),
             QStringLiteral("vorbyupdate-cli: %1 does not exist yet; watching on, it may appear "
                            "when an adapter is plugged in\n")
                 .arg(byId));

    QVERIFY(QDir().mkpath(byId));
    QVERIFY(QFile::link(board->slavePath(), byId + QStringLiteral("/usb-board-port0")));
    QByteArray out;
    QVERIFY(waitForLines(cli, out, 1));
    ::kill(pid_t(cli.processId()), SIGTERM);
    QVERIFY(waitFinished(cli));
    QCOMPARE(cli.exitStatus(), QProcess::NormalExit);
    QCOMPARE(cli.exitCode(), 0);
    QVERIFY(board->image() == paddedImage(content));
}

// A port whose path holds a newline: it is the port given, and it is
// updated, but every human line shows the newline escaped, so that a summary
// stays one line.
void TestCli::portNameEscaped()
{
    QTemporaryDir dir;
    const QString path = dir.filePath(QStringLiteral("fw.vyf"));
    const QByteArray content = randomImage(kImageSize, 23);
    QVERIFY(writeImageFile(path, content));
    const auto board = openDevice(DeviceFaults());
    QVERIFY(board);
    const QString link = dir.filePath(QStringLiteral("odd\nport"));
    QVERIFY(QFile::link(board->slavePath(), link));
    const QString shown = dir.filePath(QStringLiteral("odd\\nport"));

    QProcess cli;
    cli.start(QStringLiteral(VORBY_CLI), {QStringLiteral("-p"), link, path});
    QVERIFY2(cli.waitForStarted(), qPrintable(cli.errorString()));
    QVERIFY(waitFinished(cli));
    QCOMPARE(cli.exitStatus(), QProcess::NormalExit);
    QCOMPARE(cli.exitCode(), 0);
    const QList<QByteArray> out = lines(cli.readAllStandardOutput());
    QCOMPARE(out.size(), 1);
    QVERIFY2(out.at(0).startsWith((shown + QStringLiteral(": updated, ")).toLocal8Bit()),
             out.at(0).constData());
    for (const QByteArray &line : lines(cli.readAllStandardError()))
        QVERIFY2(line.startsWith((shown + QStringLiteral(": ")).toLocal8Bit()), line.constData());
    QVERIFY(board->image() == paddedImage(content));
}

// The dialog killed outright left its lock file, and the next user of the
// port may not remove it (it is another user's, in a sticky folder): the
// port is named as locked by that file, with the fix, not as a matter of
// groups. Run as an ordinary user, which only root can arrange. That user
// may not enter the build tree (a clone in a folder only its owner can
// enter, as root's home or a mktemp -d folder), so it runs a copy of the
// program from a folder of its own, beside the firmware file.
void TestCli::staleLockFile()
{
    if (::getuid() != 0)
        QSKIP("needs root, to run the program as another user");
    const auto board = openDevice(DeviceFaults());
    QVERIFY(board);
    const QString lockPath =
        QStringLiteral("/var/lock/LCK..") + board->slavePath()
                                                .mid(QStringLiteral("/dev/").size())
                                                .replace(QLatin1Char('/'), QLatin1Char('_'));
    // A process that has ended: its id names nobody (ids are not reused at once).
    QProcess gone;
    gone.start(QStringLiteral("true"), QStringList());
    QVERIFY(gone.waitForStarted(kLongRunMs));
    const qint64 deadPid = gone.processId();
    QVERIFY(gone.waitForFinished(kLongRunMs));
    // The pseudo-terminal is this test's: a lock file of its name is a stale one.
    QFile lock(lockPath);
    QVERIFY2(lock.open(QIODevice::WriteOnly | QIODevice::Truncate), qPrintable(lockPath));
    // As Qt writes it: the process id, the program, the host.
    lock.write(QByteArray::number(deadPid) + "\nvorbyupdate\n" +
               QSysInfo::machineHostName().toLocal8Bit() + '\n');
    lock.close();

    QTemporaryDir dir;
    const QString path = dir.filePath(QStringLiteral("fw.vyf"));
    QVERIFY(writeImageFile(path, randomImage(kImageSize, 37)));
    QVERIFY(QFile::setPermissions(dir.path(), QFile::permissions(dir.path()) | QFile::ReadOther |
                                                  QFile::ExeOther));
    QVERIFY(QFile::setPermissions(path, QFile::permissions(path) | QFile::ReadOther));
    const QString program = dir.filePath(QStringLiteral("vorbyupdate-cli"));
    QVERIFY(QFile::copy(QStringLiteral(VORBY_CLI), program));
    QVERIFY(QFile::setPermissions(program, QFile::permissions(program) | QFile::ReadOther |
                                               QFile::ExeOther));
    QProcess cli;
    // The sanitizer build reads its leak suppressions from the source tree,
    // out of that user's reach as well, and a sanitizer that cannot read them
    // dies: the child gets a copy beside the program.
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    QString leakOptions = environment.value(QStringLiteral("LSAN_OPTIONS"));
    static const QRegularExpression suppressions(QStringLiteral("(?:^|:)suppressions=([^:]+)"));
    if (const QRegularExpressionMatch match = suppressions.match(leakOptions); match.hasMatch()) {
        const QString copy = dir.filePath(QStringLiteral("lsan.supp"));
        QVERIFY(QFile::copy(match.captured(1), copy));
        QVERIFY(QFile::setPermissions(copy, QFile::permissions(copy) | QFile::ReadOther));
        environment.insert(
            QStringLiteral("LSAN_OPTIONS"),
            leakOptions.replace(match.capturedStart(1), match.capturedLength(1), copy));
    }
    cli.setProcessEnvironment(environment);
    cli.setChildProcessModifier([] {
        if (::setgid(kNobody) != 0 || ::setuid(kNobody) != 0)
            ::_exit(kChildFailed);
    });
    cli.start(program, {QStringLiteral("-q"), QStringLiteral("-p"), board->slavePath(), path});
    QVERIFY2(cli.waitForStarted(), qPrintable(cli.errorString()));
    QVERIFY(waitFinished(cli));
    QFile::remove(lockPath);
    QCOMPARE(cli.exitStatus(), QProcess::NormalExit);
    QCOMPARE(cli.exitCode(), 1);
    QCOMPARE(QString::fromLocal8Bit(cli.readAllStandardOutput()),
             QStringLiteral("%1: cannot open: locked by %2, left behind by a program that no "
                            "longer runs; remove that file\n")
                 .arg(board->slavePath(), lockPath));
    QCOMPARE(board->frameCount(), 0);
}

// Two alike adapters whose names differ only near the end, on a terminal too
// narrow for their whole lines: each progress line keeps the part that tells
// them apart, and shows the rate and the time left.
void TestCli::terminalBoard()
{
    Terminal terminal;
    QVERIFY(terminal.isOpen());
    QTemporaryDir dir;
    const QString path = dir.filePath(QStringLiteral("fw.vyf"));
    QVERIFY(writeImageFile(path, randomImage(kLargeImageSize, 29)));
    const QString byId = dir.filePath(QStringLiteral("serial/by-id"));
    QVERIFY(QDir().mkpath(byId));
    const QStringList serials = {QStringLiteral("A1234567"), QStringLiteral("B7654321")};
    const QString name =
        QStringLiteral("/usb-Vorby_Serial_Adapter_With_A_Rather_Long_Model_Name_%1-if00-port0");
    std::vector<std::unique_ptr<DeviceSim>> boards;
    QStringList args;
    for (const QString &serial : serials) {
        boards.push_back(openDevice(DeviceFaults()));
        QVERIFY(boards.back());
        boards.back()->setRecording(false);
        const QString link = byId + name.arg(serial);
        QVERIFY(link.size() > Terminal::kColumns);
        QVERIFY(QFile::link(boards.back()->slavePath(), link));
        args << QStringLiteral("-p") << link;
    }

    QProcess cli;
    terminal.start(cli, args << path);
    QVERIFY2(cli.waitForStarted(), qPrintable(cli.errorString()));
    // Each line is looked at once: the board is redrawn many times a second.
    QStringList shownBoth;
    qsizetype looked = 0;
    const auto progressShown = [&] {
        const QByteArray all = terminal.read();
        const qsizetype end = all.lastIndexOf('\n') + 1;
        const QString fresh = QString::fromLocal8Bit(all.mid(looked, end - looked));
        looked = end;
        for (const QString &serial : serials) {
            if (QRegularExpression(
                    QStringLiteral("\\.\\.\\.%1-if00-port0: +\\d+ % \\(\\d+ of "
                                   "%2 file bytes, \\d+ B/s, \\d+:\\d\\d left\\)\\x1b\\[K\\r\\n")
                        .arg(serial)
                        .arg(kLargeImageSize))
                    .match(fresh)
                    .hasMatch() &&
                !shownBoth.contains(serial))
                shownBoth << serial;
        }
        return shownBoth.size() == serials.size();
    };
    QVERIFY2(waitUntil(progressShown, kLongRunMs), terminal.read().right(1000).constData());
    QVERIFY(terminal.interrupt());
    QVERIFY(waitFinished(cli));
    QCOMPARE(cli.exitStatus(), QProcess::NormalExit);
    const QByteArray shown = terminal.read();
    QVERIFY2(
        QRegularExpression(
            QStringLiteral("(\\n|\\x1b\\[J)updated [0-2], failed [0-2], stopped [0-2]; boards per "
                           "hour (-|\\d+), first-pass yield (-|\\d+\\.\\d %)\\r\\n\\z"))
            .match(QString::fromLocal8Bit(shown))
            .hasMatch(),
        shown.right(300).constData());
}

// On a terminal a port's row lives as long as its path: a board updated,
// then silent past the settle time ("ready for the next board"), then
// unplugged; its row goes, so that a shift of boards, each on a by-id path
// of its own, leaves no rows behind.
void TestCli::terminalRowGone()
{
    Terminal terminal;
    QVERIFY(terminal.isOpen());
    QTemporaryDir dir;
    const QString path = dir.filePath(QStringLiteral("fw.vyf"));
    QVERIFY(writeImageFile(path, randomImage(kImageSize, 37)));
    const QString byId = dir.filePath(QStringLiteral("by-id"));
    QVERIFY(QDir().mkpath(byId));
    const auto board = openDevice(DeviceFaults());
    QVERIFY(board);
    const QString link = byId + QStringLiteral("/usb-board-A");
    QVERIFY(QFile::link(board->slavePath(), link));

    QProcess cli;
    terminal.start(cli, {QStringLiteral("--settle"), QStringLiteral("0.5"),
                         QStringLiteral("--watch"), byId + QStringLiteral("/*"), path});
    QVERIFY2(cli.waitForStarted(), qPrintable(cli.errorString()));
    QByteArray out;
    QVERIFY(waitForLines(cli, out, 1));
    board->setReading(false); // silent from now on: the next board is awaited
    const QByteArray ready = "usb-board-A: empty, ready for the next board; last: updated ";
    QVERIFY2(waitUntil([&] { return terminal.read().contains(ready); }),
             terminal.read().right(300).constData());

    QVERIFY(QFile::remove(link));
    // Taken off the terminal, and not drawn again.
    const QByteArray erased = "\x1b[1A\r\x1b[J";
    const auto rowGone = [&] {
        const QByteArray shown = terminal.read();
        const qsizetype at = shown.indexOf(erased, shown.lastIndexOf(ready));
        return at >= 0 && !shown.mid(at).contains("usb-board-A");
    };
    QVERIFY2(waitUntil(rowGone), terminal.read().right(300).constData());
    QVERIFY(terminal.interrupt());
    QVERIFY(waitFinished(cli));
    QVERIFY2(tallyEnds(terminal.read(), QStringLiteral("\nupdated 1, failed 0, stopped 0"),
                       QStringLiteral("100.0 %"), QStringLiteral("\r\n")),
             terminal.read().right(300).constData());
}

// Ctrl-C typed at the terminal of a watch with nothing plugged in: the
// terminal echoes ^C, and the tally starts on a line of its own.
void TestCli::interruptedOnTerminal()
{
    Terminal terminal;
    QVERIFY(terminal.isOpen());
    QTemporaryDir dir;
    const QString path = dir.filePath(QStringLiteral("fw.vyf"));
    QVERIFY(writeImageFile(path, randomImage(kImageSize, 31)));
    const QString pattern = dir.filePath(QStringLiteral("ttyNONE*"));

    QProcess cli;
    terminal.start(cli, {QStringLiteral("-w"), pattern, path});
    QVERIFY2(cli.waitForStarted(), qPrintable(cli.errorString()));
    const QByteArray watching =
        QStringLiteral("watching %1 (Ctrl-C to stop)\r\n").arg(pattern).toLocal8Bit();
    QVERIFY(waitUntil([&] { return terminal.read().endsWith(watching); }, kLongRunMs));
    QVERIFY(terminal.interrupt());
    QVERIFY(waitFinished(cli));
    QCOMPARE(cli.exitStatus(), QProcess::NormalExit);
    QCOMPARE(cli.exitCode(), 0);
    QCOMPARE(terminal.read(), watching + "^C\r\nupdated 0, failed 0, stopped 0; boards per hour -, "
                                         "first-pass yield -\r\n");
}

QTEST_GUILESS_MAIN(TestCli)
// --log: every device that finished has its record, on a line of its own,
// carrying the summary's facts and where, when and by what it was made; a
// second run appends after the first.
void TestCli::resultsLog()
{
    QTemporaryDir dir;
    const QString path = dir.filePath(QStringLiteral("fw.vyf"));
    QVERIFY(writeImageFile(path, randomImage(kImageSize, 5)));
    const QString logPath = dir.filePath(QStringLiteral("logs/results.jsonl"));
    DeviceFaults cancelling;
    cancelling.cancelAt = 4096;

    QList<QByteArray> summaries;
    for (const DeviceFaults &faults : {DeviceFaults(), cancelling}) {
        const auto good = openDevice(DeviceFaults());
        const auto other = openDevice(faults);
        QVERIFY(good && other);
        QProcess cli;
        cli.start(QStringLiteral(VORBY_CLI),
                  {QStringLiteral("--json"), QStringLiteral("-q"), QStringLiteral("--log"), logPath,
                   QStringLiteral("-p"), good->slavePath(), QStringLiteral("-p"),
                   other->slavePath(), path});
        QVERIFY2(cli.waitForStarted(), qPrintable(cli.errorString()));
        QVERIFY(waitFinished(cli));
        summaries += lines(cli.readAllStandardOutput());
    }
    QCOMPARE(summaries.size(), 4);

    QFile log(logPath);
    QVERIFY(log.open(QIODevice::ReadOnly));
    const QList<QByteArray> records = lines(log.readAll());
    QCOMPARE(records.size(), 4);
    const QStringList extra = {QStringLiteral("adapter"), QStringLiteral("file"),
                               QStringLiteral("host"), QStringLiteral("program"),
                               QStringLiteral("time")};
    QStringList keys = kJsonKeys + extra;
    keys.sort();
    const QRegularExpression utcMs(
        QStringLiteral("\\A\\d{4}-\\d\\d-\\d\\dT\\d\\d:\\d\\d:\\d\\d\\.\\d{3}Z\\z"));
    QStringList logged;
    for (const QByteArray &line : records) {
        const QJsonObject record = QJsonDocument::fromJson(line).object();
        QStringList got = record.keys();
        got.sort();
        QCOMPARE(got, keys);
        QVERIFY(utcMs.match(record.value(QStringLiteral("time")).toString()).hasMatch());
        QCOMPARE(record.value(QStringLiteral("file")).toString(), path);
        QVERIFY(record.value(QStringLiteral("adapter")).isNull()); // a pseudo-terminal
        QCOMPARE(record.value(QStringLiteral("program")).toObject().value(QStringLiteral("name")),
                 QJsonValue(QStringLiteral("vorbyupdate-cli")));
        QJsonObject facts = record;
        for (const QString &key : extra)
            facts.remove(key);
        logged << QString::fromUtf8(QJsonDocument(facts).toJson(QJsonDocument::Compact));
    }
    // The same facts as the summaries, whatever the order the devices finished in.
    QStringList shown;
    for (const QByteArray &line : std::as_const(summaries))
        shown << QString::fromUtf8(QJsonDocument::fromJson(line).toJson(QJsonDocument::Compact));
    logged.sort();
    shown.sort();
    QCOMPARE(logged, shown);
}

// Boards updated while the log's disk is full: their records are kept and
// the boards not reported, the program says why it holds. SIGTERM then ends
// the program all the same, within its few seconds for the records (here a
// limit well past them): it says how many records were not written and why,
// and each follows on stderr as the JSON line the log would have held; on
// stdout and in the tally no such board reads as plain updated. The full
// disk is a small tmpfs, filled, in a mount namespace of the program's own
// (as root; skipped elsewhere).
void TestCli::terminatedWithRecordsWaiting()
{
    if (::geteuid() != 0)
        QSKIP("mounting a small filesystem needs root");
    constexpr int kPage = 4096;
    constexpr int kDiskPages = 16;
    QTemporaryDir dir;
    QTemporaryDir disk;
    const QString path = dir.filePath(QStringLiteral("fw.vyf"));
    QVERIFY(writeImageFile(path, randomImage(kImageSize, 7)));
    const QString logPath = disk.filePath(QStringLiteral("results.jsonl"));
    const auto first = openDevice(DeviceFaults());
    const auto second = openDevice(DeviceFaults());
    QVERIFY(first && second);

    // A small disk of its own, full before the program starts. Mounted here,
    // not in a mount namespace of the program's: a bare chroot's / is no
    // mount point to make private.
    const QByteArray mountPoint = QFile::encodeName(disk.path());
    const QByteArray size = "size=" + QByteArray::number(kDiskPages * kPage);
    QVERIFY2(::mount("tmpfs", mountPoint.constData(), "tmpfs", 0, size.constData()) == 0,
             std::strerror(errno));
    const auto unmount = qScopeGuard([&] { ::umount2(mountPoint.constData(), MNT_DETACH); });
    {
        QFile filler(disk.filePath(QStringLiteral("filler")));
        QVERIFY(filler.open(QIODevice::WriteOnly));
        const QByteArray page(kPage, '\0');
        while (filler.write(page) == page.size() && filler.flush()) {
        }
    }
    QProcess cli;
    startLogged(cli, logPath, {first->slavePath(), second->slavePath()}, path);
    QVERIFY2(cli.waitForStarted(), qPrintable(cli.errorString()));
    QByteArray err;
    checkUpdatedUnreported(cli, err, {first.get(), second.get()},
                           "No space left on device; the record is kept");
    if (QTest::currentTestFailed())
        return;

    ::kill(pid_t(cli.processId()), SIGTERM);
    const QByteArray reason =
        "cannot write to " + QFile::encodeName(logPath) + ": No space left on device";
    checkEndedLeavingRecords(cli, err, reason, {first->slavePath(), second->slavePath()}, path);
}

// Boards updated while the log's file system is frozen: the writes wait in
// the kernel, where no signal reaches them. SIGTERM ends the program all the
// same, within its few seconds, and it is gone: reaped, not left a zombie
// until the disk is thawed. Its boards are reported as for a full disk
// (checkEndedLeavingRecords). As root, with e2fsprogs; skipped elsewhere.
void TestCli::terminatedWithDiskFrozen()
{
    if (::geteuid() != 0)
        QSKIP("mounting a file system needs root");
    if (std::strlen(outside::kMkfsExt4) == 0)
        QSKIP("no mkfs.ext4 (e2fsprogs)");
    FrozenDisk disk;
    if (!disk.make())
        QSKIP(qPrintable(QStringLiteral("no file system to freeze: ") + disk.problem));
    QTemporaryDir dir;
    const QString path = dir.filePath(QStringLiteral("fw.vyf"));
    QVERIFY(writeImageFile(path, randomImage(kImageSize, 8)));
    const QString logPath = disk.mountPoint() + QStringLiteral("/results.jsonl");
    const auto first = openDevice(DeviceFaults());
    const auto second = openDevice(DeviceFaults());
    QVERIFY(first && second);
    // Silent until the disk is frozen, with the log open by then.
    first->setReading(false);
    second->setReading(false);
    QProcess cli;
    startLogged(cli, logPath, {first->slavePath(), second->slavePath()}, path);
    QVERIFY2(cli.waitForStarted(), qPrintable(cli.errorString()));
    QByteArray err;
    QVERIFY2(waitUntil(
                 [&] {
                     err += cli.readAllStandardError();
                     return cli.state() == QProcess::NotRunning ||
                            err.count(": looking for the device") == 2;
                 },
                 kLongRunMs),
             err.constData());
    QVERIFY(disk.freeze());
    first->setReading(true);
    second->setReading(true);
    checkUpdatedUnreported(cli, err, {first.get(), second.get()}, QByteArray());
    if (QTest::currentTestFailed())
        return;

    ::kill(pid_t(cli.processId()), SIGTERM);
    checkEndedLeavingRecords(cli, err, "the disk did not take them in time",
                             {first->slavePath(), second->slavePath()}, path);
}

void TestCli::undecodableNames_data()
{
    // In args, <dir> stands for the temporary folder, which holds the
    // firmware file as fw.vyf, as fw<bad>.vyf and as fwé.vyf; <bad> for the
    // byte 0xFF, which is not UTF-8; <port> for a device's port.
    QTest::addColumn<QStringList>("args");
    QTest::addColumn<bool>("cLocale"); // run with LANG=C
    QTest::addColumn<int>("status");
    const QString firmware = QStringLiteral("<dir>/fw.vyf");
    const QStringList port = {QStringLiteral("-p"), QStringLiteral("<port>")};
    QTest::newRow("firmware file")
        << (port + QStringList{QStringLiteral("<dir>/fw<bad>.vyf")}) << false << 2;
    QTest::newRow("--log") << (port + QStringList{QStringLiteral("--log"),
                                                  QStringLiteral("<dir>/log<bad>.jsonl"), firmware})
                           << false << 2;
    QTest::newRow("--watch") << QStringList{QStringLiteral("-w"), QStringLiteral("<dir>/tty<bad>*"),
                                            firmware}
                             << false << 2;
    QTest::newRow("--log, firmware file, C locale")
        << (port + QStringList{QStringLiteral("--log"), QStringLiteral("<dir>/log<bad>.jsonl"),
                               QStringLiteral("<dir>/fw<bad>.vyf")})
        << true << 2;
    // Qt reads the arguments as UTF-8 whatever the locale: such names are used as given.
    QTest::newRow("UTF-8 names, C locale")
        << (port + QStringList{QStringLiteral("--log"), QStringLiteral("<dir>/logé.jsonl"),
                               QStringLiteral("<dir>/fwé.vyf")})
        << true << 0;
}

// A name that is not valid UTF-8 would reach the system as another name:
// refused, nothing created, nothing sent. The program gets the raw bytes
// through a shell, as a user's shell hands them over.
void TestCli::undecodableNames()
{
    QFETCH(QStringList, args);
    QFETCH(bool, cLocale);
    QFETCH(int, status);
    QTemporaryDir dir;
    const QByteArray image = randomImage(kImageSize, 8);
    const QByteArray folder = QFile::encodeName(dir.path());
    const QByteArray undecodable = folder + "/fw\xff.vyf";
    // Qt cannot name it, so QTemporaryDir cannot remove it.
    const auto remove = qScopeGuard([&] { ::unlink(undecodable.constData()); });
    for (const QByteArray &name :
         {QByteArray("/fw.vyf"), QByteArray("/fw\xff.vyf"), QStringLiteral("/fwé.vyf").toUtf8()}) {
        const int fd = ::open((folder + name).constData(), O_WRONLY | O_CREAT | O_EXCL, 0644);
        QVERIFY(fd >= 0);
        QCOMPARE(::write(fd, image.constData(), size_t(image.size())), ssize_t(image.size()));
        ::close(fd);
    }
    const auto device = openDevice(DeviceFaults());
    QVERIFY(device);
    const auto listing = [&] {
        return QDir(dir.path()).entryList(QDir::NoDotAndDotDot | QDir::AllEntries);
    };
    const QStringList before = listing();

    args.replaceInStrings(QStringLiteral("<dir>"), dir.path());
    args.replaceInStrings(QStringLiteral("<port>"), device->slavePath());
    QProcess cli;
    if (cLocale) {
        QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
        environment.insert(QStringLiteral("LANG"), QStringLiteral("C"));
        environment.insert(QStringLiteral("LC_ALL"), QStringLiteral("C"));
        cli.setProcessEnvironment(environment);
    }
    cli.start(QString::fromLocal8Bit(outside::kSh), shellWords(QStringLiteral(VORBY_CLI), args));
    QVERIFY2(cli.waitForStarted(), qPrintable(cli.errorString()));
    QVERIFY(waitFinished(cli));
    const QString err = QString::fromUtf8(cli.readAllStandardError());
    QVERIFY2(cli.exitCode() == status, qPrintable(err));
    if (status == 0) {
        QVERIFY(device->endReplied());
        QVERIFY(QFileInfo::exists(dir.filePath(QStringLiteral("logé.jsonl"))));
        return;
    }
    QVERIFY2(QRegularExpression(QStringLiteral("\\Avorbyupdate-cli: '[^']*\\\\xff[^']*' is not "
                                               "valid UTF-8, and Qt would take it for another "
                                               "name; rename it, or give a link to it with a UTF-8 "
                                               "name\\n\\z"))
                 .match(err)
                 .hasMatch(),
             qPrintable(err));
    QCOMPARE(listing(), before);
    QTest::qWait(kProbeIntervalMs);
    QCOMPARE(device->frameCount(), 0);
}

#include "tst_cli.moc"
