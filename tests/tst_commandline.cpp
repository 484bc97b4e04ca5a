// The dialog's own command line, as a user types it: the program is started
// as a process and judged by its exit status and what it prints.
#include "eventwait.h"
#include "outsideprograms.h"
#include "shellwords.h"

#include <QProcess>
#include <QProcessEnvironment>
#include <QRegularExpression>
#include <QTemporaryDir>
#include <QtTest>

#include <csignal>

#include <sys/types.h>

namespace {

constexpr int kBadArguments = 2;

bool matchesWhole(const QString &pattern, const QString &text)
{
    return QRegularExpression(QRegularExpression::anchoredPattern(pattern)).match(text).hasMatch();
}

// The signals pid catches, from the kernel's own account of it.
quint64 caughtSignals(qint64 pid)
{
    QFile status(QStringLiteral("/proc/%1/status").arg(pid));
    if (!status.open(QIODevice::ReadOnly | QIODevice::Text))
        return 0;
    for (QByteArray line = status.readLine(); !line.isEmpty(); line = status.readLine()) {
        if (line.startsWith("SigCgt:"))
            return line.mid(int(qstrlen("SigCgt:"))).trimmed().toULongLong(nullptr, 16);
    }
    return 0;
}

} // namespace

class tst_CommandLine : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void run_data();
    void run();
    void signalEndsCleanly_data();
    void signalEndsCleanly();

private:
    QTemporaryDir runtimeDir;
};

void tst_CommandLine::initTestCase()
{
    QVERIFY(runtimeDir.isValid());
}

void tst_CommandLine::run_data()
{
    QTest::addColumn<QStringList>("args"); // <bad> stands for the byte 0xFF, which is not UTF-8
    // Without a display nothing may need a QApplication: there is no platform
    // to start one on.
    QTest::addColumn<bool>("display");
    QTest::addColumn<int>("status");
    QTest::addColumn<QString>("out"); // patterns the whole of stdout and stderr match
    QTest::addColumn<QString>("err");

    const QString version =
        QRegularExpression::escape(QStringLiteral("vorbyupdate " VORBY_VERSION "\n"));
    const QString help =
        QStringLiteral("Usage: \\S*vorbyupdate \\[options\\] \\[ports\\.\\.\\.\\]\\n"
                       "[\\s\\S]*\\n  ports +Port names [\\s\\S]*");
    const QString nothing;
    const QString badOption = QStringLiteral("vorbyupdate: [^\\n]*'%1'[^\\n]*\\n");

    QTest::newRow("--version") << QStringList{"--version"} << false << 0 << version << nothing;
    QTest::newRow("-v") << QStringList{"-v"} << false << 0 << version << nothing;
    QTest::newRow("--help") << QStringList{"--help"} << false << 0 << help << nothing;
    QTest::newRow("-h after a port")
        << QStringList{"/dev/ttyUSB0", "-h"} << false << 0 << help << nothing;
    // Qt's own options, unknown before the QApplication exists, do not keep
    // --version from being answered without one.
    QTest::newRow("Qt option before --version")
        << QStringList{"-platform", "offscreen", "-reverse", "--version"} << false << 0 << version
        << nothing;
    QTest::newRow("--bogus") << QStringList{"--bogus"} << true << kBadArguments << nothing
                             << badOption.arg(QStringLiteral("bogus"));
    QTest::newRow("unknown option among ports")
        << QStringList{"/dev/ttyUSB0", "-x", "/dev/pts/3"} << true << kBadArguments << nothing
        << badOption.arg(QStringLiteral("x"));
    // QApplication takes its own options out first; what is left is unknown.
    // -reverse is one word, not -r -e -v...: it asks for no version.
    QTest::newRow("unknown option after Qt's own")
        << QStringList{"-platform", "offscreen", "-reverse", "--nosuch"} << true << kBadArguments
        << nothing << badOption.arg(QStringLiteral("nosuch"));
    // Qt reads every argument as UTF-8: a port name that is not would be
    // offered as another name. Refused, the byte shown; a UTF-8 name passes.
    QTest::newRow("port name not UTF-8")
        << QStringList{"/dev/pts/3", "/dev/tty<bad>"} << true << kBadArguments << nothing
        << QStringLiteral("vorbyupdate: '/dev/tty\\\\xff' is not valid UTF-8, and Qt would take "
                          "it for another name; rename it, or give a link to it with a UTF-8 "
                          "name\\n");
    QTest::newRow("UTF-8 port name") << QStringList{"/dev/ttyé", "--bogus"} << true << kBadArguments
                                     << nothing << badOption.arg(QStringLiteral("bogus"));
}

