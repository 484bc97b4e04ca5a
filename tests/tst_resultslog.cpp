// The results log on real files: each record whole on a line of its own with
// exactly the documented keys, a writer killed in the middle of a record
// leaves every earlier record intact, and the next writer ends the torn line
// before it appends. The killed writer is this program run as a child; it
// tears its record on purpose (the system's own write to a regular file is
// never cut short by a kill), through the log's write seam.
// A full disk is a small tmpfs mounted in a mount namespace of this test's own
// (as root; skipped elsewhere). On Windows (under Wine) the log's rules run on
// a Windows path: the records, the killed writer and the torn line, the
// record that came short, the rotation and a link planted at the path; what
// needs POSIX to set up (a FIFO, a mount, another user) runs on Linux only.
#include "eventwait.h"
#include "logfile.h"
#include "resultslog.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QRegularExpression>
#include <QScopeGuard>
#include <QTemporaryDir>
#include <QTest>

#include <algorithm>
#include <cerrno>
#include <cstring>

#ifdef Q_OS_WIN
#include <windows.h>
#else
#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

namespace {

const char kWriterArgument[] = "--append-then-die-mid-record";
constexpr int kRecordsBeforeKill = 3;
#ifdef Q_OS_WIN
// How a process ended from outside ends (STATUS_CONTROL_C_EXIT), which
// QProcess takes for a crash.
constexpr UINT kKilledExitCode = 0xC000013A;
#else
constexpr int kPage = 4096;        // tmpfs hands out space a page at a time
constexpr int kFullDiskPages = 16; // the small filesystem's size
constexpr int kRecordPages = 3;    // a record longer than the room left on it
constexpr uid_t kNobody = 65534;   // a user other than the test's
#endif
const QStringList kKeys = {QStringLiteral("adapter"),
                           QStringLiteral("bytes"),
                           QStringLiteral("file"),
                           QStringLiteral("fileSha256"),
                           QStringLiteral("host"),
                           QStringLiteral("keyId"),
                           QStringLiteral("message"),
                           QStringLiteral("port"),
                           QStringLiteral("program"),
                           QStringLiteral("result"),
                           QStringLiteral("seconds"),
                           QStringLiteral("sha256"),
                           QStringLiteral("time"),
                           QStringLiteral("trustedComment"),
                           QStringLiteral("trustedCommentHex"),
                           QStringLiteral("version")};

PortReport report(const QString &port, PortReport::Result result, const QString &words)
{
    PortReport r;
    r.port = port;
    r.result = result;
    r.words = words;
    if (result == PortReport::Result::updated) {
        r.bytes = 10000;
        r.sha256 = QByteArray(64, 'c');
        r.fileSha256 = QByteArray(64, 'd');
        r.version = "00000100";
    }
    r.seconds = 1.5;
    return r;
}

// Writes the first half of the record only, as a disk that filled leaves a
// write.
ssize_t writeHalf(LogFile::Handle file, const void *bytes, size_t count)
{
    return LogFile::systemWrite(file, bytes, count / 2);
}

// Makes a symbolic link at link to target; false with the reason when the
// system will not make one here.
bool makeLink(const QString &target, const QString &link, QString *why)
{
#ifdef Q_OS_WIN
    // QFile::link() makes a shell shortcut (.lnk) on Windows, which no open
    // follows: a symbolic link is a reparse point, made by the system. Wine
    // (8.0) says it made one and makes nothing: what is there is looked at.
    const std::wstring linkName = QDir::toNativeSeparators(link).toStdWString();
    const std::wstring targetName = QDir::toNativeSeparators(target).toStdWString();
    ::CreateSymbolicLinkW(linkName.c_str(), targetName.c_str(),
                          SYMBOLIC_LINK_FLAG_ALLOW_UNPRIVILEGED_CREATE);
    const DWORD attributes = ::GetFileAttributesW(linkName.c_str());
    if (attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_REPARSE_POINT))
        return true;
    *why = QStringLiteral("the system makes no symbolic link (reparse point) here");
    return false;
#else
    *why = QStringLiteral("QFile::link() failed");
    return QFile::link(target, link);
#endif
}

