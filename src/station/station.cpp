#include "station.h"

#include "portlabel.h"
#include "recordwriter.h"
#include "resultslog.h"
#include "runmessages.h"

#include <QJsonDocument>

#include <algorithm>
#include <vector>

namespace {

constexpr double kMsPerSecond = 1000.0;
constexpr double kMsPerHour = 3600.0 * kMsPerSecond;

} // namespace

std::unique_ptr<Station> Station::create(const Settings &settings, QString *error, QObject *parent)
{
    auto log = std::make_unique<ResultsLog>();
    if (!settings.logPath.isEmpty() && settings.image &&
        !log->open(settings.logPath, settings.image->fileName())) {
        *error = QStringLiteral("cannot write the results log: %1").arg(log->errorString());
        return nullptr;
    }
    if (settings.logPath.isEmpty())
        log.reset();
    return create(settings, std::move(log), error, parent);
}

std::unique_ptr<Station> Station::create(const Settings &settings, std::unique_ptr<ResultsLog> log,
                                         QString *error, QObject *parent)
{
    if (!settings.image)
        *error = QStringLiteral("no firmware image to send");
    else if (settings.ports.isEmpty() == settings.watchPattern.isEmpty())
        *error = settings.ports.isEmpty()
                     ? QStringLiteral("no port to update and no pattern to watch")
                     : QStringLiteral("ports to update and a pattern to watch do not go together");
    else if (!settings.watchPattern.isEmpty())
        *error = PortWatcher::patternProblem(settings.watchPattern);
    else
        *error = samePortProblem(settings.ports);
    if (error->isEmpty() && settings.findTimeoutMs < 0)
        *error = QStringLiteral("a time-out cannot be negative");
    if (error->isEmpty() && settings.settleMs < kMinSettleMs)
        *error = QStringLiteral("the settle time must be at least %1 s (probes go out every %2 ms)")
                     .arg(kMinSettleMs / kMsPerSecond)
                     .arg(vorby::kProbeIntervalMs);
    if (error->isEmpty() && log && !log->isOpen())
        *error = QStringLiteral("the results log is not open");
    if (!error->isEmpty())
        return nullptr;
    return std::unique_ptr<Station>(new Station(settings, std::move(log), parent));
}

QString Station::samePortProblem(const QStringList &ports)
{
    // Spellings and links of one port are the same port.
    std::vector<PortIdentity> devices;
    for (const QString &port : ports) {
        const PortIdentity id = PortIdentity::of(port);
        for (size_t i = 0; i < devices.size(); ++i) {
            if (!devices.at(i).sameAs(id))
                continue;
            const QString &first = ports.at(qsizetype(i));
            return first == port
                       ? QStringLiteral("port %1 is given twice").arg(port)
                       : QStringLiteral("ports %1 and %2 are the same device").arg(first, port);
        }
        devices.push_back(id);
    }
    return QString();
}

Station::Station(const Settings &s, std::unique_ptr<ResultsLog> log, QObject *parent)
    : QObject(parent), settings(s),
      book(news, isWatching(), s.image->fileSize(), s.image->imageSize())
{
    if (log) {
        writer = std::make_unique<RecordWriter>(std::move(log));
        connect(writer.get(), &RecordWriter::written, this,
                [this](const PortReport &report) { onRecorded(report, true); });
        connect(writer.get(), &RecordWriter::refused, this, &Station::onRefused);
    }
    recordsWait.setSingleShot(true);
    recordsWait.setInterval(kRecordsWaitMs);
    connect(&recordsWait, &QTimer::timeout, this, &Station::giveUpRecords);
    connect(&watcher, &PortWatcher::appeared, this, &Station::onAppeared);
    connect(&watcher, &PortWatcher::disappeared, this, &Station::onDisappeared);
    connect(&watcher, &PortWatcher::unusable, this,
            [this](const QString &path) { emit notice(RunMessages::unusablePath(path)); });
    starter.setInterval(0);
    connect(&starter, &QTimer::timeout, this, &Station::startSome);
}

Station::~Station() = default;

QString Station::logPath() const
{
    return writer ? writer->path() : QString();
}

DeviceRun &Station::add(const QString &port, const PortIdentity &identity)
{
    checkFile();
    auto run = std::make_unique<DeviceRun>(port, settings.image, settings.findTimeoutMs);
    DeviceRun &r = *run;
    if (isWatching())
        r.stayFor(settings.settleMs);
    connect(&r, &DeviceRun::found, this, &Station::onFound);
    connect(&r, &DeviceRun::noticed, this, &Station::notice);
    connect(&r, &DeviceRun::progressed, this, &Station::onProgress);
    connect(&r, &DeviceRun::finished, this, &Station::onFinished);
    connect(&r, &DeviceRun::leftAlone, this, &Station::onLeftAlone);
    connect(&r, &DeviceRun::readyForNext, this, &Station::onReady);
    connect(&r, &DeviceRun::held, this, &Station::onHeld);
    connect(&r, &DeviceRun::restarted, this, &Station::onStarted);
    runs[port] = Slot{std::move(run), identity, false, QElapsedTimer()};
    onStarted(port);
    return r;
}

