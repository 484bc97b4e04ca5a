// vorbyupdate-cli: the update without a display, for scripts, build servers
// and production stations. See vorbyupdate-cli --help and README.md.
#include "clioptions.h"
#include "firmwarefile.h"
#include "portdescription.h"
#include "reporter.h"
#include "signalwatcher.h"
#include "station.h"

#include <QCoreApplication>
#include <QSerialPortInfo>

#include <cstdio>

namespace {

constexpr int kExitOk = 0;
constexpr int kExitFailed = 1;
constexpr int kExitUsage = 2;
constexpr int kExitBadFile = 3;

// One line, written and flushed.
bool say(FILE *stream, const QString &text)
{
    return std::fputs(qPrintable(text + QLatin1Char('\n')), stream) >= 0 &&
           std::fflush(stream) == 0;
}

// Why FILE cannot be sent, or an empty string when it can: asked before any
// port is opened, so that a bad file reaches no device.
QString fileProblem(const QString &fileName)
{
    FirmwareFile file;
    switch (file.open(fileName)) {
    case FirmwareFile::Problem::none:
        return QString();
    case FirmwareFile::Problem::vacant:
        return QStringLiteral("the file is missing or empty");
    case FirmwareFile::Problem::notRegular:
        return QStringLiteral("not a regular file");
    case FirmwareFile::Problem::cannotOpen:
        return file.errorString();
    case FirmwareFile::Problem::tooLarge:
        return QStringLiteral("too large: the device's offsets reach 2 GiB at most");
    }
    return QString();
}

int listPorts()
{
    bool written = true;
    for (const QSerialPortInfo &info : QSerialPortInfo::availablePorts()) {
        const QString description = portDescription(info);
        written = say(stdout, description.isEmpty()
                                  ? info.portName()
                                  : info.portName() + QStringLiteral("  ") + description) &&
                  written;
    }
    return written ? kExitOk : kExitFailed;
}

} // namespace

int main(int argc, char *argv[])
{
    QCoreApplication app(argc, argv);
    QCoreApplication::setApplicationName(QStringLiteral("vorbyupdate-cli"));
    QCoreApplication::setApplicationVersion(QStringLiteral(VORBY_VERSION));

    const CliOptions options = CliOptions::parse(QCoreApplication::arguments());
    switch (options.action) {
    case CliOptions::Action::help:
        return say(stdout, options.helpText) ? kExitOk : kExitFailed;
    case CliOptions::Action::version:
        return say(stdout, QStringLiteral("vorbyupdate-cli %1").arg(QStringLiteral(VORBY_VERSION)))
                   ? kExitOk
                   : kExitFailed;
    case CliOptions::Action::usageError:
        say(stderr, QStringLiteral("vorbyupdate-cli: %1\nTry 'vorbyupdate-cli --help'.")
                        .arg(options.error));
        return kExitUsage;
    case CliOptions::Action::listPorts:
        return listPorts();
    case CliOptions::Action::update:
        break;
    }

    const QString problem = fileProblem(options.fileName);
    if (!problem.isEmpty()) {
        say(stderr,
            QStringLiteral("vorbyupdate-cli: cannot use %1: %2").arg(options.fileName, problem));
        return kExitBadFile;
    }

    SignalWatcher signalWatcher;
    if (!signalWatcher.isWatching()) {
        say(stderr, QStringLiteral("vorbyupdate-cli: cannot watch for Ctrl-C: %1")
                        .arg(signalWatcher.errorString()));
        return kExitFailed;
    }
    Station::Settings settings;
    settings.fileName = options.fileName;
    settings.ports = options.ports;
    settings.watchPattern = options.watchPattern;
    settings.findTimeoutMs = options.findTimeoutMs;
    Station station(settings);
    Reporter reporter(options.json ? Reporter::Format::json : Reporter::Format::human,
                      options.quiet);
    QObject::connect(&station, &Station::deviceAdded, &reporter, &Reporter::begin);
    QObject::connect(&station, &Station::deviceFound, &reporter, &Reporter::found);
    QObject::connect(&station, &Station::deviceProgress, &reporter, &Reporter::progress);
    QObject::connect(&station, &Station::notice, &reporter, &Reporter::notice);
    QObject::connect(&station, &Station::deviceFinished, &reporter, &Reporter::finish);
    QObject::connect(&station, &Station::done, &app, [&] {
        if (station.isWatching())
            reporter.tally(station.updatedCount(), station.failedCount());
        const bool allWell = station.failedCount() == 0 && !reporter.summaryFailed();
        // Queued: a station whose every port failed at once is done before the loop runs.
        QMetaObject::invokeMethod(
            &app, [allWell] { QCoreApplication::exit(allWell ? kExitOk : kExitFailed); },
            Qt::QueuedConnection);
    });
    QObject::connect(&signalWatcher, &SignalWatcher::interrupted, &station, &Station::stop);
    station.start();
    return app.exec();
}
