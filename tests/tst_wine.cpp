// The Windows programs of build-windows/, run under the tests' Wine
// (scripts/wine) against boards played by vorby-devsim on pseudo-terminals
// mapped to COM ports: what a Windows user gets must be what Linux gives,
// byte for byte on the device and word for word in the lines.
#include "eventwait.h"
#include "firmwareimage.h"

#include <QCryptographicHash>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QRegularExpression>
#include <QTemporaryDir>
#include <QTest>

#include <memory>
#include <vector>

#include <signal.h>
#include <unistd.h>

namespace {

constexpr qint64 kImageSize = 9999; // not a whole number of packets
constexpr quint32 kImageSeed = 42;
// A Windows program's first start in a prefix is seconds of Wine's own.
constexpr int kProgramMs = 180000;

constexpr char kCli[] = "src/vorbyupdate-cli.exe";
// COM numbers: the station's four boards from kStationPort, which it
// watches as COM3?, every other run's from kFirstFreshPort on.
constexpr int kStationPort = 31;
constexpr int kFirstFreshPort = 40;
constexpr int kMostBoards = 8;

// The path a Windows program reads a Linux file by: Wine's drive Z: is /.
QString windowsPath(const QString &path)
{
    return QStringLiteral("Z:") + QDir::toNativeSeparators(path);
}

// vorby-devsim serving count boards, its paths read; killed with the test.
class Boards
{
public:
    // Without --quiet the simulator logs each step on stderr.
    bool start(int count, const QStringList &args, bool quiet = true)
    {
        QStringList all{QStringLiteral("--devices"), QString::number(count)};
        if (quiet)
            all << QStringLiteral("--quiet");
        sim.start(QStringLiteral(VORBY_DEVSIM), all + args);
        if (!sim.waitForStarted())
            return false;
        while (paths.size() < count) {
            if (!waitUntil([&] { return sim.canReadLine(); }))
                return false;
            paths << QString::fromLocal8Bit(sim.readLine()).trimmed();
        }
        return true;
    }
    // --com COMn=<first path> ... for scripts/wine.
    QStringList comMap() const
    {
        QStringList args;
        for (int i = 0; i < paths.size(); ++i)
            args << QStringLiteral("--com") << comName(i) + QLatin1Char('=') + paths[i];
        return args;
    }
    // The ports as given on the command line: the COM names (in lower case
    // when asked: Windows' names are not case-sensitive) or the Linux paths.
    QStringList portNames(bool windows, bool lowerCase = false) const
    {
        QStringList names;
        for (int i = 0; i < paths.size(); ++i)
            names << (!windows ? paths[i] : lowerCase ? comName(i).toLower() : comName(i));
        return names;
    }
    QStringList portArgs(bool windows, bool lowerCase = false) const
    {
        QStringList args;
        for (const QString &name : portNames(windows, lowerCase))
            args << QStringLiteral("-p") << name;
        return args;
    }
    QString comName(int i) const { return QStringLiteral("COM%1").arg(firstPort + i); }
    ~Boards()
    {
        sim.kill();
        sim.waitForFinished();
    }

    QProcess sim;
    QStringList paths;
    // The COM number of the first board: by default names no run before has
    // mapped. Wine's server keeps what a name led to when it started, so a
    // name mapped again while it runs may still lead to an earlier board.
    int firstPort = takePorts(kMostBoards);

    static int takePorts(int count)
    {
        static int next = kFirstFreshPort;
        next += count;
        return next - count;
    }
};

// A program of the Windows build under scripts/wine, in a process group of
// its own as a terminal's foreground job is: scripts/wine and Wine's
// process under it are signalled together, and killed together when the
// test is done with them (also when a check failed first).
class WindowsRun : public QProcess
{
public:
    WindowsRun()
    {
        setChildProcessModifier([] { ::setpgid(0, 0); });
    }
    ~WindowsRun() override
    {
        if (state() != QProcess::NotRunning)
            signal(SIGKILL);
        waitForFinished();
    }
    WindowsRun(const WindowsRun &) = delete;
    WindowsRun &operator=(const WindowsRun &) = delete;

