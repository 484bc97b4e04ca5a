// Which port names a watched pattern stands for, as this system names its
// ports: full paths matched as a shell would on Linux, COM names in any case
// on Windows; the patterns refused, with the reason; which names are one
// port; and the scanner's first look, which tells of each matching port
// once.
#include "portidentity.h"
#include "portlist.h"
#include "portscanner.h"

#include <QSerialPortInfo>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTest>

namespace {

constexpr int kLooks = 3; // the scanner's looks waited for, in which nothing changes

} // namespace

class TestPortPattern : public QObject
{
    Q_OBJECT

private slots:
    void matches_data();
    void matches();
    void problem_data();
    void problem();
    void identity_data();
    void identity();
    void isThere_data();
    void isThere();
    void scanned();
};

void TestPortPattern::matches_data()
{
    QTest::addColumn<QString>("pattern");
    QTest::addColumn<QString>("name");
    QTest::addColumn<bool>("matched");
#ifdef Q_OS_WIN
    QTest::newRow("any COM port") << QStringLiteral("COM*") << QStringLiteral("COM3") << true;
    QTest::newRow("a name in another case")
        << QStringLiteral("COM*") << QStringLiteral("com12") << true;
    QTest::newRow("a pattern in another case")
        << QStringLiteral("com1?") << QStringLiteral("COM10") << true;
    QTest::newRow("? is one character")
        << QStringLiteral("COM1?") << QStringLiteral("COM1") << false;
    QTest::newRow("? is one character only")
        << QStringLiteral("COM1?") << QStringLiteral("COM100") << false;
    QTest::newRow("a set") << QStringLiteral("COM[12]") << QStringLiteral("COM2") << true;
    QTest::newRow("outside the set")
        << QStringLiteral("COM[12]") << QStringLiteral("COM3") << false;
    QTest::newRow("the whole name") << QStringLiteral("COM3") << QStringLiteral("COM30") << false;
    QTest::newRow("another kind of port")
        << QStringLiteral("COM*") << QStringLiteral("LPT1") << false;
#else
    QTest::newRow("a by-id name") << QStringLiteral("/dev/serial/by-id/usb-*")
                                  << QStringLiteral("/dev/serial/by-id/usb-FTDI_A10K-if00") << true;
    QTest::newRow("names keep their case")
        << QStringLiteral("/dev/ttyUSB*") << QStringLiteral("/dev/ttyusb0") << false;
    QTest::newRow("* stops at a slash")
        << QStringLiteral("/dev/*") << QStringLiteral("/dev/pts/3") << false;
    QTest::newRow("* skips a hidden name")
        << QStringLiteral("/dev/*") << QStringLiteral("/dev/.hidden") << false;
    QTest::newRow("? is one character")
        << QStringLiteral("/dev/ttyS?") << QStringLiteral("/dev/ttyS10") << false;
#endif
}

void TestPortPattern::matches()
{
    QFETCH(QString, pattern);
    QFETCH(QString, name);
    QFETCH(bool, matched);
    QCOMPARE(PortList::matches(pattern, name), matched);
}

void TestPortPattern::problem_data()
{
    QTest::addColumn<QString>("pattern");
    QTest::addColumn<QString>("problem"); // part of the reason; empty: watched
    QTest::newRow("nothing") << QString() << QStringLiteral("--watch wants a pattern");
#ifdef Q_OS_WIN
    QTest::newRow("COM names") << QStringLiteral("COM*") << QString();
    QTest::newRow("a path") << QStringLiteral("/dev/ttyUSB*")
                            << QStringLiteral("a pattern of port names such as 'COM*'");
    QTest::newRow("a Windows path") << QStringLiteral("\\\\.\\COM3")
                                    << QStringLiteral("a pattern of port names such as 'COM*'");
#else
    QTest::newRow("full paths") << QStringLiteral("/dev/ttyUSB*") << QString();
    QTest::newRow("a bare name") << QStringLiteral("ttyUSB*")
                                 << QStringLiteral("starting with '/'");
    QTest::newRow("a wildcard folder")
        << QStringLiteral("/dev/*/usb-*") << QStringLiteral("in the last part of the path only");
#endif
}