void tst_CommandLine::run()
{
    QFETCH(QStringList, args);
    QFETCH(bool, display);
    QFETCH(int, status);
    QFETCH(QString, out);
    QFETCH(QString, err);

    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    for (const char *name : {"QT_QPA_PLATFORM", "DISPLAY", "WAYLAND_DISPLAY"})
        env.remove(QString::fromLatin1(name));
    if (display)
        env.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("offscreen"));
    // Qt warns on stderr when this is missing, and stderr is part of the check.
    env.insert(QStringLiteral("XDG_RUNTIME_DIR"), runtimeDir.path());

    QProcess program;
    program.setProcessEnvironment(env);
    program.start(QString::fromLocal8Bit(outside::kSh),
                  shellWords(QStringLiteral(VORBY_PROGRAM), args),
                  QIODevice::ReadOnly | QIODevice::Text);
    QVERIFY2(program.waitForStarted(kLongRunMs), qPrintable(program.errorString()));
    QVERIFY(program.waitForFinished(kLongRunMs));
    const QString stdoutText = QString::fromLocal8Bit(program.readAllStandardOutput());
    const QString stderrText = QString::fromLocal8Bit(program.readAllStandardError());

    QCOMPARE(program.exitStatus(), QProcess::NormalExit);
    QVERIFY2(program.exitCode() == status, qPrintable(stderrText));
    QVERIFY2(matchesWhole(out, stdoutText), qPrintable(stdoutText));
    QVERIFY2(matchesWhole(err, stderrText), qPrintable(stderrText));
}

void tst_CommandLine::signalEndsCleanly_data()
{
    QTest::addColumn<int>("signo");
    QTest::newRow("SIGTERM") << int(SIGTERM);
    QTest::newRow("SIGINT") << int(SIGINT);
    QTest::newRow("SIGHUP") << int(SIGHUP);
}

// A logout, a kill or Ctrl-C in the terminal that started it: the dialog ends
// as "End" ends it, through its own code (its port closed, Qt's lock file
// removed), not killed where it stood.
void tst_CommandLine::signalEndsCleanly()
{
    QFETCH(int, signo);
#ifndef Q_OS_LINUX
    QSKIP("reads the caught signals from /proc");
#endif
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("offscreen"));
    env.insert(QStringLiteral("XDG_RUNTIME_DIR"), runtimeDir.path());
    QProcess program;
    program.setProcessEnvironment(env);
    program.start(QStringLiteral(VORBY_PROGRAM), {QStringLiteral("/dev/vorby-no-such-port")});
    QVERIFY2(program.waitForStarted(kEventWaitMs), qPrintable(program.errorString()));
    const quint64 watched =
        (1ULL << (SIGINT - 1)) | (1ULL << (SIGTERM - 1)) | (1ULL << (SIGHUP - 1));
    QTRY_VERIFY_WITH_TIMEOUT((caughtSignals(program.processId()) & watched) == watched,
                             kEventWaitMs);
    QVERIFY(::kill(pid_t(program.processId()), signo) == 0);
    QVERIFY(program.waitForFinished(kEventWaitMs));
    QCOMPARE(program.exitStatus(), QProcess::NormalExit);
    QCOMPARE(program.exitCode(), 0);
}

QTEST_GUILESS_MAIN(tst_CommandLine)
#include "tst_commandline.moc"