    // PROGRAM is a path of build-windows/, the ports given as --com mappings.
    bool start(const QStringList &comMap, const QString &program, const QStringList &args)
    {
        QProcess::start(QStringLiteral(VORBY_SOURCE_DIR "/scripts/wine"),
                        comMap + QStringList{QStringLiteral(VORBY_WINDOWS_BUILD "/") + program} +
                            args);
        return waitForStarted();
    }
    void signal(int number) { ::kill(-pid_t(processId()), number); }
};

// The lines of the program's JSON output.
QList<QJsonObject> jsonLines(const QByteArray &out)
{
    QList<QJsonObject> lines;
    for (const QByteArray &line : out.split('\n'))
        if (!line.isEmpty())
            lines << QJsonDocument::fromJson(line).object();
    return lines;
}

// Waits until the simulator, run without --quiet, has logged what.
bool logged(QProcess &sim, const QByteArray &what, QByteArray *log)
{
    return waitUntil(
        [&] {
            *log += sim.readAllStandardError();
            return log->contains(what);
        },
        kProgramMs);
}

// Whether the board that wrote name (vorby-devsim's --out) has got image:
// it writes what it got once it has sent its end reply.
bool boardGot(const QString &name, const QByteArray &image)
{
    return waitUntil([&] {
        QFile received(name);
        return received.open(QIODevice::ReadOnly) && received.readAll() == image;
    });
}

bool ran(QProcess &program)
{
    return waitUntil([&] { return program.state() == QProcess::NotRunning; }, kProgramMs);
}

// The --json lines of a run, each with what differs between two runs of the
// same update made the same: the port named by its place, the times gone.
QList<QJsonObject> comparable(const QByteArray &out, const QStringList &ports)
{
    static const QRegularExpression times(QStringLiteral(" in [0-9.]+ s \\([0-9]+ B/s\\)"));
    static const QRegularExpression leader(QStringLiteral("^[^:]+:"));
    QList<QJsonObject> lines;
    for (const QByteArray &line : out.split('\n')) {
        if (line.isEmpty())
            continue;
        QJsonObject o = QJsonDocument::fromJson(line).object();
        const QString port = o.value(QStringLiteral("port")).toString();
        const QString place = QStringLiteral("board %1").arg(ports.indexOf(port) + 1);
        // A line leads with the port's label (pts/3 for /dev/pts/3).
        QString message = o.value(QStringLiteral("message")).toString();
        message.replace(leader, place + QLatin1Char(':')).replace(times, QString());
        o[QStringLiteral("port")] = place;
        o[QStringLiteral("message")] = message;
        o.remove(QStringLiteral("seconds"));
        lines << o;
    }
    std::sort(lines.begin(), lines.end(), [](const QJsonObject &a, const QJsonObject &b) {
        return a.value(QStringLiteral("port")).toString() <
               b.value(QStringLiteral("port")).toString();
    });
    return lines;
}

} // namespace

class TestWine : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void cliUpdates_data();
    void cliUpdates();
    void missingFile();
    void boardUnplugged();
    void interrupted();
    void stationUpdatesBoardsThatAppear();
    void dialogUpdates();
    void installedCliUpdates();

private:
    QTemporaryDir dir;
    QString fileName;
    QByteArray padded;
};

void TestWine::initTestCase()
{
    if (!QFileInfo::exists(QStringLiteral(VORBY_WINDOWS_BUILD "/") + QLatin1String(kCli)))
        QSKIP("no Windows build in " VORBY_WINDOWS_BUILD ": scripts/windows makes it");
    QVERIFY(dir.isValid());
    const QByteArray file = randomImage(kImageSize, kImageSeed);
    padded = paddedImage(file);
    fileName = dir.filePath(QStringLiteral("fw.vyf"));
    QFile fw(fileName);
    QVERIFY(fw.open(QIODevice::WriteOnly) && fw.write(file) == file.size());

    // A Wine prefix of this run's own: the COM ports another run mapped (a
    // killed run leaves its mappings) are not in this one's lists, and
    // nothing else maps ports here meanwhile. Made once, before the runs
    // that would each make it at once.
    qputenv("WINEPREFIX", QFile::encodeName(dir.filePath(QStringLiteral("wine"))));
    WindowsRun wineboot;
    wineboot.QProcess::start(QStringLiteral(VORBY_SOURCE_DIR "/scripts/wine"),
                             {QStringLiteral("wineboot"), QStringLiteral("--init")});
    QVERIFY(wineboot.waitForStarted() && ran(wineboot));
    QCOMPARE(wineboot.exitCode(), 0);
}