void TestPortPattern::problem()
{
    QFETCH(QString, pattern);
    QFETCH(QString, problem);
    const QString found = PortList::problem(pattern);
    QVERIFY2(problem.isEmpty() ? found.isEmpty() : found.contains(problem), qPrintable(found));
}

void TestPortPattern::identity_data()
{
    QTest::addColumn<QString>("first");
    QTest::addColumn<QString>("second");
    QTest::addColumn<bool>("same");
#ifdef Q_OS_WIN
    QTest::newRow("one name") << QStringLiteral("COM3") << QStringLiteral("COM3") << true;
    QTest::newRow("in another case") << QStringLiteral("com3") << QStringLiteral("COM3") << true;
    QTest::newRow("two ports") << QStringLiteral("COM3") << QStringLiteral("COM4") << false;
#else
    QTest::newRow("one node") << QStringLiteral("/dev/null") << QStringLiteral("/dev//null")
                              << true;
    QTest::newRow("a bare name") << QStringLiteral("null") << QStringLiteral("/dev/null") << true;
    QTest::newRow("two nodes") << QStringLiteral("/dev/null") << QStringLiteral("/dev/zero")
                               << false;
#endif
}

void TestPortPattern::identity()
{
    QFETCH(QString, first);
    QFETCH(QString, second);
    QFETCH(bool, same);
    QCOMPARE(PortIdentity::of(first).sameAs(PortIdentity::of(second)), same);
}

void TestPortPattern::isThere_data()
{
    QTest::addColumn<QString>("name");
    QTest::addColumn<bool>("there");
#ifdef Q_OS_WIN
    // No port that Wine or a machine lists by default.
    QTest::newRow("a port the system does not list") << QStringLiteral("COM250") << false;
    // Whatever the system lists, in another case.
    const QList<QSerialPortInfo> ports = QSerialPortInfo::availablePorts();
    for (const QSerialPortInfo &info : ports)
        QTest::addRow("%s, listed", qPrintable(info.portName()))
            << info.portName().toLower() << true;
#else
    QTest::newRow("a node") << QStringLiteral("/dev/null") << true;
    QTest::newRow("nothing") << QStringLiteral("/dev/vorby-none") << false;
#endif
}

void TestPortPattern::isThere()
{
    QFETCH(QString, name);
    QFETCH(bool, there);
    QCOMPARE(PortIdentity::isThere(name), there);
}

void TestPortPattern::scanned()
{
    QStringList expected;
#ifdef Q_OS_WIN
    const QString pattern = QStringLiteral("com*");
    const QList<QSerialPortInfo> ports = QSerialPortInfo::availablePorts();
    for (const QSerialPortInfo &info : ports) {
        if (info.portName().startsWith(QStringLiteral("COM"), Qt::CaseInsensitive))
            expected << info.portName();
    }
    if (expected.isEmpty())
        QSKIP("the system lists no COM port");
#else
    QTemporaryDir dir;
    const QString pattern = dir.filePath(QStringLiteral("usb-*"));
    for (const QString &name :
         {QStringLiteral("usb-b"), QStringLiteral("usb-a"), QStringLiteral("x")}) {
        QFile file(dir.filePath(name));
        QVERIFY(file.open(QIODevice::WriteOnly));
        if (name.startsWith(QStringLiteral("usb-")))
            expected << file.fileName();
    }
#endif
    expected.sort();
    PortScanner scanner;
    QSignalSpy appeared(&scanner, &PortScanner::appeared);
    QSignalSpy disappeared(&scanner, &PortScanner::disappeared);
    const auto names = [&appeared] {
        QStringList seen;
        for (const QList<QVariant> &arguments : std::as_const(appeared))
            seen << arguments.at(0).toString();
        return seen;
    };
    scanner.start(pattern);
    QCOMPARE(names(), expected);
    // Looked at again, nothing changed: nothing more is told.
    QTest::qWait(kLooks * PortScanner::kPollMs);
    QCOMPARE(names(), expected);
    QCOMPARE(disappeared.size(), 0);
}

QTEST_GUILESS_MAIN(TestPortPattern)
#include "tst_portpattern.moc"
