// vorbyupdate-station: the production line's window over the station core.
// See vorbyupdate-station --help and README.md.
#include "argumentbytes.h"
#include "signalwatcher.h"
#include "station.h"
#include "stationwindow.h"
#include "watchdefaults.h"
#include "webface.h"

#include <QApplication>
#include <QCommandLineParser>
#include <QMessageBox>

#include <cstdio>

namespace {

constexpr int kExitUsage = 2;

} // namespace

int main(int argc, char *argv[])
{
    QCoreApplication::setApplicationName(QStringLiteral("vorbyupdate-station"));
    // The settings file is ~/.config/vorbyupdate/vorbyupdate-station.conf.
    QCoreApplication::setOrganizationName(QStringLiteral("vorbyupdate"));
    QCoreApplication::setApplicationVersion(QStringLiteral(VORBY_VERSION));

    QCommandLineParser parser;
    parser.setApplicationDescription(QStringLiteral(
        "The production line's window: updates each device that appears on a watched port\n"
        "(or each ticked port) with the firmware FILE, a tile per device, and records every\n"
        "result in the results log before showing it."));
    // Not addHelpOption(): its --help-all would list Qt's own options, which
    // only a QApplication knows, and that needs a display.
    const QCommandLineOption helpOption({QStringLiteral("h"), QStringLiteral("help")},
                                        QStringLiteral("Displays this help."));
    parser.addOption(helpOption);
    const QCommandLineOption versionOption = parser.addVersionOption();
    const QCommandLineOption watchOption({QStringLiteral("w"), QStringLiteral("watch")},
                                         WatchDefaults::help(), QStringLiteral("pattern"));
    const QCommandLineOption portOption(
        {QStringLiteral("p"), QStringLiteral("port")},
        QStringLiteral("Tick this port instead of watching; repeat it for several."),
        QStringLiteral("name"));
    const QCommandLineOption findOption(
        QStringLiteral("find-timeout"),
        QStringLiteral("Fail a port whose device has not answered within sec seconds "
                       "(default %1; 0 = never).")
            .arg(Station::kDefaultFindTimeoutS),
        QStringLiteral("sec"));
    const QCommandLineOption expectOption(
        QStringLiteral("expect-sha256"),
        QStringLiteral("Refuse to start unless the FILE's SHA-256 (as sha256sum prints it) or "
                       "the padded image's is hex."),
        QStringLiteral("hex"));
    const QCommandLineOption keyOption(
        QStringLiteral("trusted-key"),
        QStringLiteral("Refuse to start unless the FILE's minisign signature verifies with this "
                       "public key (a minisign.pub file, or the key in base64); repeat it to "
                       "trust several. Kept for the next start."),
        QStringLiteral("key"));
    const QCommandLineOption signatureOption(
        QStringLiteral("signature"),
        QStringLiteral("The FILE's minisign signature (default: FILE.minisig)."),
        QStringLiteral("file"));
    const QCommandLineOption logOption(
        QStringLiteral("log"),
        QStringLiteral("The results log (default: results.jsonl in the per-user application "
                       "data folder)."),
        QStringLiteral("file"));
    const QCommandLineOption startOption(
        QStringLiteral("start"), QStringLiteral("Start at once, as if Start were pressed."));
    const QCommandLineOption httpOption(
        QStringLiteral("http"),
        QStringLiteral("Serve the station read-only over HTTP as well: a page with a tile per "
                       "device, /api/status, /api/results, /results.csv and /metrics. PORT "
                       "alone listens on 127.0.0.1 only; ADDRESS:PORT on that address."),
        QStringLiteral("[address:]port"));
    const QCommandLineOption httpHostOption = HttpAddress::namesOption();
    const QCommandLineOption nameOption(QStringLiteral("name"), WebFace::kNameHelp,
                                        QStringLiteral("name"));
    parser.addOptions({watchOption, portOption, findOption, expectOption, keyOption,
                       signatureOption, logOption, startOption, httpOption, httpHostOption,
                       nameOption});
    parser.addPositionalArgument(QStringLiteral("FILE"), QStringLiteral("The firmware image."));
    // Qt's own options (-platform, -style...) are single-dash words; read as
    // bundles of letters, -platformtheme would ask for help.
    parser.setSingleDashWordOptionMode(QCommandLineParser::ParseAsLongOptions);

    // --help and --version are answered before the QApplication exists: it
    // needs a display, they do not. Qt's own options are still unknown here,
    // so an error in this first reading is not yet an error.
    parser.parse(rawArguments(argc, argv));
    if (parser.isSet(helpOption) || parser.isSet(versionOption)) {
        // showHelp() names the program as it was started, which it reads
        // from the application object.
        QCoreApplication app(argc, argv);
        if (parser.isSet(helpOption))
            parser.showHelp(0);
        parser.showVersion();
    }

    // QApplication takes its own options out of the arguments; whatever
    // option is left is one nobody knows.
    QApplication app(argc, argv);
    QApplication::setDesktopFileName(QStringLiteral("vorbyupdate-station"));
    if (!parser.parse(QCoreApplication::arguments())) {
        std::fprintf(stderr, "vorbyupdate-station: %s\n", qPrintable(parser.errorText()));
        return kExitUsage;
    }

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
    if (problem.isEmpty() && parser.isSet(nameOption))
        problem = WebFace::nameProblem(parser.value(nameOption));
    HttpAddress httpAddress;
    if (problem.isEmpty() && parser.isSet(httpOption))
        HttpAddress::parse(parser.value(httpOption), &httpAddress, &problem);
    if (problem.isEmpty())
        httpAddress.addNames(parser.values(httpHostOption), parser.isSet(httpOption), &problem);
    // Listening comes before any device: a port already taken is said now.
    WebFace web;
    web.setStationName(parser.value(nameOption));
    if (problem.isEmpty() && parser.isSet(httpOption) && !web.listen(httpAddress))
        problem = QStringLiteral("cannot serve HTTP on %1: %2")
                      .arg(HttpAddress::url(httpAddress.host, httpAddress.port), web.errorString());
    if (!problem.isEmpty()) {
        std::fprintf(stderr, "vorbyupdate-station: %s\n", qPrintable(problem));
        // The problem names files and ports: plain text, never markup.
        QMessageBox box(QMessageBox::Critical, QStringLiteral("vorbyupdate-station"), problem);
        box.setTextFormat(Qt::PlainText);
        box.exec();
        return kExitUsage;
    }
    if (parser.isSet(httpOption) && !web.networkWarning().isEmpty())
        std::fprintf(stderr, "vorbyupdate-station: warning: %s\n",
                     qPrintable(web.networkWarning()));
    if (parser.isSet(httpOption))
        std::fprintf(stderr, "serving %s (read-only)\n", qPrintable(web.url()));
    QObject::connect(&window, &StationWindow::started, &web, &WebFace::show);

    // SIGTERM (a logout, systemctl stop, a kill), SIGINT (Ctrl-C in its
    // terminal) and SIGHUP end the program as Stop and then closing the
    // window do, through the event loop and without asking: every run under
    // way ends with its record, its port closed and Qt's lock file with it.
    // Killed outright, the program would leave the runs unrecorded and the
    // lock files behind for the next user of the ports.
    SignalWatcher signalWatcher;
    if (!signalWatcher.isWatching())
        std::fprintf(stderr, "vorbyupdate-station: cannot watch for SIGTERM: %s\n",
                     qPrintable(signalWatcher.errorString()));
    QObject::connect(&signalWatcher, &SignalWatcher::interrupted, &window,
                     &StationWindow::stopAndClose);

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
    if (parser.isSet(keyOption))
        window.setTrustedKeys(parser.values(keyOption));
    if (parser.isSet(signatureOption))
        window.setSignatureFile(parser.value(signatureOption));
    if (parser.isSet(logOption))
        window.setLogFile(parser.value(logOption));
    window.show();
    if (parser.isSet(startOption))
        window.start();
    return app.exec();
}
