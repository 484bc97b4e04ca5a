// What the build found on this machine, held against what scripts/setup
// installs on a new one: every CMake package the build found (its config
// folder in CMakeCache.txt) and every file it, its packaging and the tests
// use (the cache's file paths: the compiler, the programs the tests run,
// the libraries) must come from a Debian package that scripts/setup names
// for that mode, one those depend on, or one every Debian system has. On a
// machine where someone once installed a package by hand, a build that
// needs it passes everywhere but on the next machine; here it fails, naming
// the package to add.
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QHash>
#include <QProcess>
#include <QRegularExpression>
#include <QSet>
#include <QTemporaryDir>
#include <QtTest>

namespace {

// A configure, or apt-cache over many packages: well under the test's time-out
// (600 s, tests/CMakeLists.txt).
constexpr int kCommandMs = 3 * 60 * 1000;

struct Ran
{
    bool ok = false;
    QString out;
    QString err;
};

Ran run(const QString &program, const QStringList &args)
{
    QProcess process;
    process.start(program, args);
    Ran ran;
    if (!process.waitForFinished(kCommandMs)) {
        ran.err = program + QStringLiteral(": ") + process.errorString();
        process.kill();
        process.waitForFinished();
        return ran;
    }
    ran.ok = process.exitStatus() == QProcess::NormalExit && process.exitCode() == 0;
    ran.out = QString::fromLocal8Bit(process.readAllStandardOutput());
    ran.err = QString::fromLocal8Bit(process.readAllStandardError());
    return ran;
}

// One thing the build found: the cache entry's name and the path it holds,
// or the NOTFOUND of a program of ours.
struct Found
{
    QString entry;
    QString path;
};

// The cache entries that name a file or a CMake package's folder outside
// the project, and the programs of ours the build did not find.
QList<Found> foundIn(const QString &cachePath, QString *problem)
{
    QFile cache(cachePath);
    if (!cache.open(QIODevice::ReadOnly | QIODevice::Text)) {
        *problem = cachePath + QStringLiteral(": ") + cache.errorString();
        return {};
    }
    static const QRegularExpression line(QStringLiteral("^([^#/][^:]*):(FILEPATH|PATH)=(.*)$"));
    const QString project = QStringLiteral(VORBY_SOURCE_DIR);
    const QString binary = QFileInfo(cachePath).absolutePath();
    QList<Found> found;
    while (!cache.atEnd()) {
        const QRegularExpressionMatch m = line.match(QString::fromUtf8(cache.readLine()).trimmed());
        if (!m.hasMatch())
            continue;
        const QString entry = m.captured(1);
        const QString path = m.captured(3);
        // CMake's FindOpenGL looks for GLU whenever Qt asks for OpenGL; nothing
        // here links it, so a machine without it builds the same.
        if (entry == QLatin1String("OPENGL_glu_LIBRARY"))
            continue;
        const bool folder = m.captured(2) == QLatin1String("PATH");
        if (path.endsWith(QLatin1String("-NOTFOUND"))) {
            if (entry.startsWith(QLatin1String("VORBY_")))
                found.append({entry, QString()});
            continue;
        }
        // A folder counts when it is a CMake package's (..._DIR).
        if (!QDir::isAbsolutePath(path) || (folder && !entry.endsWith(QLatin1String("_DIR"))) ||
            path.startsWith(project + QLatin1Char('/')) ||
            path.startsWith(binary + QLatin1Char('/')) || !QFileInfo::exists(path))
            continue;
        found.append({entry, path});
    }
    return found;
}

// The names a path may be registered under in dpkg's database: as it is,
// where its links lead, and across /usr-merge (/bin is /usr/bin).
QStringList registeredNames(const QString &path)
{
    QStringList names{QDir::cleanPath(path)};
    const QString target = QFileInfo(path).canonicalFilePath();
    if (!target.isEmpty() && !names.contains(target))
        names << target;
    static const QStringList merged = {QStringLiteral("/bin/"), QStringLiteral("/sbin/"),
                                       QStringLiteral("/lib/"), QStringLiteral("/lib64/")};
    for (const QString &name : QStringList(names)) {
        for (const QString &top : merged) {
            const QString usr = QStringLiteral("/usr") + top;
            if (name.startsWith(top))
                names << QStringLiteral("/usr") + name;
            else if (name.startsWith(usr))
                names << name.mid(4);
        }
    }
    names.removeDuplicates();
    return names;
}

// The packages that own each of paths, by dpkg's database.
QHash<QString, QSet<QString>> owners(const QStringList &paths)
{
    QHash<QString, QSet<QString>> owned;
    if (paths.isEmpty())
        return owned;
    // Some are not registered at all: dpkg-query then exits 1 and says so on
    // stderr, and the others are still listed.
    const Ran searched =
        run(QStringLiteral("dpkg-query"), QStringList{QStringLiteral("-S")} + paths);
    static const QRegularExpression owner(QStringLiteral("^([^:][^ ]*(?:, [^ ]+)*): (/.*)$"));
    for (const QString &line : searched.out.split(QLatin1Char('\n'), Qt::SkipEmptyParts)) {
        const QRegularExpressionMatch m = owner.match(line);
        if (!m.hasMatch() || !paths.contains(m.captured(2)))
            continue;
        for (QString package : m.captured(1).split(QStringLiteral(", "))) {
            package = package.section(QLatin1Char(':'), 0, 0); // libfoo:amd64
            owned[m.captured(2)].insert(package);
        }
    }
    return owned;
}

// What a Debian 12 root made with nothing but Debian's essential packages
// has, what scripts/setup installs for mode, and everything those depend on.
struct Allowed
{
    QSet<QString> named;     // scripts/setup names them
    QSet<QString> installed; // on any system, or pulled in by the named ones
    QString problem;
};

Allowed allowedFor(const QString &mode)
{
    Allowed allowed;
    QStringList listArgs{QStringLiteral("--list")};
    if (!mode.isEmpty())
        listArgs << mode;
    const Ran listed = run(QStringLiteral(VORBY_SOURCE_DIR "/scripts/setup"), listArgs);
    if (!listed.ok) {
        allowed.problem = QStringLiteral("scripts/setup --list: ") + listed.err;
        return allowed;
    }
    const QStringList named = listed.out.split(QLatin1Char('\n'), Qt::SkipEmptyParts);
    allowed.named = QSet<QString>(named.begin(), named.end());

    const Ran essential =
        run(QStringLiteral("dpkg-query"),
            {QStringLiteral("-W"), QStringLiteral("-f=${Package} ${Essential}\\n")});
    for (const QString &line : essential.out.split(QLatin1Char('\n'), Qt::SkipEmptyParts)) {
        if (line.endsWith(QLatin1String(" yes")))
            allowed.installed.insert(line.section(QLatin1Char(' '), 0, 0));
    }
    // Every package apt installs with the named ones: their Depends and
    // Pre-Depends, all the way down (each alternative counted).
    const Ran depends =
        run(QStringLiteral("apt-cache"),
            QStringList{QStringLiteral("depends"), QStringLiteral("--recurse"),
                        QStringLiteral("--no-recommends"), QStringLiteral("--no-suggests"),
                        QStringLiteral("--no-conflicts"), QStringLiteral("--no-breaks"),
                        QStringLiteral("--no-replaces"), QStringLiteral("--no-enhances")} +
                named);
    if (!depends.ok) {
        allowed.problem = QStringLiteral("apt-cache depends: ") + depends.err;
        return allowed;
    }
    for (const QString &line : depends.out.split(QLatin1Char('\n'), Qt::SkipEmptyParts)) {
        if (!line.startsWith(QLatin1Char(' ')) && !line.startsWith(QLatin1Char('<')))
            allowed.installed.insert(line.section(QLatin1Char(':'), 0, 0));
    }
    allowed.installed += allowed.named;
    return allowed;
}

const Allowed &allowed(const QString &mode)
{
    static QHash<QString, Allowed> known;
    auto it = known.find(mode);
    if (it == known.end())
        it = known.insert(mode, allowedFor(mode));
    return *it;
}

} // namespace

