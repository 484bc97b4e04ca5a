#include "argumentbytes.h"
#include "portexample.h"
#include "signalwatcher.h"
#include "vorbyupdate.h"

#include <QApplication>
#include <QCommandLineOption>
#include <QCommandLineParser>
#include <QCoreApplication>
#include <QStringList>

#include <cstdio>

namespace {

// Exit status for arguments the program does not understand or cannot carry.
constexpr int kBadArguments = 2;

} // namespace

int main(int argc, char *argv[])
{
    QCoreApplication::setApplicationName(QStringLiteral("vorbyupdate"));
    QCoreApplication::setApplicationVersion(QStringLiteral(VORBY_VERSION));

    QCommandLineParser parser;
    parser.setApplicationDescription(
        QStringLiteral("Loads a firmware image into a device over a serial line."));
    // Not addHelpOption(): its --help-all would list Qt's own options, which
    // only a QApplication knows, and that needs a display.
    const QCommandLineOption help({QStringLiteral("h"), QStringLiteral("help")},
                                  QStringLiteral("Displays this help."));
    parser.addOption(help);
    const QCommandLineOption version = parser.addVersionOption();
    parser.addPositionalArgument(
        QStringLiteral("ports"),
        QStringLiteral("Port names to offer besides those the system lists, such as %1. The "
                       "first one is chosen.")
            .arg(unlistedPortExample()),
        QStringLiteral("[ports...]"));
    // Qt's own options (-platform, -style, -reverse...) are single-dash words;
    // read as bundles of letters, -platformtheme would ask for help.
    parser.setSingleDashWordOptionMode(QCommandLineParser::ParseAsLongOptions);

    // --help and --version are answered before the QApplication exists: it
    // needs a display, they do not. Qt's own options are still unknown here,
    // so an error in this first reading is not yet an error.
    parser.parse(rawArguments(argc, argv));
    if (parser.isSet(help) || parser.isSet(version)) {
        // showHelp() names the program as it was started, which it reads from
        // the application object.
        QCoreApplication app(argc, argv);
        if (parser.isSet(help))
            parser.showHelp(0);
        parser.showVersion();
    }
    // A port name whose bytes Qt cannot carry would be offered as another
    // name, one that opens nothing or something else.
    const QString undecodable = argumentBytesProblem(argc, argv);
    if (!undecodable.isEmpty()) {
        std::fprintf(stderr, "vorbyupdate: %s\n", qPrintable(undecodable));
        return kBadArguments;
    }

    // QApplication takes its own options out of the arguments; whatever
    // option is left is one nobody knows. (Without a display QApplication
    // stops the program itself, before this.)
    QApplication app(argc, argv);
    if (!parser.parse(QCoreApplication::arguments())) {
        std::fprintf(stderr, "vorbyupdate: %s\n", qPrintable(parser.errorText()));
        return kBadArguments;
    }

    // SIGTERM (a logout, a kill), SIGINT and SIGHUP end the program as "End"
    // does, through the event loop: the dialog goes, its port is closed and
    // Qt's lock file with it. Killed outright, the program would leave that
    // file behind for the next user of the port.
    SignalWatcher signalWatcher;
    if (!signalWatcher.isWatching())
        std::fprintf(stderr, "vorbyupdate: cannot watch for SIGTERM: %s\n",
                     qPrintable(signalWatcher.errorString()));
    QObject::connect(&signalWatcher, &SignalWatcher::interrupted, &app, &QCoreApplication::quit);

    vorbyUpdate dialog;
    // Ports the system does not enumerate, such as the pseudo-terminal of the
    // device simulator, can be named after the program: vorbyupdate /dev/pts/3
    dialog.addPortNames(parser.positionalArguments());
    dialog.show();
    return app.exec();
}