void Station::onStarted(const QString &port)
{
    // Looked up while the port is there: after an unplugging the system no
    // longer lists it.
    if (writer)
        writer->noteAdapter(port);
    const auto it = runs.find(port);
    const bool first = it == runs.end() || it->second.run->failuresInRow() == 0;
    const QString adapter = it == runs.end() ? QString() : it->second.identity.adapter;
    const QString node = portShortName(port);
    news.deliver(port, [this, port, first, node, adapter] {
        book.started(port, node, adapter, first);
        emit deviceAdded(port);
    });
}

void Station::onFound(const QString &port, const QByteArray &versionHex)
{
    news.deliver(port, [this, port, versionHex] {
        book.found(port, versionHex);
        emit deviceFound(port, versionHex);
    });
}

void Station::onProgress(const QString &port, int percent, qint32 offset, qint32 fileSize)
{
    news.deliver(port, [this, port, percent, offset, fileSize] {
        // Only what a device takes beyond the furthest it has been counts.
        sums.bytesSent += book.progressed(port, percent, offset, fileSize);
        emit deviceProgress(port, percent, offset, fileSize);
    });
}

// A board that answered within the settle time is not updated; since it
// may be another board placed too soon, that is a record of its own.
void Station::onLeftAlone(const QString &port)
{
    const auto it = runs.find(port);
    if (it == runs.end())
        return;
    if (writer)
        writer->noteAdapter(port);
    PortReport report;
    report.port = port;
    report.result = PortReport::Result::leftAlone;
    report.seconds = double(it->second.sinceResult.elapsed()) / kMsPerSecond;
    report.endedAt = QDateTime::currentDateTimeUtc();
    report.words = RunMessages::leftAlone(report.seconds);
    news.deliver(port, [this, report]() mutable {
        report.version = book.board(report.port).version;
        record(report);
    });
}

void Station::start()
{
    if (life != Lifecycle::idle)
        return;
    life = Lifecycle::running;
    sinceStart.start();
    sums.startedAt = QDateTime::currentDateTimeUtc();
    if (isWatching()) {
        watcher.start(settings.watchPattern);
        return;
    }
    nextStep = 0;
    starter.start();
}

// One batch of start()'s steps: runs added for every port first, then
// opened, in the order given.
void Station::startSome()
{
    if (life != Lifecycle::running)
        return;
    const int count = int(settings.ports.size());
    for (int i = 0; i < kPortsPerTurn && nextStep < 2 * count; ++i) {
        const QString &port = settings.ports.at(nextStep % count);
        if (nextStep++ < count)
            add(port, PortIdentity::of(port));
        else
            runs.at(port).run->start();
    }
    if (nextStep >= 2 * count)
        starter.stop();
}

// Stopped while start() was under way: every given port still has its run
// and its result, and a port not opened yet is left so.
void Station::stopUnopened()
{
    starter.stop();
    const int count = int(settings.ports.size());
    for (; nextStep < count; ++nextStep)
        add(settings.ports.at(nextStep), PortIdentity::of(settings.ports.at(nextStep)));
    for (; nextStep < 2 * count; ++nextStep) {
        const QString &port = settings.ports.at(nextStep - count);
        // Never opened: there is nothing of it to stop.
        runs.erase(port);
        PortReport report;
        report.port = port;
        report.result = PortReport::Result::stopped;
        report.words = RunMessages::stoppedUnopened();
        onFinished(report);
    }
}

int Station::unfinishedCount() const
{
    int count = 0;
    for (const auto &entry : runs)
        count += entry.second.run->isDone() ? 0 : 1;
    return count;
}

double Station::Totals::boardsPerHour() const
{
    if (rateWindowMs <= 0 || (updatedRecently < kRateResults && rateWindowMs < kRateMinMs))
        return -1;
    return updatedRecently * kMsPerHour / double(rateWindowMs);
}

double Station::Totals::firstPassYield() const
{
    return firstTried > 0 ? double(firstUpdated) / firstTried : -1;
}