void TestWine::cliUpdates_data()
{
    QTest::addColumn<int>("count");
    QTest::addColumn<int>("firstPort");
    QTest::addColumn<bool>("lowerCase");
    QTest::newRow("one board") << 1 << Boards::takePorts(1) << false;
    QTest::newRow("eight boards") << 8 << Boards::takePorts(8) << false;
    // COM10 and above open only in the device namespace, whatever the case.
    QTest::newRow("one board, com12") << 1 << 12 << true;
}

// The command line updates every board with the file's image, and says so
// as the Linux build does for the same boards: the same JSON lines (but for
// the port's name and the times) and the same exit status.
void TestWine::cliUpdates()
{
    QFETCH(int, count);
    QFETCH(int, firstPort);
    QFETCH(bool, lowerCase);
    const QString outDir = dir.filePath(QStringLiteral("received-%1-%2").arg(count).arg(firstPort));
    Boards windowsBoards;
    windowsBoards.firstPort = firstPort;
    QVERIFY(windowsBoards.start(count, {QStringLiteral("--out"), outDir}));
    WindowsRun windows;
    QVERIFY(windows.start(windowsBoards.comMap(), QLatin1String(kCli),
                          QStringList{QStringLiteral("--json")} +
                              windowsBoards.portArgs(true, lowerCase) +
                              QStringList{windowsPath(fileName)}));

    Boards linuxBoards;
    QVERIFY(linuxBoards.start(count, {}));
    QProcess onLinux;
    onLinux.start(QStringLiteral(VORBY_CLI), QStringList{QStringLiteral("--json")} +
                                                 linuxBoards.portArgs(false) +
                                                 QStringList{fileName});
    QVERIFY(ran(onLinux));
    QVERIFY2(ran(windows), windows.readAllStandardError().constData());

    const QByteArray windowsErr = windows.readAllStandardError();
    QCOMPARE(windows.exitStatus(), QProcess::NormalExit);
    QVERIFY2(windows.exitCode() == onLinux.exitCode(), windowsErr.constData());
    QCOMPARE(windows.exitCode(), 0);
    const QList<QJsonObject> fromWindows =
        comparable(windows.readAllStandardOutput(), windowsBoards.portNames(true, lowerCase));
    const QList<QJsonObject> fromLinux =
        comparable(onLinux.readAllStandardOutput(), linuxBoards.paths);
    QCOMPARE(fromWindows.size(), count);
    QCOMPARE(fromWindows, fromLinux);

    // Not the simulator's end: that waits until Wine has closed every line.
    for (int i = 1; i <= count; ++i) {
        const QString name =
            count == 1 ? outDir : QDir(outDir).filePath(QStringLiteral("device-%1.bin").arg(i));
        QVERIFY2(boardGot(name, padded), qPrintable(name));
    }
}

// A file that is not there: the same status and words as on Linux, with the
// path as the user gave it.
void TestWine::missingFile()
{
    const QString missing = dir.filePath(QStringLiteral("missing.vyf"));
    Boards boards;
    QVERIFY(boards.start(1, {}));
    WindowsRun windows;
    QVERIFY(windows.start(boards.comMap(), QLatin1String(kCli),
                          {QStringLiteral("-p"), boards.comName(0), windowsPath(missing)}));
    QProcess onLinux;
    onLinux.start(QStringLiteral(VORBY_CLI), {QStringLiteral("-p"), boards.paths.first(), missing});
    QVERIFY(ran(onLinux) && ran(windows));
    QCOMPARE(windows.exitCode(), onLinux.exitCode());
    QCOMPARE(windows.exitCode(), 3); // the file cannot be used
    // A Windows program ends its lines with CR LF.
    QString said = QString::fromUtf8(windows.readAllStandardError()).remove(QLatin1Char('\r'));
    QCOMPARE(
        said.replace(windowsPath(missing), QStringLiteral("FILE")),
        QString::fromUtf8(onLinux.readAllStandardError()).replace(missing, QStringLiteral("FILE")));
}