class TestSetup : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void found_data();
    void found();

private:
    QTemporaryDir runTree;
    QString runCache; // the cache of a build as scripts/run configures it
};

// scripts/run builds with the preset run: the programs only, and its own,
// smaller set of packages. That build's configure is made here, in a folder
// of the test's own.
void TestSetup::initTestCase()
{
    QVERIFY(runTree.isValid());
    const Ran configured =
        run(QStringLiteral(VORBY_CMAKE),
            {QStringLiteral("-S"), QStringLiteral(VORBY_SOURCE_DIR), QStringLiteral("-B"),
             runTree.path(), QStringLiteral("-G"), QStringLiteral("Ninja"),
             QStringLiteral("-DVORBY_BUILD_TESTS=OFF"), QStringLiteral("-DVORBY_BUILD_BENCH=OFF")});
    QVERIFY2(configured.ok, qPrintable(configured.out + configured.err));
    runCache = runTree.filePath(QStringLiteral("CMakeCache.txt"));
}

// A row for each thing each build found: the full build (scripts/test's
// set-up, mode test) and the programs' (scripts/run's, mode run).
void TestSetup::found_data()
{
    QTest::addColumn<QString>("mode");
    QTest::addColumn<QString>("path"); // empty: a program of ours the build did not find

    const QList<std::pair<QString, QString>> builds = {
        {QStringLiteral("test"), QStringLiteral(VORBY_BINARY_DIR "/CMakeCache.txt")},
        {QStringLiteral("run"), runCache},
    };
    for (const auto &[mode, cache] : builds) {
        QString problem;
        const QList<Found> found = foundIn(cache, &problem);
        QVERIFY2(problem.isEmpty(), qPrintable(problem));
        QVERIFY2(!found.isEmpty(), qPrintable(cache));
        for (const Found &f : found)
            QTest::addRow("%s: %s", qPrintable(mode), qPrintable(f.entry)) << mode << f.path;
    }
}

