// The Debian package as a user gets it: made by this build tree's package
// target, unpacked with dpkg-deb, and its programs started from the unpacked
// tree.
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QImage>
#include <QProcess>
#include <QProcessEnvironment>
#include <QRegularExpression>
#include <QTemporaryDir>
#include <QtTest>

namespace {

// The package target first builds whatever is out of date.
constexpr int kBuildMs = 10 * 60 * 1000;
constexpr int kRunMs = 60000;

bool matchesWhole(const QString &pattern, const QString &text)
{
    return QRegularExpression(QRegularExpression::anchoredPattern(pattern)).match(text).hasMatch();
}

// A Depends field that names the package, with or without a version.
QString dependsOn(const QString &package)
{
    return QStringLiteral("(.*, )?%1( \\([^)]*\\))?(, .*)?")
        .arg(QRegularExpression::escape(package));
}

struct Finished
{
    bool ok = false; // ran to its end and exited with 0
    QString out;
    QString err;
};

Finished run(const QString &program, const QStringList &args, int waitMs,
             const QProcessEnvironment &env = QProcessEnvironment::systemEnvironment())
{
    QProcess process;
    process.setProcessEnvironment(env);
    process.start(program, args);
    Finished result;
    if (!process.waitForFinished(waitMs)) {
        result.err = program + QStringLiteral(": ") + process.errorString();
        return result;
    }
    result.ok = process.exitStatus() == QProcess::NormalExit && process.exitCode() == 0;
    result.out = QString::fromLocal8Bit(process.readAllStandardOutput());
    result.err = QString::fromLocal8Bit(process.readAllStandardError());
    return result;
}

} // namespace

class tst_Package : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void control_data();
    void control();
    void programs_data();
    void programs();
    void menuEntry();

private:
    QString package;
    QTemporaryDir unpacked;
};

void tst_Package::initTestCase()
{
    QVERIFY(unpacked.isValid());
    const Finished build = run(QStringLiteral(VORBY_CMAKE),
                               {QStringLiteral("--build"), QStringLiteral(VORBY_BINARY_DIR),
                                QStringLiteral("--target"), QStringLiteral("package")},
                               kBuildMs);
    QVERIFY2(build.ok, qPrintable(build.out + build.err));
    static const QRegularExpression generated(
        QStringLiteral("^CPack: - package: (.+\\.deb) generated\\.$"),
        QRegularExpression::MultilineOption);
    const QRegularExpressionMatch m = generated.match(build.out);
    QVERIFY2(m.hasMatch(), qPrintable(build.out));
    package = m.captured(1);

    const Finished unpack =
        run(QStringLiteral("dpkg-deb"), {QStringLiteral("-x"), package, unpacked.path()}, kRunMs);
    QVERIFY2(unpack.ok, qPrintable(unpack.err));
}

void tst_Package::control_data()
{
    QTest::addColumn<QString>("field");
    QTest::addColumn<QString>("pattern");

    QTest::newRow("name") << "Package"
                          << "vorbyupdate";
    QTest::newRow("version") << "Version" << QRegularExpression::escape(VORBY_VERSION);
    QTest::newRow("maintainer") << "Maintainer"
                                << "[^<]+ <[^@>]+@[^>]+>";
    // A one-line summary, then the long description, its lines indented.
    QTest::newRow("description") << "Description"
                                 << "[^\\n]+(\\n [^\\n]+)+";
    QTest::newRow("Qt Widgets") << "Depends" << dependsOn(QStringLiteral("libqt6widgets6"));
    QTest::newRow("Qt Serial Port") << "Depends" << dependsOn(QStringLiteral("libqt6serialport6"));
    QTest::newRow("Qt platform plugins")
        << "Depends" << dependsOn(QStringLiteral("qt6-qpa-plugins"));
}