Station::Totals Station::totals() const
{
    Totals t = sums;
    t.running = unfinishedCount() + unconfirmed;
    // A batch that has ended keeps its figures as they were at its end.
    t.elapsedMs = life == Lifecycle::ended ? endedMs
                  : sinceStart.isValid()   ? sinceStart.elapsed()
                                           : 0;
    t.rateWindowMs = std::min(t.elapsedMs, kRateWindowMs);
    const qint64 since = t.elapsedMs - kRateWindowMs;
    t.updatedRecently = int(std::count_if(updatedAtMs.begin(), updatedAtMs.end(),
                                          [since](qint64 at) { return at > since; }));
    return t;
}

void Station::onAppeared(const QString &path, const PortIdentity &identity)
{
    // The watcher's news may have been on its way when stop() came.
    if (life != Lifecycle::running)
        return;
    const auto it = runs.find(path);
    if (it != runs.end()) {
        // Back within the settle time under its name: the same board
        // re-enumerated as it restarted, whatever tty the name leads to now.
        if (it->second.pathGone && it->second.run->isSettling()) {
            it->second.pathGone = false;
            it->second.identity = identity;
            it->second.run->reattach();
            return;
        }
        it->second.run->lose();
        runs.erase(it);
        markGone(path);
    }
    // Holding, a new board is not touched; it is looked at once the hold
    // is over, if its path is still there.
    if (sums.holding) {
        heldBack[path] = identity;
        return;
    }
    for (const auto &[other, slot] : runs) {
        if (!slot.pathGone && slot.identity.sameAs(identity)) {
            aliases[path] = other;
            emit notice(RunMessages::alias(path, other));
            return;
        }
    }
    add(path, identity).start();
}

void Station::onDisappeared(const QString &path)
{
    if (life != Lifecycle::running)
        return;
    heldBack.erase(path);
    if (aliases.erase(path) > 0)
        return;
    const auto it = runs.find(path);
    if (it == runs.end())
        return;
    // Gone while settling after its update: maybe a board that re-enumerates
    // as it restarts. The settle time decides.
    if (it->second.run->isSettling()) {
        it->second.pathGone = true;
        it->second.run->detach();
        return;
    }
    // Unplugged mid-update: the run is lost. Unplugged after a failure:
    // forgotten, so that the board is updated at once when it comes back.
    it->second.run->lose();
    runs.erase(it);
    markGone(path);
}

void Station::markGone(const QString &port)
{
    news.deliver(port, [this, port] {
        book.gone(port);
        emit deviceGone(port);
        book.keepBounded();
    });
}

void Station::onReady(const QString &port)
{
    onQuiet(port, false);
}

void Station::onHeld(const QString &port)
{
    onQuiet(port, true);
}

// The port has been silent long enough. Held, the board keeps its result
// with the reason beside it: no face may say a board would be started.
void Station::onQuiet(const QString &port, bool held)
{
    const auto it = runs.find(port);
    if (it == runs.end())
        return;
    if (!it->second.pathGone) {
        news.deliver(port, [this, port, held] {
            if (held) {
                book.held(port, sums.holdReason);
                emit deviceHeld(port);
                return;
            }
            book.ready(port);
            emit deviceReady(port);
        });
        return;
    }
    // Away for the whole settle time: the board was removed. The run is in
    // the middle of its own signal, so it goes once that is over.
    it->second.run.release()->deleteLater();
    runs.erase(it);
    markGone(port);
}

// A production line keeps the image it started with: a rebuilt file reaches
// no device of this batch, and the operator is told so once.
void Station::checkFile()
{
    if (fileMoved || !settings.image->movedOnDisk())
        return;
    fileMoved = true;
    emit notice(
        RunMessages::fileMoved(settings.image->fileName(), settings.image->sha256().toHex()));
}

void Station::onFinished(const PortReport &result)
{
    checkFile();
    PortReport report = result;
    report.endedAt = QDateTime::currentDateTimeUtc();
    const auto it = runs.find(report.port);
    if (it != runs.end())
        it->second.sinceResult.start();
    record(report);
}

void Station::record(PortReport report)
{
    report.signer = settings.signer;
    ++unconfirmed;
    news.expect(report.port);
    if (!writer) {
        onRecorded(report, true);
        return;
    }
    unwritten.push_back(report);
    writer->write(report);
    if (unconfirmed >= settings.maxRecordsBehind && logHold.isEmpty())
        holdForLog(RunMessages::logBehind(unconfirmed));
}

// The log refused the next record: it is kept and tried again, and the
// station holds until the log has taken every record.
void Station::onRefused(const QString &error)
{
    logError = error;
    holdForLog(RunMessages::logRefused(error));
}

void Station::holdForLog(const QString &why)
{
    logHold = why;
    applyHold();
}

