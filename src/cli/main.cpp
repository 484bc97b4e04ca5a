// vorbyupdate-cli: the update without a display, for scripts, build servers
// and production stations. See vorbyupdate-cli --help and README.md.
#include "clioptions.h"
#include "imagecheck.h"
#include "portdescription.h"
#include "reporter.h"
#include "resultslog.h"
#include "signalwatcher.h"
#include "snapshotloader.h"
#include "station.h"

#include <QCoreApplication>
#include <QSerialPortInfo>

#include <algorithm>
#include <cstdio>
#include <memory>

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

// Updates the devices options names with image, reporting to reporter; the
// program exits when the station is done.
std::unique_ptr<Station> startStation(const CliOptions &options,
                                      std::shared_ptr<const ImageSnapshot> image,
                                      Reporter &reporter, ResultsLog &log)
{
    Station::Settings settings;
    settings.image = std::move(image);
    settings.ports = options.ports;
    settings.watchPattern = options.watchPattern;
    settings.findTimeoutMs = options.findTimeoutMs;
    settings.settleMs = options.settleMs;
    auto station = std::make_unique<Station>(settings);
    Station *s = station.get();
    // The record first: a result is shown only once it is on the disk.
    if (log.isOpen()) {
        QObject::connect(s, &Station::deviceAdded, s,
                         [&log](const QString &port) { log.noteAdapter(port); });
        QObject::connect(s, &Station::deviceFinished, s, [s, &log](const PortReport &report) {
            const bool firstFailure = !log.hasFailed();
            if (log.append(report) || !firstFailure)
                return;
            s->holdNewDevices();
            say(stderr, QStringLiteral("vorbyupdate-cli: %1; no new device is started")
                            .arg(log.errorString()));
        });
    }
    QObject::connect(s, &Station::deviceAdded, &reporter, &Reporter::begin);
    QObject::connect(s, &Station::deviceFound, &reporter, &Reporter::found);
    QObject::connect(s, &Station::deviceProgress, &reporter, &Reporter::progress);
    QObject::connect(s, &Station::notice, &reporter, &Reporter::notice);
    QObject::connect(s, &Station::deviceFinished, &reporter, &Reporter::finish);
    QObject::connect(s, &Station::deviceLeftAlone, &reporter, [&reporter](const QString &port) {
        reporter.idle(port, QStringLiteral("left alone: same board restarting"));
    });
    QObject::connect(s, &Station::deviceReady, &reporter, [&reporter](const QString &port) {
        reporter.idle(port, QStringLiteral("ready for the next board"));
    });
    // Watching without a log that works: once the runs under way are over
    // there is nothing left to do.
    QObject::connect(s, &Station::deviceFinished, s, [s, &log] {
        if (log.hasFailed() && s->isWatching() && s->unfinishedCount() == 0)
            s->stop();
    });
    QObject::connect(s, &Station::done, &reporter, [s, &reporter] {
        if (s->isWatching())
            reporter.tally(s->updatedCount(), s->failedCount());
        // Queued: a station whose every port failed at once is done before start() returns.
        QMetaObject::invokeMethod(&reporter, &Reporter::close, Qt::QueuedConnection);
    });
    QObject::connect(&reporter, &Reporter::closed, s, [s, &reporter, &log] {
        const bool allWell = s->failedCount() == 0 && !reporter.summaryFailed() && !log.hasFailed();
        QCoreApplication::exit(allWell ? kExitOk : kExitFailed);
    });
    s->start();
    return station;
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

    // The image is taken once, before any port is opened: a bad file reaches
    // no device, and every device gets the same bytes, whatever the file on
    // disk becomes meanwhile.
    const auto cannotUse = [&options](const QString &why) {
        say(stderr,
            QStringLiteral("vorbyupdate-cli: cannot use %1: %2").arg(options.fileName, why));
    };
    SnapshotLoader loader;
    const QString problem =
        ImageCheck::problemText(loader.load(options.fileName), loader.errorString());
    if (!problem.isEmpty()) {
        cannotUse(problem);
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
    checkDescriptorLimit(int(options.ports.size()));
    Reporter reporter(options.json ? Reporter::Format::json : Reporter::Format::human,
                      options.quiet);
    std::unique_ptr<Station> station;
    // Ctrl-C while the image is taken: no port was opened, nothing to report.
    QObject::connect(&signalWatcher, &SignalWatcher::interrupted, &app, [&] {
        if (station)
            station->stop();
        else
            QCoreApplication::exit(kExitFailed);
    });
    QObject::connect(&loader, &SnapshotLoader::failed, &app,
                     [&](SnapshotLoader::Failure, const QString &why) {
                         cannotUse(why);
                         QCoreApplication::exit(kExitBadFile);
                     });
    QObject::connect(&loader, &SnapshotLoader::ready, &app,
                     [&](std::shared_ptr<const ImageSnapshot> image) {
                         const QString pin = ImageCheck::pinProblem(*image, options.expectedSha256);
                         if (!pin.isEmpty()) {
                             cannotUse(pin);
                             QCoreApplication::exit(kExitBadFile);
                             return;
                         }
                         station = startStation(options, std::move(image), reporter, log);
                     });
    return app.exec();
}
