// The Debian package as a user gets it: made by this build tree's package
// target, unpacked with dpkg-deb, and its programs started from the unpacked
// tree, its manual pages rendered by man and its bash completion run by bash.
#include "eventwait.h"
#include "outsideprograms.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QImage>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QJsonParseError>
#include <QProcess>
#include <QProcessEnvironment>
#include <QRegularExpression>
#include <QTemporaryDir>
#include <QtTest>

namespace {

// The package target first builds whatever is out of date.
constexpr int kBuildMs = 10 * 60 * 1000;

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

// The environment the unpacked programs run in: no display, and stderr kept
// free of Qt's warnings.
QProcessEnvironment programEnvironment(const QString &runtimeDir)
{
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("offscreen"));
    // Qt warns on stderr when this is missing, and stderr must stay empty.
    env.insert(QStringLiteral("XDG_RUNTIME_DIR"), runtimeDir);
    return env;
}

// The options a program's --help lists: the long name, and the short one
// where there is one.
struct Option
{
    QString longName;    // --name
    QString shortName;   // -n, or empty
    QString defaultText; // the number its text gives as the default ("10"), or empty
};

QList<Option> helpOptions(const QString &help)
{
    static const QRegularExpression option(QStringLiteral("^\\s+(?:(-\\w), )?(--[\\w-]+)"),
                                           QRegularExpression::MultilineOption);
    static const QRegularExpression byDefault(QStringLiteral("\\(default ([0-9.]+)"));
    QList<Option> options;
    QList<qsizetype> starts;
    for (auto it = option.globalMatch(help); it.hasNext();) {
        const QRegularExpressionMatch m = it.next();
        options.append({m.captured(2), m.captured(1), QString()});
        starts.append(m.capturedStart());
    }
    starts.append(help.size());
    // Each option's text runs to the next option.
    for (qsizetype i = 0; i < options.size(); ++i)
        options[i].defaultText =
            byDefault.match(help.mid(starts.at(i), starts.at(i + 1) - starts.at(i))).captured(1);
    return options;
}

// The option named as a word of its own in text: --log, not --login.
bool names(const QString &text, const QString &option)
{
    const QRegularExpression named(
        QStringLiteral("(?<![\\w-])%1(?![\\w-])").arg(QRegularExpression::escape(option)));
    return named.match(text).hasMatch();
}

// A file gzip -n made: no file name and no time stamp in its header, so the
// same text always gives the same bytes.
QString gzipHeaderProblem(const QString &path)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        return path + QStringLiteral(": ") + file.errorString();
    const QByteArray header = file.read(10);
    if (header.size() < 10 || header.at(0) != '\x1f' || header.at(1) != '\x8b')
        return path + QStringLiteral(": not gzip");
    constexpr char kNameFlag = 0x08;
    if (header.at(3) & kNameFlag)
        return path + QStringLiteral(": the header holds a file name");
    if (header.mid(4, 4) != QByteArray(4, '\0'))
        return path + QStringLiteral(": the header holds a time stamp");
    return {};
}

// Every program the package holds.
const QStringList kPrograms = {QStringLiteral("vorbyupdate"), QStringLiteral("vorbyupdate-cli"),
                               QStringLiteral("vorbyupdate-station"),
                               QStringLiteral("vorby-devsim")};

// Where the package puts a program's bash completion.
QString completionFile(const QTemporaryDir &unpacked, const QString &program)
{
    return unpacked.filePath(QStringLiteral("usr/share/bash-completion/completions/") + program);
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
    void plantFiles_data();
    void plantFiles();
    void serviceOptions();
    void copyright();
    void changelog();
    void manPages_data();
    void manPages();
    void optionTables_data();
    void optionTables();
    void completionScript_data();
    void completionScript();
    void completion_data();
    void completion();

private:
    // What the unpacked program's --help prints.
    Finished helpOf(const QString &program) const;

    QString package;
    QTemporaryDir unpacked;
    QTemporaryDir scratch; // files for the completion to find
};

