// vorbyupdate-station: the production line's window over the station core.
// See vorbyupdate-station --help and README.md.
#include "argumentbytes.h"
#include "stationwindow.h"

#include <QApplication>
#include <QCommandLineParser>
#include <QMessageBox>

namespace {

constexpr int kExitUsage = 2;

} // namespace

int main(int argc, char *argv[])
{
    QApplication app(argc, argv);
    QApplication::setApplicationName(QStringLiteral("vorbyupdate-station"));
    QApplication::setApplicationVersion(QStringLiteral(VORBY_VERSION));
    QApplication::setDesktopFileName(QStringLiteral("vorbyupdate-station"));

    QCommandLineParser parser;
    parser.setApplicationDescription(QStringLiteral(
        "The production line's window: updates each device that appears on a watched port\n"
        "(or each ticked port) with the firmware FILE, a tile per device, and records every\n"
        "result in the results log before showing it."));
    parser.addHelpOption();
    parser.addVersionOption();
    const QCommandLineOption watchOption(
        {QStringLiteral("w"), QStringLiteral("watch")},
        QStringLiteral("Watch for ports whose path matches the glob pattern (default "
                       "'/dev/serial/by-id/*' where that folder exists)."),
        QStringLiteral("pattern"));
    const QCommandLineOption portOption(
        {QStringLiteral("p"), QStringLiteral("port")},
        QStringLiteral("Tick this port instead of watching; repeat it for several."),
        QStringLiteral("name"));
    const QCommandLineOption findOption(
        QStringLiteral("find-timeout"),
        QStringLiteral("Fail a port whose device has not answered within sec seconds "
                       "(default 10; 0 = never)."),
        QStringLiteral("sec"));
    const QCommandLineOption expectOption(
        QStringLiteral("expect-sha256"),
        QStringLiteral("Refuse to start unless the padded image's SHA-256 is hex."),
        QStringLiteral("hex"));
    const QCommandLineOption logOption(
        QStringLiteral("log"),
        QStringLiteral("The results log (default: results.jsonl in the per-user application "
                       "data folder)."),
        QStringLiteral("file"));
    const QCommandLineOption startOption(
        QStringLiteral("start"), QStringLiteral("Start at once, as if Start were pressed."));
    parser.addOptions({watchOption, portOption, findOption, expectOption, logOption, startOption});
    parser.addPositionalArgument(QStringLiteral("FILE"), QStringLiteral("The firmware image."));
    parser.process(app);

    StationWindow window;
    QString problem;
    const QStringList files = parser.positionalArguments();
    if (files.size() > 1)
        problem = QStringLiteral("one firmware FILE only; '%1' is one too many").arg(files.at(1));
    if (parser.isSet(watchOption) && parser.isSet(portOption))
        problem = QStringLiteral("--watch and --port do not go together");
    bool ok = true;
    const int findS = parser.value(findOption).toInt(&ok);
    if (parser.isSet(findOption) && (!ok || findS < 0))
        problem = QStringLiteral("--find-timeout wants whole seconds, not '%1'")
                      .arg(parser.value(findOption));
    // Said before all else: a name that does not decode may be any of them.
    const QString undecodable = argumentBytesProblem(argc, argv);
    if (!undecodable.isEmpty())
        problem = undecodable;
    if (!problem.isEmpty()) {
        QMessageBox::critical(nullptr, QStringLiteral("vorbyupdate-station"), problem);
        return kExitUsage;
    }
    if (!files.isEmpty())
        window.setFile(files.constFirst());
    if (parser.isSet(watchOption))
        window.setWatchPattern(parser.value(watchOption));
    if (parser.isSet(portOption))
        window.setPorts(parser.values(portOption));
    if (parser.isSet(findOption))
        window.setFindTimeoutS(findS);
    if (parser.isSet(expectOption))
        window.setExpectedSha256(parser.value(expectOption));
    if (parser.isSet(logOption))
        window.setLogFile(parser.value(logOption));
    window.show();
    if (parser.isSet(startOption))
        window.start();
    return app.exec();
}
