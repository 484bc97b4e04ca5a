// vorbyupdate-cli: the update without a display, for scripts, build servers
// and production stations. See vorbyupdate-cli --help and README.md.
#include "argumentbytes.h"
#include "clioptions.h"
#include "cliprocess.h"
#include "imagecheck.h"
#include "imagesignature.h"
#include "lineview.h"
#include "portdescription.h"
#include "recordwriter.h"
#include "reporter.h"
#include "resultslog.h"
#include "runmessages.h"
#include "signalwatcher.h"
#include "snapshotloader.h"
#include "station.h"
#include "webface.h"

#include <QCoreApplication>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QSerialPortInfo>

#include <algorithm>
#include <cstdio>
#include <memory>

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

// One port for scripts: what is unknown is null.
QJsonObject portJson(const QSerialPortInfo &info)
{
    const auto textOrNull = [](const QString &text) {
        return text.isEmpty() ? QJsonValue(QJsonValue::Null) : QJsonValue(text);
    };
    const auto idOrNull = [](bool known, quint16 id) {
        return known ? QJsonValue(QStringLiteral("%1").arg(id, 4, 16, QLatin1Char('0')))
                     : QJsonValue(QJsonValue::Null);
    };
    return QJsonObject{
        {QStringLiteral("name"), info.portName()},
        {QStringLiteral("path"), info.systemLocation()},
        {QStringLiteral("byId"), QJsonArray::fromStringList(portByIdNames(info.systemLocation()))},
        {QStringLiteral("description"), textOrNull(info.description())},
        {QStringLiteral("manufacturer"), textOrNull(info.manufacturer())},
        {QStringLiteral("vid"), idOrNull(info.hasVendorIdentifier(), info.vendorIdentifier())},
        {QStringLiteral("pid"), idOrNull(info.hasProductIdentifier(), info.productIdentifier())},
        {QStringLiteral("serialNumber"), textOrNull(info.serialNumber())},
    };
}

// A line per port, name first, then a line per /dev/serial/by-id name: the
// stable name says which adapter the port is.
QString portLines(const QSerialPortInfo &info)
{
    const QString description = portDescription(info);
    QString text = description.isEmpty() ? info.portName()
                                         : info.portName() + QStringLiteral("  ") + description;
    for (const QString &name : portByIdNames(info.systemLocation()))
        text += QStringLiteral("\n  ") + name;
    return text;
}

int listPorts(bool json)
{
    bool written = true;
    for (const QSerialPortInfo &info : QSerialPortInfo::availablePorts()) {
        const QString text =
            json ? QString::fromUtf8(QJsonDocument(portJson(info)).toJson(QJsonDocument::Compact))
                 : portLines(info);
        written = say(stdout, text) && written;
    }
    return written ? kExitOk : kExitFailed;
}

// Station mode's first words: what is watched, and a folder that is not
// there yet (/dev/serial/by-id comes with the first USB adapter), so that a
// mistyped pattern does not wait in silence.
void announceWatch(const CliOptions &options)
{
    if (!options.quiet)
        say(stderr, QStringLiteral("watching %1 (Ctrl-C to stop)").arg(options.watchPattern));
    const QString folder = QFileInfo(options.watchPattern).path();
    if (!QFileInfo(folder).isDir())
        say(stderr, QStringLiteral("vorbyupdate-cli: %1 does not exist yet; watching on, it may "
                                   "appear when an adapter is plugged in")
                        .arg(folder));
}

// Each port holds a descriptor (and the serial library another while it
// opens); the program itself needs a few. The soft limit is raised as far as
// allowed; a limit that still cannot hold every port is said at the start,
// rather than as ports failing one by one.
void checkDescriptorLimit(int ports)
{
    constexpr unsigned long long kDescriptorsPerPort = 2;
    constexpr unsigned long long kDescriptorsOwn = 32;
    const unsigned long long needed = ports * kDescriptorsPerPort + kDescriptorsOwn;
    const unsigned long long limit = CliProcess::raiseOpenFiles(needed);
    if (limit >= needed)
        return;
    say(stderr, QStringLiteral("vorbyupdate-cli: the limit of %1 open files cannot hold %2 ports; "
                               "some will fail with \"too many open files\" (raise it: "
                               "ulimit -n %3)")
                    .arg(limit)
                    .arg(ports)
                    .arg(needed));
}