// A board whose line goes mid-update (its pseudo-terminal closed, as an
// adapter pulled out) is reported failed, status 1: never updated. (Under
// Wine the line's end reaches the program, "lost", on only some of the ways
// Wine opens a port; on the others the board falls silent: a time-out.)
void TestWine::boardUnplugged()
{
    Boards boards;
    QVERIFY(boards.start(1, {QStringLiteral("--pace")}, false));
    WindowsRun windows;
    QVERIFY(windows.start(boards.comMap(), QLatin1String(kCli),
                          {QStringLiteral("--json"), QStringLiteral("-p"), boards.comName(0),
                           windowsPath(fileName)}));
    QByteArray log;
    QVERIFY2(logged(boards.sim, "transfer started", &log), log.constData());
    boards.sim.kill();
    QVERIFY(ran(windows));
    QCOMPARE(windows.exitCode(), 1);
    const QList<QJsonObject> lines = jsonLines(windows.readAllStandardOutput());
    QCOMPARE(lines.size(), 1);
    const QString result = lines.first().value(QStringLiteral("result")).toString();
    const QString message = lines.first().value(QStringLiteral("message")).toString();
    QVERIFY2(result == QStringLiteral("lost") || result == QStringLiteral("timeout"),
             qPrintable(message));
    QVERIFY2(message.startsWith(boards.comName(0) + QStringLiteral(": ")), qPrintable(message));
}

// Ctrl-C mid-update stops the run: its record is in the log, and the
// status is Linux's (1).
void TestWine::interrupted()
{
    const QString logFile = dir.filePath(QStringLiteral("interrupted.jsonl"));
    Boards boards;
    QVERIFY(boards.start(1, {QStringLiteral("--pace")}, false));
    // Ctrl-C in a terminal signals its foreground job: scripts/wine and the
    // program under it.
    WindowsRun windows;
    QVERIFY(windows.start(boards.comMap(), QLatin1String(kCli),
                          {QStringLiteral("--log"), windowsPath(logFile), QStringLiteral("-p"),
                           boards.comName(0), windowsPath(fileName)}));
    QByteArray log;
    QVERIFY2(logged(boards.sim, "transfer started", &log), log.constData());
    windows.signal(SIGINT);
    QVERIFY(ran(windows));
    QCOMPARE(windows.exitStatus(), QProcess::NormalExit);
    QCOMPARE(windows.exitCode(), 1);
    QFile records(logFile);
    QVERIFY(records.open(QIODevice::ReadOnly));
    const QList<QJsonObject> lines = jsonLines(records.readAll());
    QCOMPARE(lines.size(), 1);
    QCOMPARE(lines.first().value(QStringLiteral("result")).toString(), QStringLiteral("stopped"));
}

// The station window program watching COM3? updates each board whose port
// appears while it runs, a record each in its results log. A board is
// plugged in by a run of scripts/wine that maps its port and holds the
// mapping until its input is closed.
void TestWine::stationUpdatesBoardsThatAppear()
{
    constexpr int kBoards = 4;
    const QString logFile = dir.filePath(QStringLiteral("station.jsonl"));
    const QString out = dir.filePath(QStringLiteral("received-station"));
    WindowsRun station;
    QVERIFY(
        station.start({}, QStringLiteral("src/vorbyupdate-station.exe"),
                      {QStringLiteral("--watch"), QStringLiteral("COM3?"), QStringLiteral("--log"),
                       windowsPath(logFile), QStringLiteral("--start"), windowsPath(fileName)}));
    Boards boards;
    QVERIFY(boards.start(kBoards, {QStringLiteral("--out"), out}));
    std::vector<std::unique_ptr<WindowsRun>> plugs;
    for (int i = 0; i < kBoards; ++i) {
        plugs.push_back(std::make_unique<WindowsRun>());
        const QString map =
            QStringLiteral("COM%1=%2").arg(kStationPort + i).arg(boards.paths.at(i));
        plugs.back()->QProcess::start(QStringLiteral(VORBY_SOURCE_DIR "/scripts/wine"),
                                      {QStringLiteral("--com"), map, QStringLiteral("cmd"),
                                       QStringLiteral("/c"), QStringLiteral("set /p x=")});
        QVERIFY(plugs.back()->waitForStarted());
    }
    QFile records(logFile);
    QList<QJsonObject> lines;
    QVERIFY2(waitUntil(
                 [&] {
                     if (!records.isOpen() && !records.open(QIODevice::ReadOnly))
                         return false;
                     records.seek(0);
                     lines = jsonLines(records.readAll());
                     return lines.size() >= kBoards;
                 },
                 kProgramMs),
             (QByteArray::number(lines.size()) +
              " records; the station said: " + station.readAllStandardError())
                 .constData());
    QCOMPARE(lines.size(), kBoards);
    QStringList ports;
    for (const QJsonObject &o : lines) {
        QCOMPARE(o.value(QStringLiteral("result")).toString(), QStringLiteral("updated"));
        ports << o.value(QStringLiteral("port")).toString();
    }
    ports.sort();
    QCOMPARE(ports, (QStringList{QStringLiteral("COM31"), QStringLiteral("COM32"),
                                 QStringLiteral("COM33"), QStringLiteral("COM34")}));
    // Unplugged: each run of scripts/wine ends and takes its port away.
    for (const auto &plug : plugs)
        plug->closeWriteChannel();
    for (const auto &plug : plugs)
        QVERIFY(ran(*plug));
    // The boards' lines close with the window.
    station.signal(SIGKILL);
    QVERIFY(waitUntil([&] { return boards.sim.state() == QProcess::NotRunning; }, kProgramMs));
    for (int i = 1; i <= kBoards; ++i) {
        QFile received(QDir(out).filePath(QStringLiteral("device-%1.bin").arg(i)));
        QVERIFY2(received.open(QIODevice::ReadOnly), qPrintable(received.fileName()));
        QVERIFY2(received.readAll() == padded, qPrintable(received.fileName()));
    }
}