void TestSetup::found()
{
    QFETCH(QString, mode);
    QFETCH(QString, path);
    const QString entry =
        QString::fromUtf8(QTest::currentDataTag()).section(QStringLiteral(": "), 1);
    QVERIFY2(!path.isEmpty(),
             qPrintable(QStringLiteral("%1: not found on this machine; scripts/setup %2 should "
                                       "install the package that has it")
                            .arg(entry, mode)));
    const Allowed &setup = allowed(mode);
    QVERIFY2(setup.problem.isEmpty(), qPrintable(setup.problem));

    const QStringList names = registeredNames(path);
    const QHash<QString, QSet<QString>> owned = owners(names);
    QSet<QString> packages;
    for (const QSet<QString> &some : owned)
        packages += some;
    QVERIFY2(!packages.isEmpty(),
             qPrintable(QStringLiteral("%1 (%2) is in no Debian package: installed by hand? "
                                       "Build with what scripts/setup installs.")
                            .arg(path, entry)));
    for (const QString &package : packages) {
        if (setup.installed.contains(package))
            return;
    }
    QStringList sorted(packages.begin(), packages.end());
    sorted.sort();
    QFAIL(qPrintable(QStringLiteral("%1 (%2) comes from %3, which scripts/setup %4 does not "
                                    "install: add it to scripts/setup's packages for that mode")
                         .arg(path, entry, sorted.join(QStringLiteral(" or ")), mode)));
}

QTEST_GUILESS_MAIN(TestSetup)
#include "tst_setup.moc"