// The result is on the disk (or could not be written): now it counts and is
// shown.
void Station::onRecorded(PortReport report, bool ok)
{
    --unconfirmed;
    news.confirm(report.port);
    if (ok && writer) {
        unwritten.pop_front();
        logError.clear();
        if (unconfirmed == 0 && !logHold.isEmpty()) {
            logHold.clear();
            applyHold();
        }
    }
    if (!ok) {
        report.notLogged = true;
        ++sums.notLogged;
        sums.updatedNotLogged += report.ok() ? 1 : 0;
    }
    ++sums.byResult[report.result];
    // Kept for this session's last boards: without the room it grew in.
    report.words.squeeze();
    switch (report.result) {
    case PortReport::Result::leftAlone:
        ++sums.leftAlone;
        break;
    case PortReport::Result::updated:
        ++sums.updated;
        updatedAtMs.push_back(sinceStart.elapsed());
        while (updatedAtMs.front() <= updatedAtMs.back() - kRateWindowMs)
            updatedAtMs.pop_front();
        break;
    case PortReport::Result::stopped:
        ++sums.stopped;
        break;
    default:
        ++sums.failed;
        sums.lastFailure = report.line();
        break;
    }
    const bool leftAlone = report.result == PortReport::Result::leftAlone;
    if (!leftAlone && report.result != PortReport::Result::stopped &&
        book.takeFirstAttempt(report.port)) {
        ++sums.firstTried;
        sums.firstUpdated += report.ok() ? 1 : 0;
    }
    // The last packet's bytes: progress counts where each packet begins.
    sums.bytesSent += book.recorded(report);
    if (ok)
        logged.append(writer ? report.record
                             : QJsonDocument(report.toJson()).toJson(QJsonDocument::Compact));
    if (leftAlone)
        emit deviceLeftAlone(report);
    else
        emit deviceFinished(report);
    // What happened on the port meanwhile, in order, until another result.
    news.release(report.port);
    maybeEnd();
}

void Station::holdNewDevices(const QString &why)
{
    if (!faceHold.isEmpty() || life == Lifecycle::ended)
        return;
    faceHold = why;
    applyHold();
}

// Holding while a face holds or records wait for the log, for the face's
// reason first (it is for good); the runs are told when it begins and ends,
// the faces each time the reason changes.
void Station::applyHold()
{
    const QString why = faceHold.isEmpty() ? logHold : faceHold;
    const bool was = sums.holding;
    if (why == sums.holdReason)
        return;
    sums.holding = !why.isEmpty();
    sums.holdReason = why;
    if (sums.holding) {
        book.heldFor(why);
        if (!was) {
            for (const auto &entry : runs)
                entry.second.run->hold();
        }
        emit holding(why);
        return;
    }
    for (const auto &entry : runs)
        entry.second.run->resume();
    emit resumed(RunMessages::logCaughtUp());
    // The boards that came meanwhile, whose paths are still there.
    std::map<QString, PortIdentity> waiting;
    waiting.swap(heldBack);
    for (const auto &[path, identity] : waiting) {
        onAppeared(path, identity);
    }
}

// Told to end, the station does not wait on the disk for ever: the records
// the log has not taken are reported as not logged and handed on.
void Station::giveUpRecords()
{
    if (life == Lifecycle::ended || !writer || unwritten.empty())
        return;
    writer->abandon();
    const QString why =
        logError.isEmpty() ? QStringLiteral("the disk did not take them in time") : logError;
    std::deque<PortReport> left;
    left.swap(unwritten);
    QList<QByteArray> lines;
    for (PortReport &report : left) {
        report.record = writer->recordLine(report);
        lines << report.record;
    }
    emit recordsNotWritten(lines, why);
    for (const PortReport &report : left)
        onRecorded(report, false);
}

void Station::maybeEnd()
{
    if ((life != Lifecycle::running && life != Lifecycle::stopping) || interrupting ||
        unconfirmed > 0)
        return;
    if (life == Lifecycle::stopping) {
        end();
        return;
    }
    if (unfinishedCount() > 0)
        return;
    // Given ports: every port has its result. Watching goes on until stop().
    if (!isWatching())
        end();
}

void Station::stop()
{
    if (life == Lifecycle::stopping || life == Lifecycle::ended)
        return;
    life = Lifecycle::stopping;
    stopAsked = true;
    watcher.stop();
    interrupting = true;
    if (starter.isActive())
        stopUnopened();
    for (const auto &entry : runs)
        entry.second.run->interrupt();
    interrupting = false;
    maybeEnd();
    if (life != Lifecycle::ended)
        recordsWait.start();
}

void Station::end()
{
    endedMs = sinceStart.isValid() ? sinceStart.elapsed() : 0;
    life = Lifecycle::ended;
    watcher.stop();
    emit done();
}