void tst_Package::control()
{
    QFETCH(QString, field);
    QFETCH(QString, pattern);

    const Finished info =
        run(QStringLiteral("dpkg-deb"), {QStringLiteral("--field"), package, field}, kRunMs);
    QVERIFY2(info.ok, qPrintable(info.err));
    const QString value = info.out.trimmed();
    QVERIFY2(matchesWhole(pattern, value), qPrintable(value));
}

void tst_Package::programs_data()
{
    QTest::addColumn<QString>("program"); // in usr/bin
    QTest::addColumn<QStringList>("args");
    QTest::addColumn<QString>("out"); // a pattern the whole of stdout matches

    QTest::newRow("vorbyupdate --version")
        << "vorbyupdate" << QStringList{"--version"}
        << QRegularExpression::escape(QStringLiteral("vorbyupdate " VORBY_VERSION "\n"));
    QTest::newRow("vorbyupdate-cli --version")
        << "vorbyupdate-cli" << QStringList{"--version"}
        << QRegularExpression::escape(QStringLiteral("vorbyupdate-cli " VORBY_VERSION "\n"));
    // Its usage line names the program as started: the unpacked one.
    QTest::newRow("vorby-devsim --help")
        << "vorby-devsim" << QStringList{"--help"}
        << QRegularExpression::escape(
               QStringLiteral("Usage: %1/usr/bin/vorby-devsim [options]\n").arg(unpacked.path())) +
               QStringLiteral("[\\s\\S]*");
}

void tst_Package::programs()
{
    QFETCH(QString, program);
    QFETCH(QStringList, args);
    QFETCH(QString, out);

    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("offscreen"));
    // Qt warns on stderr when this is missing, and stderr must stay empty.
    env.insert(QStringLiteral("XDG_RUNTIME_DIR"), unpacked.path());
    const Finished started =
        run(unpacked.filePath(QStringLiteral("usr/bin/") + program), args, kRunMs, env);
    QVERIFY2(started.ok, qPrintable(started.err));
    QVERIFY2(matchesWhole(out, started.out), qPrintable(started.out));
    QCOMPARE(started.err, QString());
}

// The menu entry starts a program of the package and shows its icon, which
// every size folder of the icon theme holds at that size.
void tst_Package::menuEntry()
{
    QFile entry(unpacked.filePath(QStringLiteral("usr/share/applications/vorbyupdate.desktop")));
    QVERIFY2(entry.open(QIODevice::ReadOnly | QIODevice::Text), qPrintable(entry.fileName()));
    QString exec;
    QString icon;
    for (const QString &line : QString::fromUtf8(entry.readAll()).split(QLatin1Char('\n'))) {
        if (line.startsWith(QStringLiteral("Exec=")))
            exec = line.mid(5).section(QLatin1Char(' '), 0, 0);
        else if (line.startsWith(QStringLiteral("Icon=")))
            icon = line.mid(5);
    }
    QVERIFY(!exec.isEmpty() && !icon.isEmpty());
    QVERIFY2(QFileInfo(unpacked.filePath(QStringLiteral("usr/bin/") + exec)).isExecutable(),
             qPrintable(exec));

    const QDir theme(unpacked.filePath(QStringLiteral("usr/share/icons/hicolor")));
    const QStringList sizes = theme.entryList(QDir::Dirs | QDir::NoDotAndDotDot);
    QVERIFY(!sizes.isEmpty());
    static const QRegularExpression sizeFolder(QStringLiteral("^(\\d+)x\\1$"));
    for (const QString &size : sizes) {
        const QRegularExpressionMatch m = sizeFolder.match(size);
        QVERIFY2(m.hasMatch(), qPrintable(size));
        const int side = m.captured(1).toInt();
        const QImage picture(
            theme.filePath(size + QStringLiteral("/apps/") + icon + QStringLiteral(".png")));
        QVERIFY2(!picture.isNull(), qPrintable(size));
        QCOMPARE(picture.size(), QSize(side, side));
    }
}

QTEST_GUILESS_MAIN(tst_Package)
#include "tst_package.moc"
