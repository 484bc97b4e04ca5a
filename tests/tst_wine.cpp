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

#include <signal.h>

namespace {

constexpr qint64 kImageSize = 9999; // not a whole number of packets
constexpr quint32 kImageSeed = 42;
// A Windows program's first start in a prefix is seconds of Wine's own.
constexpr int kProgramMs = 180000;

QString windowsProgram(const QString &name)
{
    return QStringLiteral(VORBY_WINDOWS_BUILD "/src/") + name;
}

// The path a Windows program reads a Linux file by: Wine's drive Z: is /.
QString windowsPath(const QString &path)
{
    return QStringLiteral("Z:") + QDir::toNativeSeparators(path);
}

// vorby-devsim serving count boards, its paths read; killed with the test.
class Boards
{
public:
    bool start(int count, const QStringList &args)
    {
        sim.start(QStringLiteral(VORBY_DEVSIM),
                  QStringList{QStringLiteral("--devices"), QString::number(count),
                              QStringLiteral("--quiet")} +
                      args);
        if (!sim.waitForStarted())
            return false;
        while (paths.size() < count) {
            if (!waitUntil([&] { return sim.canReadLine(); }))
                return false;
            paths << QString::fromLocal8Bit(sim.readLine()).trimmed();
        }
        return true;
    }
    // --com COM1=<first path> ... for scripts/wine.
    QStringList comMap() const
    {
        QStringList args;
        for (int i = 0; i < paths.size(); ++i)
            args << QStringLiteral("--com") << QStringLiteral("COM%1=%2").arg(i + 1).arg(paths[i]);
        return args;
    }
    QStringList portArgs(bool windows) const
    {
        QStringList args;
        for (int i = 0; i < paths.size(); ++i)
            args << QStringLiteral("-p")
                 << (windows ? QStringLiteral("COM%1").arg(i + 1) : paths[i]);
        return args;
    }
    ~Boards()
    {
        sim.kill();
        sim.waitForFinished();
    }

    QProcess sim;
    QStringList paths;
};

// A program of the Windows build under scripts/wine, with the boards' ports.
bool startWindows(QProcess &program, const Boards &boards, const QString &name,
                  const QStringList &args)
{
    program.start(QStringLiteral(VORBY_SOURCE_DIR "/scripts/wine"),
                  boards.comMap() + QStringList{windowsProgram(name)} + args);
    return program.waitForStarted();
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
    QList<QJsonObject> lines;
    for (const QByteArray &line : out.split('\n')) {
        if (line.isEmpty())
            continue;
        QJsonObject o = QJsonDocument::fromJson(line).object();
        const QString port = o.value(QStringLiteral("port")).toString();
        const QString place = QStringLiteral("board %1").arg(ports.indexOf(port) + 1);
        QString message = o.value(QStringLiteral("message")).toString();
        message.replace(port, place).replace(times, QString());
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

private:
    QTemporaryDir dir;
    QString fileName;
    QByteArray padded;
};

void TestWine::initTestCase()
{
    if (!QFileInfo::exists(windowsProgram(QStringLiteral("vorbyupdate-cli.exe"))))
        QSKIP("no Windows build in " VORBY_WINDOWS_BUILD ": scripts/windows makes it");
    QVERIFY(dir.isValid());
    const QByteArray file = randomImage(kImageSize, kImageSeed);
    padded = paddedImage(file);
    fileName = dir.filePath(QStringLiteral("fw.vyf"));
    QFile fw(fileName);
    QVERIFY(fw.open(QIODevice::WriteOnly) && fw.write(file) == file.size());
}

void TestWine::cliUpdates_data()
{
    QTest::addColumn<int>("count");
    QTest::newRow("one board") << 1;
    QTest::newRow("eight boards") << 8;
}

// The command line updates every board with the file's image, and says so
// as the Linux build does for the same boards: the same JSON lines (but for
// the port's name and the times) and the same exit status.
void TestWine::cliUpdates()
{
    QFETCH(int, count);
    const QString outDir = dir.filePath(QStringLiteral("received-%1").arg(count));
    Boards windowsBoards;
    QVERIFY(windowsBoards.start(count, {QStringLiteral("--out"), outDir}));
    QProcess windows;
    QVERIFY(startWindows(windows, windowsBoards, QStringLiteral("vorbyupdate-cli.exe"),
                         QStringList{QStringLiteral("--json")} + windowsBoards.portArgs(true) +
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
    QStringList comPorts;
    for (int i = 1; i <= count; ++i)
        comPorts << QStringLiteral("COM%1").arg(i);
    const QList<QJsonObject> fromWindows = comparable(windows.readAllStandardOutput(), comPorts);
    const QList<QJsonObject> fromLinux =
        comparable(onLinux.readAllStandardOutput(), linuxBoards.paths);
    QCOMPARE(fromWindows.size(), count);
    QCOMPARE(fromWindows, fromLinux);

    QVERIFY(waitUntil([&] { return windowsBoards.sim.state() == QProcess::NotRunning; }));
    QCOMPARE(windowsBoards.sim.exitCode(), 0);
    for (int i = 1; i <= count; ++i) {
        const QString name =
            count == 1 ? outDir : QDir(outDir).filePath(QStringLiteral("device-%1.bin").arg(i));
        QFile received(name);
        QVERIFY2(received.open(QIODevice::ReadOnly), qPrintable(name));
        QVERIFY2(received.readAll() == padded, qPrintable(name));
    }
}

QTEST_GUILESS_MAIN(TestWine)
#include "tst_wine.moc"