Finished tst_Package::helpOf(const QString &program) const
{
    return run(unpacked.filePath(QStringLiteral("usr/bin/") + program), {QStringLiteral("--help")},
               kLongRunMs, programEnvironment(unpacked.path()));
}

void tst_Package::initTestCase()
{
    QVERIFY(unpacked.isValid());
    QVERIFY(scratch.isValid());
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

    const Finished unpack = run(QString::fromLocal8Bit(outside::kDpkgDeb),
                                {QStringLiteral("-x"), package, unpacked.path()}, kLongRunMs);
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
    // What the package holds, each program by name.
    QTest::newRow("description names every program")
        << "Description"
        << "(?=[\\s\\S]*\\bvorbyupdate\\b)(?=[\\s\\S]*\\bvorbyupdate-cli\\b)"
           "(?=[\\s\\S]*\\bvorbyupdate-station\\b)(?=[\\s\\S]*\\bvorby-devsim\\b)[\\s\\S]+";
    QTest::newRow("Qt Widgets") << "Depends" << dependsOn(QStringLiteral("libqt6widgets6"));
    QTest::newRow("Qt Serial Port") << "Depends" << dependsOn(QStringLiteral("libqt6serialport6"));
    QTest::newRow("Qt HTTP Server") << "Depends" << dependsOn(QStringLiteral("libqt6httpserver6"));
    // Signed images are checked with it: dpkg-shlibdeps finds it.
    QTest::newRow("libsodium") << "Depends" << dependsOn(QStringLiteral("libsodium23"));
    QTest::newRow("Qt platform plugins")
        << "Depends" << dependsOn(QStringLiteral("qt6-qpa-plugins"));
    // Without it the completion file is never read.
    QTest::newRow("bash completion")
        << "Recommends" << dependsOn(QStringLiteral("bash-completion"));
}

void tst_Package::control()
{
    QFETCH(QString, field);
    QFETCH(QString, pattern);

    const Finished info = run(QString::fromLocal8Bit(outside::kDpkgDeb),
                              {QStringLiteral("--field"), package, field}, kLongRunMs);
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

    const Finished started = run(unpacked.filePath(QStringLiteral("usr/bin/") + program), args,
                                 kLongRunMs, programEnvironment(unpacked.path()));
    QVERIFY2(started.ok, qPrintable(started.err));
    QVERIFY2(matchesWhole(out, started.out), qPrintable(started.out));
    QCOMPARE(started.err, QString());
}

// The menu entry starts a program of the package and shows its icon, which
// every size folder of the icon theme holds at that size.
void tst_Package::plantFiles_data()
{
    QTest::addColumn<QString>("name");
    // The outside program that reads it as its user's would, {} for the
    // file's path; none where there is no such program here.
    QTest::addColumn<QString>("program");
    QTest::addColumn<QStringList>("args");

    QTest::newRow("Prometheus rules")
        << "vorbyupdate.rules.yml" << QString::fromLocal8Bit(outside::kPromtool)
        << QStringList{QStringLiteral("check"), QStringLiteral("rules"), QStringLiteral("{}")};
    QTest::newRow("rsyslog shipper")
        << "vorbyupdate-rsyslog.conf" << QString::fromLocal8Bit(outside::kRsyslogd)
        << QStringList{QStringLiteral("-N1"), QStringLiteral("-f"), QStringLiteral("{main}")};
    QTest::newRow("Grafana dashboard")
        << "vorbyupdate-dashboard.json" << QString() << QStringList();
    QTest::newRow("systemd unit") << "vorbyupdate-cli.service" << QString() << QStringList();
    QTest::newRow("logrotate") << "vorbyupdate.logrotate" << QString() << QStringList();
}

