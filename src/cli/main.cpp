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

#include <algorithm>
#include <cstdio>

#include <sys/resource.h>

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

// Each port holds a descriptor (and the serial library another while it
// opens); the program itself needs a few. The soft limit is raised as far as
// allowed; a limit that still cannot hold every port is said at the start,
// rather than as ports failing one by one.
void checkDescriptorLimit(int ports)
{
    constexpr int kDescriptorsPerPort = 2;
    constexpr int kDescriptorsOwn = 32;
    const rlim_t needed = rlim_t(ports) * kDescriptorsPerPort + kDescriptorsOwn;
    rlimit limit = {};
    if (::getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur >= needed)
        return;
    rlimit raised = limit;
    raised.rlim_cur = std::min(needed, limit.rlim_max);
    if (::setrlimit(RLIMIT_NOFILE, &raised) == 0 && raised.rlim_cur >= needed)
        return;
    say(stderr, QStringLiteral("vorbyupdate-cli: the limit of %1 open files cannot hold %2 ports; "
                               "some will fail with \"too many open files\" (raise it: "
                               "ulimit -n %3)")
                    .arg(qulonglong(limit.rlim_cur))
                    .arg(ports)
                    .arg(qulonglong(needed)));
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
    settings.settleMs = options.settleMs;
    checkDescriptorLimit(int(options.ports.size()));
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
    QObject::connect(&station, &Station::deviceLeftAlone, &reporter, [&](const QString &port) {
        reporter.idle(port, QStringLiteral("left alone: same board restarting"));
    });
    QObject::connect(&station, &Station::deviceReady, &reporter, [&](const QString &port) {
        reporter.idle(port, QStringLiteral("ready for the next board"));
    });
    // Watching without a log that works: once the runs under way are over
    // there is nothing left to do.
    QObject::connect(&station, &Station::deviceFinished, &app, [&] {
        if (logFailed && station.isWatching() && station.unfinishedCount() == 0)
            station.stop();
    });
    QObject::connect(&station, &Station::done, &app, [&] {
        if (station.isWatching())
            reporter.tally(station.updatedCount(), station.failedCount());
        // Queued: a station whose every port failed at once is done before the loop runs.
        QMetaObject::invokeMethod(&reporter, &Reporter::close, Qt::QueuedConnection);
    });
    QObject::connect(&reporter, &Reporter::closed, &app, [&] {
        const bool allWell = station.failedCount() == 0 && !reporter.summaryFailed() && !logFailed;
        QCoreApplication::exit(allWell ? kExitOk : kExitFailed);
    });
    QObject::connect(&signalWatcher, &SignalWatcher::interrupted, &station, &Station::stop);
    station.start();
    return app.exec();
}
