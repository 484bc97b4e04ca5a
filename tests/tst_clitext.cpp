// The command line's own words, as a process, on each system: its help and
// its hints name the system's own ports (ttyUSB0 on Linux, COM3 on
// Windows), never the other's, and never a /dev path on Windows. It runs
// under Wine too.
#include <QProcess>
#include <QTest>

namespace {

constexpr int kProgramMs = 120000; // a Windows program's first start under Wine is slow

} // namespace

class TestCliText : public QObject
{
    Q_OBJECT

private slots:
    void portWords_data();
    void portWords();
};

void TestCliText::portWords_data()
{
    QTest::addColumn<QStringList>("args");
    QTest::addColumn<int>("status");
    QTest::newRow("the help") << QStringList{QStringLiteral("--help")} << 0;
    QTest::newRow("a port without a name")
        << QStringList{QStringLiteral("--port"), QString(), QStringLiteral("fw.vyf")} << 2;
}

void TestCliText::portWords()
{
    QFETCH(QStringList, args);
    QFETCH(int, status);
    QProcess cli;
    cli.start(QStringLiteral(VORBY_CLI), args);
    QVERIFY(cli.waitForFinished(kProgramMs));
    QCOMPARE(cli.exitCode(), status);
    const QString said =
        QString::fromLocal8Bit(cli.readAllStandardOutput() + cli.readAllStandardError());
    QVERIFY2(said.contains(QStringLiteral(VORBY_OWN_PORT)), qPrintable(said));
    QVERIFY2(!said.contains(QStringLiteral(VORBY_FOREIGN_PORT)), qPrintable(said));
}

QTEST_GUILESS_MAIN(TestCliText)
#include "tst_clitext.moc"