// Writes the first half of the record, then the log's process dies as
// SIGKILL or the Task Manager's End task would leave it. On Linux the write
// runs in a child of that process.
ssize_t writeHalfThenDie(LogFile::Handle file, const void *bytes, size_t count)
{
    if (LogFile::systemWrite(file, bytes, count / 2) >= 0) {
#ifdef Q_OS_WIN
        ::TerminateProcess(::GetCurrentProcess(), kKilledExitCode);
#else
        ::kill(::getppid(), SIGKILL);
#endif
    }
    return -1;
}

// The child: a few whole records, then one torn by its death.
int appendThenDie(const QString &path)
{
    ResultsLog log;
    if (!log.open(path, QStringLiteral("fw.vyf")))
        return 1;
    for (int i = 0; i < kRecordsBeforeKill; ++i) {
        if (!log.append(report(QStringLiteral("/dev/ttyUSB%1").arg(i), PortReport::Result::timeOut,
                               QStringLiteral("no answer"))))
            return 1;
    }
    log.setWriteCall(writeHalfThenDie);
    log.append(report(QStringLiteral("/dev/ttyUSB9"), PortReport::Result::updated,
                      QStringLiteral("torn")));
    return 1;
}

QList<QByteArray> readLines(const QString &path)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        return {};
    QList<QByteArray> all = file.readAll().split('\n');
    if (all.last().isEmpty())
        all.removeLast();
    return all;
}

// The line as a record with exactly the documented keys, or an empty object.
QJsonObject parse(const QByteArray &line)
{
    const QJsonObject object = QJsonDocument::fromJson(line).object();
    QStringList keys = object.keys();
    keys.sort();
    return keys == kKeys ? object : QJsonObject();
}