// What a plant copies from /usr/share/vorbyupdate, there and readable by the
// program it is for.
void tst_Package::plantFiles()
{
    QFETCH(QString, name);
    QFETCH(QString, program);
    QFETCH(QStringList, args);
    const QString path = unpacked.filePath(QStringLiteral("usr/share/vorbyupdate/") + name);
    QFile file(path);
    QVERIFY2(file.open(QIODevice::ReadOnly), qPrintable(path));
    const QByteArray text = file.readAll();
    QVERIFY2(!text.trimmed().isEmpty(), qPrintable(path));
    if (name.endsWith(QLatin1String(".json"))) {
        QJsonParseError error;
        const QJsonDocument dashboard = QJsonDocument::fromJson(text, &error);
        QVERIFY2(error.error == QJsonParseError::NoError, qPrintable(error.errorString()));
        QVERIFY(!dashboard.object().value(QStringLiteral("panels")).toArray().isEmpty());
    }
    if (program.isEmpty())
        return;
    args.replaceInStrings(QStringLiteral("{}"), path);
    // A file for /etc/rsyslog.d, included by a main configuration that names
    // the folder for imfile's state, as Debian's does.
    QFile main(scratch.filePath(QStringLiteral("rsyslog.conf")));
    QVERIFY(main.open(QIODevice::WriteOnly | QIODevice::Truncate));
    main.write(QStringLiteral("global(workDirectory=\"%1\")\ninclude(file=\"%2\")\n")
                   .arg(scratch.path(), path)
                   .toUtf8());
    main.close();
    args.replaceInStrings(QStringLiteral("{main}"), main.fileName());
    const Finished checked = run(program, args, kLongRunMs);
    QVERIFY2(checked.ok, qPrintable(checked.out + checked.err));
}

// The unit's command line takes only options the program has.
void tst_Package::serviceOptions()
{
    QFile unit(unpacked.filePath(QStringLiteral("usr/share/vorbyupdate/vorbyupdate-cli.service")));
    QVERIFY2(unit.open(QIODevice::ReadOnly | QIODevice::Text), qPrintable(unit.fileName()));
    static const QRegularExpression execStart(QStringLiteral("^ExecStart=(\\S+)(.*)$"),
                                              QRegularExpression::MultilineOption);
    const QRegularExpressionMatch m = execStart.match(QString::fromUtf8(unit.readAll()));
    QVERIFY(m.hasMatch());
    QCOMPARE(m.captured(1), QStringLiteral("/usr/bin/vorbyupdate-cli"));
    const Finished help = helpOf(QStringLiteral("vorbyupdate-cli"));
    QVERIFY2(help.ok, qPrintable(help.err));
    static const QRegularExpression option(QStringLiteral("(?<!\\S)--[\\w-]+"));
    int options = 0;
    for (auto it = option.globalMatch(m.captured(2)); it.hasNext(); ++options) {
        const QString name = it.next().captured();
        QVERIFY2(names(help.out, name), qPrintable(name + QStringLiteral(" is not an option")));
    }
    QVERIFY(options > 0);
}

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

// Debian's machine-readable copyright file, with the project's licence word
// for word as LICENSE has it.
void tst_Package::copyright()
{
    QFile file(unpacked.filePath(QStringLiteral("usr/share/doc/vorbyupdate/copyright")));
    QVERIFY2(file.open(QIODevice::ReadOnly | QIODevice::Text), qPrintable(file.fileName()));
    const QString text = QString::fromUtf8(file.readAll());
    QVERIFY2(text.startsWith(QStringLiteral(
                 "Format: https://www.debian.org/doc/packaging-manuals/copyright-format/1.0/\n")),
             qPrintable(text));
    const QString fields = QStringLiteral("\nFiles: *\n"
                                          "Copyright: 2026 The vorbyupdate developers\n"
                                          "License: Expat\n");
    const qsizetype at = text.indexOf(fields);
    QVERIFY2(at > 0, qPrintable(text));

    // The licence text follows, each line indented by one space, " ." for
    // a blank one.
    QStringList body;
    for (const QString &line : text.mid(at + fields.size()).split(QLatin1Char('\n'))) {
        if (line.isEmpty())
            break;
        QVERIFY2(line.startsWith(QLatin1Char(' ')), qPrintable(line));
        body << (line == QStringLiteral(" .") ? QString() : line.mid(1));
    }
    QFile license(QStringLiteral(VORBY_SOURCE_DIR "/LICENSE"));
    QVERIFY2(license.open(QIODevice::ReadOnly | QIODevice::Text), qPrintable(license.fileName()));
    const QString licenseText = QString::fromUtf8(license.readAll());
    const qsizetype grant = licenseText.indexOf(QStringLiteral("Permission is hereby granted"));
    QVERIFY(grant > 0);
    QCOMPARE(body.join(QLatin1Char('\n')), licenseText.mid(grant).trimmed());
}