// Updates the devices options names with image (signed by signer, when a
// key is trusted), reporting to reporter; the program exits when the
// station is done. The station records each result in log (when open)
// before it reports it.
std::unique_ptr<Station> startStation(const CliOptions &options,
                                      std::shared_ptr<const ImageSnapshot> image,
                                      const ImageSignature::Signer &signer, Reporter &reporter,
                                      std::unique_ptr<ResultsLog> log)
{
    Station::Settings settings;
    settings.image = std::move(image);
    settings.signer = signer;
    settings.ports = options.ports;
    settings.watchPattern = options.watchPattern;
    settings.findTimeoutMs = options.findTimeoutMs;
    settings.settleMs = options.settleMs;
    QString error;
    std::unique_ptr<Station> station = Station::create(settings, std::move(log), &error);
    if (!station) {
        say(stderr, QStringLiteral("vorbyupdate-cli: %1").arg(error));
        QCoreApplication::exit(kExitUsage);
        return nullptr;
    }
    Station *s = station.get();
    QObject::connect(s, &Station::deviceAdded, &reporter, &Reporter::begin);
    QObject::connect(s, &Station::deviceFound, &reporter, &Reporter::found);
    QObject::connect(s, &Station::deviceProgress, &reporter, &Reporter::progress);
    QObject::connect(s, &Station::notice, &reporter, &Reporter::notice);
    QObject::connect(s, &Station::deviceFinished, &reporter, &Reporter::finish);
    QObject::connect(s, &Station::deviceLeftAlone, &reporter, &Reporter::leftAlone);
    // Quiet at last: the port's line says what the line view says of it
    // (empty and ready, or still failed, with the last result).
    QObject::connect(s, &Station::deviceReady, &reporter, [s, &reporter](const QString &port) {
        reporter.idle(port, LineView::rowOf(s->board(port), s->holdReason()).words);
    });
    QObject::connect(s, &Station::holding, &reporter, [](const QString &why) {
        say(stderr, QStringLiteral("vorbyupdate-cli: %1").arg(why));
    });
    QObject::connect(s, &Station::resumed, &reporter, [](const QString &why) {
        say(stderr, QStringLiteral("vorbyupdate-cli: %1").arg(why));
    });
    // Ending before the log took them: the records go to stderr, whole, so
    // that no updated board is left without its record somewhere.
    QObject::connect(
        s, &Station::recordsNotWritten, &reporter,
        [](const QList<QByteArray> &records, const QString &why) {
            say(stderr, QStringLiteral("vorbyupdate-cli: %1")
                            .arg(RunMessages::notWritten(int(records.size()), why,
                                                         QStringLiteral("they follow on stderr, "
                                                                        "one JSON line each"))));
            for (const QByteArray &record : records)
                say(stderr, QString::fromUtf8(record));
        });
    QObject::connect(s, &Station::deviceGone, &reporter, &Reporter::gone);
    // Summaries stdout does not take pile up no further than the boards
    // under way: none is dropped, and no new board is started.
    QObject::connect(&reporter, &Reporter::backlogged, s, [s](bool full) {
        if (full)
            s->holdNewDevices(QStringLiteral("%1 summaries wait for stdout, which is not being "
                                             "read; no new board is started")
                                  .arg(Reporter::kMaxQueuedSummaries));
    });
    QObject::connect(s, &Station::done, &reporter, [s, &reporter, &options] {
        if (s->isWatching() || options.ports.size() > 1)
            reporter.tally(s->totals());
        reporter.close();
    });
    QObject::connect(&reporter, &Reporter::closed, s, [s, &reporter] {
        const bool allWell = s->totals().allUpdated() && !reporter.summaryFailed();
        QCoreApplication::exit(allWell ? kExitOk : kExitFailed);
    });
    if (s->isWatching())
        announceWatch(options);
    s->start();
    return station;
}

} // namespace