#ifndef Q_OS_WIN
// Fills the filesystem that holds path with a file of that name, then frees
// a page of it again. False when the filesystem did not fill.
bool fillDisk(const QString &path)
{
    const int fd =
        ::open(QFile::encodeName(path).constData(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
    if (fd < 0)
        return false;
    const QByteArray page(kPage, 'f');
    off_t size = 0;
    ssize_t n = 0;
    while ((n = ::write(fd, page.constData(), size_t(page.size()))) > 0)
        size += n;
    const bool full =
        n < 0 && errno == ENOSPC && ::ftruncate(fd, std::max<off_t>(0, size - kPage)) == 0;
    ::close(fd);
    return full;
}
#endif

} // namespace

Q_DECLARE_METATYPE(LogFile::Opened)

class TestResultsLog : public QObject
{
    Q_OBJECT

private slots:
    void records();
    void killedWriter();
    void tornLine_data();
    void tornLine();
    void shortWrite();
    void cannotOpen_data();
    void cannotOpen();
#ifndef Q_OS_WIN
    void fullDisk();
#endif
    void rotated_data();
    void rotated();
    void pathTakenOver_data();
    void pathTakenOver();
    void operatorsLinkFollowed();
    void openedThroughLink_data();
    void openedThroughLink();
};

void TestResultsLog::records()
{
    QTemporaryDir dir;
    const QString path = dir.filePath(QStringLiteral("new/folder/results.jsonl"));
    ResultsLog log;
    QVERIFY2(log.open(path, dir.filePath(QStringLiteral("fw.vyf"))), qPrintable(log.errorString()));
    log.noteAdapter(dir.path()); // no serial port: nothing known
    QVERIFY(log.append(report(dir.path(), PortReport::Result::updated, QStringLiteral("ok"))));
    QVERIFY(log.append(report(QStringLiteral("/dev/ttyUSB9"), PortReport::Result::lost,
                              QStringLiteral("unplugged \"mid\"\nupdate"))));
    const QList<QByteArray> lines = readLines(path);
    QCOMPARE(lines.size(), 2);
    const QJsonObject first = parse(lines.at(0));
    const QJsonObject second = parse(lines.at(1));
    QVERIFY2(!first.isEmpty(), lines.at(0).constData());
    QVERIFY2(!second.isEmpty(), lines.at(1).constData());
    QCOMPARE(first.value(QStringLiteral("result")).toString(), QStringLiteral("updated"));
    QCOMPARE(first.value(QStringLiteral("bytes")).toInteger(), 10000);
    QCOMPARE(first.value(QStringLiteral("file")).toString(),
             dir.filePath(QStringLiteral("fw.vyf")));
    QVERIFY(first.value(QStringLiteral("adapter")).isNull());
    QVERIFY(QRegularExpression(
                QStringLiteral("\\A\\d{4}-\\d\\d-\\d\\dT\\d\\d:\\d\\d:\\d\\d\\.\\d{3}Z\\z"))
                .match(first.value(QStringLiteral("time")).toString())
                .hasMatch());
    QCOMPARE(second.value(QStringLiteral("result")).toString(), QStringLiteral("lost"));
    QCOMPARE(second.value(QStringLiteral("message")).toString(),
             QStringLiteral("/dev/ttyUSB9: unplugged \"mid\"\nupdate"));
    QCOMPARE(first.value(QStringLiteral("fileSha256")).toString(), QString(64, QLatin1Char('d')));
    QVERIFY(second.value(QStringLiteral("sha256")).isNull());
    QVERIFY(second.value(QStringLiteral("fileSha256")).isNull());
    QVERIFY(second.value(QStringLiteral("version")).isNull());
}

// A writer killed inside a record: what it had appended parses, its last
// line is torn and stays as it was, and the next writer's records follow on
// lines of their own.
void TestResultsLog::killedWriter()
{
    QTemporaryDir dir;
    const QString path = dir.filePath(QStringLiteral("results.jsonl"));
    QProcess writer;
    writer.start(QCoreApplication::applicationFilePath(),
                 {QString::fromLatin1(kWriterArgument), path});
    QVERIFY2(writer.waitForStarted(), qPrintable(writer.errorString()));
    QVERIFY(writer.waitForFinished(kEventWaitMs));
    QCOMPARE(writer.exitStatus(), QProcess::CrashExit);

    const QList<QByteArray> before = readLines(path);
    QCOMPARE(before.size(), kRecordsBeforeKill + 1);
    QVERIFY(parse(before.last()).isEmpty());
    QVERIFY(before.last().startsWith('{'));
    ResultsLog log;
    QVERIFY2(log.open(path, QStringLiteral("fw.vyf")), qPrintable(log.errorString()));
    QVERIFY(log.append(
        report(QStringLiteral("/dev/ttyACM0"), PortReport::Result::updated, QStringLiteral("ok"))));
    QVERIFY(log.append(report(QStringLiteral("/dev/ttyACM1"), PortReport::Result::noDevice,
                              QStringLiteral("none"))));

    const QList<QByteArray> after = readLines(path);
    QCOMPARE(after.size(), before.size() + 2);
    for (int i = 0; i < kRecordsBeforeKill; ++i)
        QVERIFY2(!parse(after.at(i)).isEmpty(), qPrintable(QStringLiteral("line %1").arg(i)));
    QCOMPARE(after.at(kRecordsBeforeKill), before.last());
    QCOMPARE(parse(after.at(after.size() - 2)).value(QStringLiteral("port")).toString(),
             QStringLiteral("/dev/ttyACM0"));
    QCOMPARE(parse(after.last()).value(QStringLiteral("port")).toString(),
             QStringLiteral("/dev/ttyACM1"));
}

void TestResultsLog::tornLine_data()
{
    QTest::addColumn<bool>("torn"); // half a record after the whole one
    QTest::newRow("a record cut short") << true;
    QTest::newRow("whole records only") << false;
}

// A record cut short, as a kill inside its write leaves it: the next writer
// ends that line and its own record parses. A log that ends with a whole
// record gets no empty line.
void TestResultsLog::tornLine()
{
    QFETCH(bool, torn);
    QTemporaryDir dir;
    const QString path = dir.filePath(QStringLiteral("results.jsonl"));
    {
        ResultsLog log;
        QVERIFY(log.open(path, QStringLiteral("fw.vyf")));
        QVERIFY(log.append(report(QStringLiteral("a"), PortReport::Result::updated, QString())));
    }
    const QByteArray whole = readLines(path).constFirst() + '\n';
    QFile file(path);
    QVERIFY(file.open(QIODevice::Append));
    if (torn)
        QVERIFY(file.write(whole.left(whole.size() / 2)) > 0);
    file.close();

    ResultsLog log;
    QVERIFY(log.open(path, QStringLiteral("fw.vyf")));
    QVERIFY(log.append(report(QStringLiteral("b"), PortReport::Result::stopped, QString())));
    const QList<QByteArray> lines = readLines(path);
    QCOMPARE(lines.size(), torn ? 3 : 2);
    QVERIFY(!parse(lines.at(0)).isEmpty());
    QCOMPARE(parse(lines.at(1)).isEmpty(), torn);
    QCOMPARE(parse(lines.last()).value(QStringLiteral("port")).toString(), QStringLiteral("b"));
}

// A record whose write came short: what came of it is cut off again, the
// failure is told, and the next record follows the one before it.
void TestResultsLog::shortWrite()
{
    QTemporaryDir dir;
    const QString path = dir.filePath(QStringLiteral("results.jsonl"));
    ResultsLog log;
    QVERIFY2(log.open(path, QStringLiteral("fw.vyf")), qPrintable(log.errorString()));
    QVERIFY(log.append(report(QStringLiteral("a"), PortReport::Result::updated, QString())));
    const QList<QByteArray> before = readLines(path);
    log.setWriteCall(writeHalf);
    QVERIFY(!log.append(report(QStringLiteral("b"), PortReport::Result::updated, QString())));
    QVERIFY2(log.errorString().contains(QStringLiteral("cannot write to")),
             qPrintable(log.errorString()));
    QCOMPARE(readLines(path), before);
    log.setWriteCall(LogFile::systemWrite);
    QVERIFY2(log.append(report(QStringLiteral("c"), PortReport::Result::updated, QString())),
             qPrintable(log.errorString()));
    const QList<QByteArray> after = readLines(path);
    QCOMPARE(after.size(), 2);
    QCOMPARE(parse(after.at(1)).value(QStringLiteral("port")).toString(), QStringLiteral("c"));
}

void TestResultsLog::cannotOpen_data()
{
    QTest::addColumn<QString>("name"); // in the temporary folder, which holds a file "file"
    QTest::addColumn<QString>("error");
    QTest::newRow("a folder") << QString() << QStringLiteral("is a folder, not a regular file");
#ifndef Q_OS_WIN
    // Opening a FIFO for writing would wait for a reader for ever.
    QTest::newRow("a FIFO") << QStringLiteral("<fifo>")
                            << QStringLiteral("is a FIFO, not a regular file");
#endif
    QTest::newRow("under a file") << QStringLiteral("file/results.jsonl")
                                  << QStringLiteral("cannot create the folder");
    QTest::newRow("no name") << QStringLiteral("<none>") << QStringLiteral("no log file named");
}

void TestResultsLog::cannotOpen()
{
    QFETCH(QString, name);
    QFETCH(QString, error);
    QTemporaryDir dir;
    QFile file(dir.filePath(QStringLiteral("file")));
    QVERIFY(file.open(QIODevice::WriteOnly));
    file.close();
    ResultsLog log;
    QString path = name == QStringLiteral("<none>") ? QString() : dir.filePath(name);
#ifndef Q_OS_WIN
    if (name == QStringLiteral("<fifo>")) {
        path = dir.filePath(QStringLiteral("fifo"));
        QCOMPARE(::mkfifo(QFile::encodeName(path).constData(), 0644), 0);
    }
#endif
    QVERIFY(!log.open(path, QStringLiteral("fw.vyf")));
    QVERIFY(!log.isOpen());
    QVERIFY2(log.errorString().contains(error), qPrintable(log.errorString()));
    QVERIFY(!log.append(report(QStringLiteral("a"), PortReport::Result::updated, QString())));
}

// The disk fills during a shift, and an administrator frees space: the
// record that did not fit leaves no fragment, the log says it failed, and
// the next record lands on a line of its own. The record is longer than the
// room left: its write comes short.
#ifndef Q_OS_WIN
void TestResultsLog::fullDisk()
{
    if (::geteuid() != 0)
        QSKIP("mounting a small filesystem needs root");
    // The mount lives in this thread's own namespace and goes with it.
    if (::unshare(CLONE_NEWNS) != 0 ||
        ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0)
        QSKIP(qPrintable(QStringLiteral("no mount namespace: %1")
                             .arg(QString::fromLocal8Bit(std::strerror(errno)))));
    QTemporaryDir dir;
    const QByteArray mountPoint = QFile::encodeName(dir.path());
    const QByteArray size = "size=" + QByteArray::number(kFullDiskPages * kPage);
    QVERIFY2(::mount("tmpfs", mountPoint.constData(), "tmpfs", 0, size.constData()) == 0,
             std::strerror(errno));
    const auto unmount = qScopeGuard([&] { ::umount2(mountPoint.constData(), MNT_DETACH); });
    const QString path = dir.filePath(QStringLiteral("results.jsonl"));
    const QString filler = dir.filePath(QStringLiteral("filler"));

    ResultsLog log;
    QVERIFY2(log.open(path, QStringLiteral("fw.vyf")), qPrintable(log.errorString()));
    QVERIFY(log.append(report(QStringLiteral("a"), PortReport::Result::updated, QString())));
    const QList<QByteArray> before = readLines(path);
    QVERIFY(fillDisk(filler));
    QVERIFY(!log.append(report(QStringLiteral("b"), PortReport::Result::updated,
                               QString(kRecordPages * kPage, QLatin1Char('x')))));
    QVERIFY2(log.errorString().contains(QStringLiteral("No space left on device")),
             qPrintable(log.errorString()));
    QCOMPARE(readLines(path), before);

    QVERIFY(QFile::remove(filler));
    QVERIFY2(log.append(report(QStringLiteral("c"), PortReport::Result::updated, QString())),
             qPrintable(log.errorString()));
    const QList<QByteArray> after = readLines(path);
    QCOMPARE(after.size(), 2);
    QCOMPARE(parse(after.at(0)).value(QStringLiteral("port")).toString(), QStringLiteral("a"));
    QCOMPARE(parse(after.at(1)).value(QStringLiteral("port")).toString(), QStringLiteral("c"));
}
#endif

void TestResultsLog::rotated_data()
{
    QTest::addColumn<bool>("created"); // a new empty log made under the name (touch)
    QTest::newRow("renamed, a new file made") << true;
    QTest::newRow("renamed only") << false;
}

// The log rotated by rename between two boards, as logrotate does: the
// second record goes to the file the name now stands for.
void TestResultsLog::rotated()
{
    QFETCH(bool, created);
    QTemporaryDir dir;
    const QString path = dir.filePath(QStringLiteral("results.jsonl"));
    const QString old = path + QStringLiteral(".1");
    ResultsLog log;
    QVERIFY(log.open(path, QStringLiteral("fw.vyf")));
    QVERIFY(log.append(report(QStringLiteral("a"), PortReport::Result::updated, QString())));
    QVERIFY(QFile::rename(path, old));
    if (created) {
        QFile fresh(path);
        QVERIFY(fresh.open(QIODevice::WriteOnly));
    }
    QVERIFY2(log.append(report(QStringLiteral("b"), PortReport::Result::updated, QString())),
             qPrintable(log.errorString()));
    QVERIFY(log.append(report(QStringLiteral("c"), PortReport::Result::lost, QString())));

    const QList<QByteArray> rotatedLines = readLines(old);
    QCOMPARE(rotatedLines.size(), 1);
    QCOMPARE(parse(rotatedLines.at(0)).value(QStringLiteral("port")).toString(),
             QStringLiteral("a"));
    const QList<QByteArray> lines = readLines(path);
    QCOMPARE(lines.size(), 2);
    QCOMPARE(parse(lines.at(0)).value(QStringLiteral("port")).toString(), QStringLiteral("b"));
    QCOMPARE(parse(lines.at(1)).value(QStringLiteral("port")).toString(), QStringLiteral("c"));
}

void TestResultsLog::pathTakenOver_data()
{
    QTest::addColumn<bool>("link"); // a link to another file; else a file of another user's
    QTest::addColumn<QString>("reason");
    QTest::newRow("a link planted at the path") << true << QStringLiteral("has become a link");
#ifndef Q_OS_WIN
    QTest::newRow("a file of another user's") << false << QStringLiteral("another user");
#endif
}

// After the log was renamed away, what now stands under its name is not
// the file the station was started with: no record goes there, the append
// fails with the reason, and the records written stay where they were.
void TestResultsLog::pathTakenOver()
{
    QFETCH(bool, link);
    QFETCH(QString, reason);
#ifndef Q_OS_WIN
    if (!link && ::geteuid() != 0)
        QSKIP("giving a file to another user needs root");
#endif
    QTemporaryDir dir;
    const QString path = dir.filePath(QStringLiteral("results.jsonl"));
    const QString other = dir.filePath(QStringLiteral("elsewhere"));
    ResultsLog log;
    QVERIFY(log.open(path, QStringLiteral("fw.vyf")));
    QVERIFY(log.append(report(QStringLiteral("a"), PortReport::Result::updated, QString())));
    QVERIFY(QFile::rename(path, path + QStringLiteral(".1")));
    QFile taken(link ? other : path);
    QVERIFY(taken.open(QIODevice::WriteOnly));
    taken.close();
    QString why;
    if (link && !makeLink(other, path, &why))
        QSKIP(qPrintable(why));
#ifndef Q_OS_WIN
    if (!link)
        QVERIFY(::chown(QFile::encodeName(path).constData(), kNobody, kNobody) == 0);
#endif

    QVERIFY(!log.append(report(QStringLiteral("b"), PortReport::Result::updated, QString())));
    QVERIFY2(log.errorString().contains(reason), qPrintable(log.errorString()));
    QVERIFY(readLines(link ? other : path).isEmpty());
    QCOMPARE(readLines(path + QStringLiteral(".1")).size(), 1);
}

// A link the operator made before the start is the log's path as chosen:
// followed at the start, and again after the file it leads to was rotated.
void TestResultsLog::operatorsLinkFollowed()
{
    QTemporaryDir dir;
    const QString target = dir.filePath(QStringLiteral("real.jsonl"));
    const QString path = dir.filePath(QStringLiteral("results.jsonl"));
    QString why;
    if (!makeLink(target, path, &why))
        QSKIP(qPrintable(why));
    ResultsLog log;
    QVERIFY2(log.open(path, QStringLiteral("fw.vyf")), qPrintable(log.errorString()));
    QVERIFY(log.append(report(QStringLiteral("a"), PortReport::Result::updated, QString())));
    QVERIFY(QFile::rename(target, target + QStringLiteral(".1")));
    QVERIFY2(log.append(report(QStringLiteral("b"), PortReport::Result::updated, QString())),
             qPrintable(log.errorString()));
    QCOMPARE(readLines(target + QStringLiteral(".1")).size(), 1);
    const QList<QByteArray> lines = readLines(target);
    QCOMPARE(lines.size(), 1);
    QCOMPARE(parse(lines.at(0)).value(QStringLiteral("port")).toString(), QStringLiteral("b"));
}

void TestResultsLog::openedThroughLink_data()
{
    QTest::addColumn<bool>("follow");
    QTest::addColumn<LogFile::Opened>("opened");
    QTest::newRow("a link followed, as the operator made it") << true << LogFile::Opened::opened;
    QTest::newRow("a link not followed: refused") << false << LogFile::Opened::link;
}

// The log's open itself refuses a link it is not to follow: the look at the
// path before it cannot close the moment between the look and the open.
void TestResultsLog::openedThroughLink()
{
    QFETCH(bool, follow);
    QFETCH(LogFile::Opened, opened);
    QTemporaryDir dir;
    const QString target = dir.filePath(QStringLiteral("elsewhere.jsonl"));
    const QString link = dir.filePath(QStringLiteral("results.jsonl"));
    QString why;
    if (!makeLink(target, link, &why))
        QSKIP(qPrintable(why));
    LogFile file;
    QCOMPARE(file.open(link, follow), opened);
    QCOMPARE(file.isOpen(), opened == LogFile::Opened::opened);
    QCOMPARE(QFile::exists(target), opened == LogFile::Opened::opened);
}

int main(int argc, char *argv[])
{
    QCoreApplication app(argc, argv);
    if (argc == 3 && qstrcmp(argv[1], kWriterArgument) == 0)
        return appendThenDie(QString::fromLocal8Bit(argv[2]));
    TestResultsLog test;
    return QTest::qExec(&test, argc, argv);
}

#include "tst_resultslog.moc"