// A Debian changelog that dpkg reads, for this version, compressed so that it
// is the same in every build.
void tst_Package::changelog()
{
    const QString path =
        unpacked.filePath(QStringLiteral("usr/share/doc/vorbyupdate/changelog.gz"));
    const QString problem = gzipHeaderProblem(path);
    QVERIFY2(problem.isEmpty(), qPrintable(problem));

    const Finished text =
        run(QString::fromLocal8Bit(outside::kGzip), {QStringLiteral("-dc"), path}, kLongRunMs);
    QVERIFY2(text.ok, qPrintable(text.err));
    QFile plain(scratch.filePath(QStringLiteral("changelog")));
    QVERIFY(plain.open(QIODevice::WriteOnly));
    plain.write(text.out.toUtf8());
    plain.close();
    for (const auto &[field, value] :
         {std::pair{QStringLiteral("Source"), QStringLiteral("vorbyupdate")},
          std::pair{QStringLiteral("Version"), QStringLiteral(VORBY_VERSION)}}) {
        const Finished parsed =
            run(QString::fromLocal8Bit(outside::kDpkgParsechangelog),
                {QStringLiteral("-l"), plain.fileName(), QStringLiteral("-S"), field}, kLongRunMs);
        QVERIFY2(parsed.ok, qPrintable(parsed.err));
        QCOMPARE(parsed.out.trimmed(), value);
        QCOMPARE(parsed.err, QString());
    }
}

void tst_Package::manPages_data()
{
    QTest::addColumn<QString>("program");

    for (const char *program :
         {"vorbyupdate", "vorbyupdate-cli", "vorbyupdate-station", "vorby-devsim"})
        QTest::newRow(program) << QString::fromLatin1(program);
}

// Each program's manual page renders without a warning, is named after it and
// describes every long option its --help lists.
void tst_Package::manPages()
{
    QFETCH(QString, program);

    const QString page =
        unpacked.filePath(QStringLiteral("usr/share/man/man1/%1.1.gz").arg(program));
    const QString problem = gzipHeaderProblem(page);
    QVERIFY2(problem.isEmpty(), qPrintable(problem));

    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert(QStringLiteral("MANWIDTH"), QStringLiteral("80"));
    // Plain ASCII: the options come out with ordinary hyphens.
    env.insert(QStringLiteral("LC_ALL"), QStringLiteral("C"));
    const Finished rendered =
        run(QString::fromLocal8Bit(outside::kMan),
            {QStringLiteral("--warnings"), QStringLiteral("-l"), page}, kLongRunMs, env);
    QVERIFY2(rendered.ok, qPrintable(rendered.err));
    QCOMPARE(rendered.err, QString());
    static const QRegularExpression name(QStringLiteral("^NAME\n\\s+(\\S+)\\s+-\\s"),
                                         QRegularExpression::MultilineOption);
    const QRegularExpressionMatch m = name.match(rendered.out);
    QVERIFY2(m.hasMatch(), qPrintable(rendered.out));
    QCOMPARE(m.captured(1), program);

    const Finished help = helpOf(program);
    QVERIFY2(help.ok, qPrintable(help.err));
    const QList<Option> options = helpOptions(help.out);
    QVERIFY2(options.size() > 1, qPrintable(help.out));
    static const QRegularExpression synopsisSection(QStringLiteral("^SYNOPSIS\n([\\s\\S]*?)\n\\S"),
                                                    QRegularExpression::MultilineOption);
    const QString synopsis = synopsisSection.match(rendered.out).captured(1);
    QVERIFY2(!synopsis.isEmpty(), qPrintable(rendered.out));
    for (const Option &option : options) {
        QVERIFY2(names(rendered.out, option.longName), qPrintable(option.longName));
        QVERIFY2(names(synopsis, option.longName) ||
                     (!option.shortName.isEmpty() && names(synopsis, option.shortName)),
                 qPrintable(option.longName + QStringLiteral(" is not in the synopsis")));
    }
}

