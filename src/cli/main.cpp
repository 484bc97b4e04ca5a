// vorbyupdate-cli: the update without a display, for scripts, build servers
// and production stations. See vorbyupdate-cli --help and README.md.
#include "clioptions.h"
#include "imagecheck.h"
#include "portdescription.h"
#include "reporter.h"
#include "resultslog.h"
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

    // Asked before any port is opened, so that a bad or unpinned file reaches no device.
    const ImageCheck image = ImageCheck::of(options.fileName, options.expectedSha256);
    if (!image.ok()) {
        say(stderr, QStringLiteral("vorbyupdate-cli: cannot use %1: %2")
                        .arg(options.fileName, image.problem));
        return kExitBadFile;
    }
    ResultsLog log;
    if (!options.logFile.isEmpty() && !log.open(options.logFile, options.fileName)) {
        say(stderr,
            QStringLiteral("vorbyupdate-cli: cannot write the log: %1").arg(log.errorString()));
        return kExitUsage;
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
    // The record first: a result is shown only once it is on the disk.
    bool logFailed = false;
    if (log.isOpen()) {
        QObject::connect(&station, &Station::deviceAdded, &app,
                         [&log](const QString &port) { log.noteAdapter(port); });
        QObject::connect(&station, &Station::deviceFinished, &app, [&](const PortReport &report) {
            if (log.append(report) || logFailed)
                return;
            logFailed = true;
            station.holdNewDevices();
            say(stderr, QStringLiteral("vorbyupdate-cli: %1; no new device is started")
                            .arg(log.errorString()));
        });
    }
    QObject::connect(&station, &Station::deviceAdded, &reporter, &Reporter::begin);
    QObject::connect(&station, &Station::deviceFound, &reporter, &Reporter::found);
    QObject::connect(&station, &Station::deviceProgress, &reporter, &Reporter::progress);
    QObject::connect(&station, &Station::notice, &reporter, &Reporter::notice);
    QObject::connect(&station, &Station::deviceFinished, &reporter, &Reporter::finish);
    // Watching without a log that works: once the runs under way are over
    // there is nothing left to do.
    QObject::connect(&station, &Station::deviceFinished, &app, [&] {
        if (logFailed && station.isWatching() && station.unfinishedCount() == 0)
            station.stop();
    });
    QObject::connect(&station, &Station::done, &app, [&] {
        if (station.isWatching())
            reporter.tally(station.updatedCount(), station.failedCount());
        const bool allWell = station.failedCount() == 0 && !reporter.summaryFailed() && !logFailed;
        // Queued: a station whose every port failed at once is done before the loop runs.
        QMetaObject::invokeMethod(
            &app, [allWell] { QCoreApplication::exit(allWell ? kExitOk : kExitFailed); },
            Qt::QueuedConnection);
    });
    QObject::connect(&signalWatcher, &SignalWatcher::interrupted, &station, &Station::stop);
    station.start();
    return app.exec();
}