// The dialog's class of the Windows build, driven as a user does it (a test
// program of that build, tst_dialogcom), updates a board on a COM port.
void TestWine::dialogUpdates()
{
    const QString out = dir.filePath(QStringLiteral("received-dialog"));
    Boards boards;
    QVERIFY(boards.start(1, {QStringLiteral("--out"), out}));
    WindowsRun dialog;
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert(QStringLiteral("VORBY_TEST_PORT"), boards.comName(0));
    env.insert(QStringLiteral("VORBY_TEST_FILE"), windowsPath(fileName));
    dialog.setProcessEnvironment(env);
    dialog.setProcessChannelMode(QProcess::MergedChannels);
    QVERIFY(dialog.start(boards.comMap(), QStringLiteral("tst_dialogcom.exe"), {}));
    QVERIFY(ran(dialog));
    const QByteArray said = dialog.readAll();
    QVERIFY2(dialog.exitCode() == 0 && !said.contains("SKIP"), said.constData());
    QVERIFY(waitUntil([&] { return boards.sim.state() == QProcess::NotRunning; }));
    QFile received(out);
    QVERIFY(received.open(QIODevice::ReadOnly));
    QVERIFY(received.readAll() == padded);
}

// The installer, run silently as a plant's script would, installs a command
// line that updates a board from Program Files. (That it runs without the
// build's DLLs on its path the package test shows: scripts/wine puts them
// there.)
void TestWine::installedCliUpdates()
{
    const QString wine = QStringLiteral(VORBY_SOURCE_DIR "/scripts/wine");
    WindowsRun installer;
    installer.QProcess::start(
        wine,
        {QStringLiteral(VORBY_WINDOWS_BUILD "/vorbyupdate-" VORBY_VERSION "-windows-x64-setup.exe"),
         QStringLiteral("/S")});
    QVERIFY(installer.waitForStarted() && ran(installer));
    QCOMPARE(installer.exitCode(), 0);
    const QString installed =
        dir.filePath(QStringLiteral("wine/drive_c/Program Files/vorbyupdate/vorbyupdate-cli.exe"));
    QVERIFY2(waitUntil([&] { return QFileInfo::exists(installed); }), qPrintable(installed));

    const QString out = dir.filePath(QStringLiteral("received-installed"));
    Boards boards;
    QVERIFY(boards.start(1, {QStringLiteral("--out"), out}));
    WindowsRun cli;
    cli.QProcess::start(wine,
                        boards.comMap() + QStringList{installed, QStringLiteral("-p"),
                                                      boards.comName(0), windowsPath(fileName)});
    QVERIFY(cli.waitForStarted() && ran(cli));
    QVERIFY2(cli.exitCode() == 0, cli.readAllStandardError().constData());
    QVERIFY(boardGot(out, padded));
}

QTEST_GUILESS_MAIN(TestWine)
#include "tst_wine.moc"