void tst_Package::optionTables_data()
{
    QTest::addColumn<QString>("program");
    QTest::addColumn<QString>("page"); // in the source tree

    QTest::newRow("vorbyupdate-cli") << "vorbyupdate-cli"
                                     << "docs/command-line.md";
    QTest::newRow("vorbyupdate-station") << "vorbyupdate-station"
                                         << "docs/station.md";
    QTest::newRow("vorby-devsim") << "vorby-devsim"
                                  << "docs/simulator.md";
}

// The option table of each program's page lists every option its --help
// lists, by its long name, and gives the default --help gives it.
void tst_Package::optionTables()
{
    QFETCH(QString, program);
    QFETCH(QString, page);

    QFile file(QStringLiteral(VORBY_SOURCE_DIR "/") + page);
    QVERIFY2(file.open(QIODevice::ReadOnly | QIODevice::Text), qPrintable(file.fileName()));
    QStringList rows;
    for (const QString &line : QString::fromUtf8(file.readAll()).split(QLatin1Char('\n')))
        if (line.startsWith(QLatin1Char('|')))
            rows << line;
    const QString table = rows.join(QLatin1Char('\n'));

    const Finished help = helpOf(program);
    QVERIFY2(help.ok, qPrintable(help.err));
    const QList<Option> options = helpOptions(help.out);
    QVERIFY2(options.size() > 1, qPrintable(help.out));
    int defaults = 0;
    for (const Option &option : options) {
        QVERIFY2(names(table, option.longName),
                 qPrintable(option.longName + QStringLiteral(" is not in the table of ") + page));
        if (option.defaultText.isEmpty())
            continue;
        ++defaults;
        // Said in a row that names the option: its own, or the one of the
        // option it serves (--loss-pause in --drop's).
        bool said = false;
        for (const QString &line : std::as_const(rows))
            said = said || (names(line, option.longName) &&
                            names(line, QStringLiteral("default ") + option.defaultText));
        QVERIFY2(said, qPrintable(option.longName + QStringLiteral(": --help says default ") +
                                  option.defaultText + QStringLiteral(", the table of ") + page +
                                  QStringLiteral(" does not")));
    }
    if (program != QLatin1String("vorby-devsim"))
        QVERIFY2(defaults > 0, qPrintable(help.out));
}

void tst_Package::completionScript_data()
{
    QTest::addColumn<QString>("program");
    for (const QString &program : kPrograms)
        QTest::newRow(qPrintable(program)) << program;
}

void tst_Package::completionScript()
{
    QFETCH(QString, program);
    const QString file = completionFile(unpacked, program);
    QVERIFY2(QFileInfo(file).isFile(), qPrintable(file));
    const Finished syntax =
        run(QString::fromLocal8Bit(outside::kBash), {QStringLiteral("-n"), file}, kLongRunMs);
    QVERIFY2(syntax.ok, qPrintable(syntax.err));
    QCOMPARE(syntax.err, QString());
}