int main(int argc, char *argv[])
{
    QCoreApplication app(argc, argv);
    QCoreApplication::setApplicationName(QStringLiteral("vorbyupdate-cli"));
    QCoreApplication::setApplicationVersion(QStringLiteral(VORBY_VERSION));

    const QString undecodable = argumentBytesProblem(argc, argv);
    if (!undecodable.isEmpty()) {
        say(stderr, QStringLiteral("vorbyupdate-cli: %1").arg(undecodable));
        return kExitUsage;
    }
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
        return listPorts(options.json);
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
    const QString problem = ImageCheck::problemText(loader.load(options.fileName), options.fileName,
                                                    loader.errorString());
    if (!problem.isEmpty()) {
        cannotUse(problem);
        return kExitBadFile;
    }
    // Opened before the image is in, so that a log that cannot be written
    // reaches no device; the station owns it from the start on.
    auto log = std::make_unique<ResultsLog>();
    if (!options.logFile.isEmpty() && !log->open(options.logFile, options.fileName)) {
        say(stderr,
            QStringLiteral("vorbyupdate-cli: cannot write the log: %1").arg(log->errorString()));
        return kExitUsage;
    }
    if (options.logFile.isEmpty())
        log.reset();

    // Listening comes before any device: a port already taken is said now,
    // not once boards are on the line.
    WebFace web;
    web.setStationName(options.stationName);
    if (options.http) {
        if (!web.listen(options.httpAddress)) {
            say(stderr,
                QStringLiteral("vorbyupdate-cli: cannot serve HTTP on %1: %2")
                    .arg(HttpAddress::url(options.httpAddress.host, options.httpAddress.port),
                         web.errorString()));
            return kExitUsage;
        }
        if (!web.networkWarning().isEmpty())
            say(stderr, QStringLiteral("vorbyupdate-cli: warning: %1").arg(web.networkWarning()));
        if (!options.quiet)
            say(stderr, QStringLiteral("serving %1 (read-only)").arg(web.url()));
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
    QObject::connect(&signalWatcher, &SignalWatcher::interrupted, &reporter,
                     &Reporter::interrupted);
    QObject::connect(&signalWatcher, &SignalWatcher::interrupted, &app, [&] {
        if (station)
            station->stop();
        else
            QCoreApplication::exit(kExitFailed);
    });
    QObject::connect(&loader, &SnapshotLoader::failed, &app,
                     [&](SnapshotLoader::Failure failure, const FileFault &why) {
                         cannotUse(RunMessages::imageNotTaken(failure, why));
                         QCoreApplication::exit(kExitBadFile);
                     });
    QObject::connect(
        &loader, &SnapshotLoader::ready, &app, [&](std::shared_ptr<const ImageSnapshot> image) {
            const QString pin = ImageCheck::pinProblem(*image, options.expectedSha256);
            if (!pin.isEmpty()) {
                cannotUse(pin);
                QCoreApplication::exit(kExitBadFile);
                return;
            }
            // Over the image taken, the bytes every device gets: a pin and a
            // key may both be given, and both must hold.
            ImageSignature::Verdict verdict;
            if (!options.trustedKeys.isEmpty()) {
                verdict = ImageSignature::check(*image, options.signatureFile, options.trustedKeys);
                if (!verdict.ok()) {
                    cannotUse(verdict.problem);
                    QCoreApplication::exit(kExitBadFile);
                    return;
                }
                if (!options.quiet)
                    say(stderr,
                        QStringLiteral("%1: %2").arg(options.fileName, verdict.signer.text()));
            }
            station =
                startStation(options, std::move(image), verdict.signer, reporter, std::move(log));
            web.show(station.get());
        });
    const int status = app.exec();
    station.reset();
    if (RecordWriter::leftThreadBehind())
        CliProcess::exitNow(status);
    return status;
}