void tst_Package::completion_data()
{
    QTest::addColumn<QString>("program");
    QTest::addColumn<QStringList>("words"); // after the program name; the last is completed
    QTest::addColumn<QStringList>("offered");

    for (const QString &program : kPrograms) {
        const Finished help = helpOf(program);
        QVERIFY2(help.ok, qPrintable(help.err));
        QStringList options;
        for (const Option &option : helpOptions(help.out))
            options << option.longName;
        QVERIFY2(options.contains(QStringLiteral("--help")), qPrintable(help.out));
        options.sort();
        QTest::addRow("%s: every long option", qPrintable(program))
            << program << QStringList{QStringLiteral("--")} << options;
    }
    const QString cli = QStringLiteral("vorbyupdate-cli");
    QTest::newRow("one option") << cli << QStringList{QStringLiteral("--wa")}
                                << QStringList{QStringLiteral("--watch")};
    // The built-in UARTs this machine has, after --port.
    QStringList uarts;
    for (const QString &name :
         QDir(QStringLiteral("/dev")).entryList({QStringLiteral("ttyS*")}, QDir::System))
        uarts << QStringLiteral("/dev/") + name;
    QTest::newRow("UARTs after --port")
        << QStringLiteral("vorbyupdate-station")
        << QStringList{QStringLiteral("--port"), QStringLiteral("/dev/ttyS")} << uarts;
    QTest::newRow("stable names after --watch")
        << cli << QStringList{QStringLiteral("--watch"), QStringLiteral("/dev/serial/by-")}
        << QStringList{QStringLiteral("/dev/serial/by-id/"),
                       QStringLiteral("/dev/serial/by-path/")};

    // Firmware images and folders to look into, nothing else.
    QDir dir(scratch.path());
    QVERIFY(dir.mkpath(QStringLiteral("images/older")));
    for (const char *name : {"images/fw.vyf", "images/notes.txt", "images/fw.bin"}) {
        QFile file(dir.filePath(QString::fromLatin1(name)));
        QVERIFY(file.open(QIODevice::WriteOnly));
    }
    const QString images = dir.filePath(QStringLiteral("images/"));
    QTest::newRow("firmware file")
        << cli << QStringList{QStringLiteral("-p"), QStringLiteral("ttyUSB0"), images}
        << QStringList{images + QStringLiteral("fw.vyf"), images + QStringLiteral("older")};
}

// The completion as bash runs it: the function complete -p names, called with
// the words typed so far.
void tst_Package::completion()
{
    QFETCH(QString, program);
    QFETCH(QStringList, words);
    QFETCH(QStringList, offered);

    const QString script = QStringLiteral(
        "source \"$1\" || exit 1\n"
        "program=$2\n"
        "registered=$(complete -p \"$program\") || exit 1\n"
        "fn=${registered##*-F }\n"
        "fn=${fn%% *}\n"
        "shift 2\n"
        "COMP_WORDS=(\"$program\" \"$@\")\n"
        "COMP_CWORD=$#\n"
        "COMP_LINE=\"${COMP_WORDS[*]}\"\n"
        "COMP_POINT=${#COMP_LINE}\n"
        "\"$fn\" \"$program\" \"${COMP_WORDS[COMP_CWORD]}\" \"${COMP_WORDS[COMP_CWORD-1]}\"\n"
        "printf '%s\\n' \"${COMPREPLY[@]}\"\n");
    const Finished completed =
        run(QString::fromLocal8Bit(outside::kBash),
            QStringList{QStringLiteral("--norc"), QStringLiteral("-c"), script,
                        QStringLiteral("bash"), completionFile(unpacked, program), program} +
                words,
            kLongRunMs);
    QVERIFY2(completed.ok, qPrintable(completed.err));
    QCOMPARE(completed.err, QString());
    QStringList got = completed.out.split(QLatin1Char('\n'), Qt::SkipEmptyParts);
    got.sort();
    offered.sort();
    QCOMPARE(got, offered);
}

QTEST_GUILESS_MAIN(tst_Package)
#include "tst_package.moc"
