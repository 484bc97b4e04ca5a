#include "devicerun.h"

#include "messages.h"
#include "portidentity.h"
#include "runmessages.h"

using namespace vorby;

namespace {

constexpr int kPercent = 100;
constexpr double kMsPerSecond = 1000.0;

} // namespace

DeviceRun::DeviceRun(const QString &port, std::shared_ptr<const ImageSnapshot> taken,
                     int findTimeout, QObject *parent)
    : QObject(parent), portName(port), image(std::move(taken)), findTimeoutMs(findTimeout)
{
    updater.setFindTimeout(findTimeoutMs);
    // No one to press "Download": the transfer begins once the device is ready.
    updater.setAutoDownload(true);
    connect(&updater, &Updater::versionReceived, this, &DeviceRun::onVersion);
    connect(&updater, &Updater::frameSent, this, &DeviceRun::onFrameSent);
    // A good request after a bad one: the run is back on track, and a later
    // silence is no longer the bad offset's doing.
    connect(&updater, &Updater::progressReset, this, [this] { badOffsetAsked = false; });
    connect(&updater, &Updater::stalled, this, &DeviceRun::onStalled);
    connect(&updater, &Updater::finished, this, &DeviceRun::onResult);
    connect(&updater, &Updater::adapterSlow, this, [this](const SlowAdapter &adapter) {
        emit noticed(RunMessages::slowAdapter(adapter));
    });
    connect(&updater, &Updater::answered, this, [this] { take(Event::answered); });
    connect(&updater, &Updater::probing, this, [this] { ++facts.probesSinceAnswer; });
    connect(&updater, &Updater::portClosed, this, [this] { take(Event::dropped); });
    silence.setSingleShot(true);
    connect(&silence, &QTimer::timeout, this, [this] { take(Event::silence); });
    retry.setSingleShot(true);
    connect(&retry, &QTimer::timeout, this, [this] { take(Event::retry); });
}

int DeviceRun::silenceMs(State state, int settleMs)
{
    return state == State::settlingAfterFailure ? kQuietMs : settleMs;
}

DeviceRun::Step DeviceRun::next(State state, Event event, const Facts &facts)
{
    Step step{state, Report::nothing, Engine::keep, Silence::keep, facts.failuresInRow};
    step.toldUnwatched = facts.toldUnwatched;
    const auto go = [&step](State to, Report report, Engine engine, Silence timer) {
        step.to = to;
        step.report = report;
        step.engine = engine;
        step.silence = timer;
        return step;
    };
    const bool between = state != State::running && state != State::stopping &&
                         state != State::losing && state != State::over;
    // Between runs, the port is only being watched: nothing to report.
    if (between && (event == Event::interrupt || event == Event::lose))
        return go(State::over, Report::nothing, Engine::close, Silence::stop);
    // Between runs (the path away aside) a board is only noticed on a port
    // that is open: one that is not is tried again every probe interval.
    if (between && state != State::detached) {
        switch (event) {
        // Said once, with the engine's reason: nobody wonders why no board is noticed.
        case Event::refused:
            step.retry = true;
            if (facts.toldUnwatched)
                return step;
            step.toldUnwatched = true;
            return go(state, Report::notWatched, Engine::keep, Silence::keep);
        // Most often a board that re-enumerates as it restarts, its path
        // about to go: only a port that then will not open is worth a word.
        case Event::dropped:
            step.retry = true;
            return step;
        case Event::retry:
            if (facts.portOpen)
                return step;
            return go(state, Report::nothing, Engine::watch, Silence::keep);
        case Event::watched:
            if (!facts.toldUnwatched)
                return step;
            step.toldUnwatched = false;
            return go(state, Report::watchedAgain, Engine::keep, Silence::keep);
        default:
            break;
        }
    }
    // Ran out: enough silence if the probes sent in that time went unanswered
    // too (the last may still be out), or if no probe can go out at all.
    const auto silent = [&] {
        const int probes = (silenceMs(state, facts.settleMs.value_or(0)) + kProbeIntervalMs - 1) /
                           kProbeIntervalMs;
        if (facts.portOpen && facts.probesSinceAnswer <= probes)
            return go(state, Report::nothing, Engine::keep, Silence::oneProbe);
        // Removed at last: the count starts again.
        if (state == State::waitingForRemoval)
            step.failuresInRow = 0;
        // The port may have closed under a board that re-enumerated: the
        // next board is looked for on it afresh. Held, no board will be
        // started: the port is not ready for one.
        return go(State::ready, facts.held ? Report::held : Report::readyForNext, Engine::watch,
                  Silence::stop);
    };

    switch (state) {
    case State::running:
        switch (event) {
        case Event::updated:
        case Event::failed:
            // One-shot: the port closes with the result.
            if (!facts.settleMs)
                return go(State::over, Report::result, Engine::close, Silence::stop);
            if (event == Event::updated) {
                step.failuresInRow = 0;
                return go(State::settlingAfterUpdate, Report::result, Engine::watch,
                          Silence::restart);
            }
            step.failuresInRow = facts.failuresInRow + 1;
            if (step.failuresInRow >= kFailuresBeforeRemoval)
                return go(State::waitingForRemoval, Report::resultWaitForRemoval, Engine::watch,
                          Silence::restart);
            return go(State::settlingAfterFailure, Report::result, Engine::watch, Silence::restart);
        // A port that will not open is reported once, not retried; a lost
        // line comes back as a new path.
        case Event::portGone:
            return go(State::over, Report::result, Engine::close, Silence::stop);
        // The engine's result (stopped) follows from closing the port.
        case Event::interrupt:
            return go(State::stopping, Report::nothing, Engine::close, Silence::stop);
        case Event::lose:
            return go(State::losing, Report::nothing, Engine::close, Silence::stop);
        default:
            return step;
        }
    case State::stopping:
    case State::losing:
        // The engine is closing the port: its result is the run's last.
        if (event == Event::updated || event == Event::failed || event == Event::portGone)
            return go(State::over, Report::result, Engine::keep, Silence::stop);
        return step;
    case State::settlingAfterUpdate:
        // Back after kSilentProbes went unanswered (those sent since the last
        // answer, but the one answered now), within the settle time: the
        // board restarted, or another one was placed. It is left alone either way.
        if (event == Event::answered)
            return go(state,
                      facts.probesSinceAnswer > kSilentProbes ? Report::leftAlone : Report::nothing,
                      Engine::keep, Silence::restart);
        if (event == Event::silence)
            return silent();
        if (event == Event::detach)
            return go(State::detached, Report::nothing, Engine::close, Silence::keep);
        return step;
    case State::detached:
        // The settle time runs on while the path is away.
        if (event == Event::silence)
            return silent();
        if (event == Event::reattach)
            return go(State::returned, Report::nothing, Engine::watch, Silence::keep);
        return step;
    case State::returned:
        if (event == Event::answered)
            return go(State::settlingAfterUpdate, Report::leftAlone, Engine::keep,
                      Silence::restart);
        if (event == Event::silence)
            return silent();
        if (event == Event::detach)
            return go(State::detached, Report::nothing, Engine::close, Silence::keep);
        return step;
    case State::settlingAfterFailure:
    case State::waitingForRemoval:
        // A board still answering is not retried: its silence counts afresh.
        if (event == Event::answered)
            return go(state, Report::nothing, Engine::keep, Silence::restart);
        if (event == Event::silence)
            return silent();
        return step;
    case State::ready:
        if (event == Event::answered && !facts.held)
            return go(State::running, Report::restarted, Engine::start, Silence::keep);
        if (event == Event::hold)
            return go(state, Report::held, Engine::keep, Silence::keep);
        if (event == Event::resume)
            return go(state, Report::readyForNext, Engine::keep, Silence::keep);
        return step;
    case State::over:
        return step;
    }
    return step;
}

void DeviceRun::start()
{
    begin();
}

void DeviceRun::begin()
{
    version.clear();
    offset = 0;
    percent = -1;
    badOffsetAsked = false;
    clock.start();
    updater.start(portName, image);
}

void DeviceRun::hold()
{
    facts.held = true;
    take(Event::hold);
}

void DeviceRun::resume()
{
    facts.held = false;
    take(Event::resume);
}

void DeviceRun::interrupt()
{
    take(Event::interrupt);
}

void DeviceRun::lose()
{
    take(Event::lose);
}

void DeviceRun::detach()
{
    take(Event::detach);
}

void DeviceRun::reattach()
{
    take(Event::reattach);
}

// Carries out the step: the state first, so that what the engine reports
// while it is told what to do (a result as it closes) is taken from there.
// Whether watch() opened the port is the next event, once the step is told.
void DeviceRun::take(Event event, const PortReport &result)
{
    facts.portOpen = updater.isPortOpen();
    const Step step = next(state, event, facts);
    state = step.to;
    facts.failuresInRow = step.failuresInRow;
    facts.toldUnwatched = step.toldUnwatched;
    if (step.retry)
        retry.start(kProbeIntervalMs);
    switch (step.silence) {
    case Silence::keep:
        break;
    case Silence::restart:
        facts.probesSinceAnswer = 0;
        silence.start(silenceMs(state, facts.settleMs.value_or(0)));
        break;
    case Silence::oneProbe:
        silence.start(kProbeIntervalMs);
        break;
    case Silence::stop:
        silence.stop();
        break;
    }
    std::optional<Event> watchResult;
    switch (step.engine) {
    case Engine::keep:
        break;
    case Engine::start:
        begin();
        break;
    case Engine::watch:
        watchResult = updater.watch(portName) ? Event::watched : Event::refused;
        break;
    case Engine::close:
        updater.stop();
        break;
    }
    switch (step.report) {
    case Report::nothing:
        break;
    case Report::resultWaitForRemoval:
        emit noticed(RunMessages::line(portName, RunMessages::waitForRemoval(step.failuresInRow)));
        emit finished(result);
        break;
    case Report::result:
        emit finished(result);
        break;
    case Report::leftAlone:
        emit leftAlone(portName);
        break;
    case Report::readyForNext:
        emit readyForNext(portName);
        break;
    case Report::restarted:
        emit restarted(portName);
        break;
    case Report::held:
        emit held(portName);
        break;
    case Report::notWatched:
        // A path that has gone is a board or an adapter unplugged, the most
        // ordinary thing on a line: said in those words, not as an error.
        emit noticed(RunMessages::line(
            portName, PortIdentity::isThere(portName)
                          ? RunMessages::notWatched(RunMessages::lineFault(updater.lineFault()))
                          : RunMessages::unplugged(QString())));
        break;
    case Report::watchedAgain:
        emit noticed(RunMessages::line(portName, RunMessages::watchedAgain()));
        break;
    }
    if (watchResult)
        take(*watchResult);
}

void DeviceRun::onVersion(const QByteArray &bytes)
{
    version = bytes.toHex();
    emit found(portName, version);
}

void DeviceRun::onFrameSent(quint8 type, qint32 at, qint32 fileSize)
{
    if (type != typeByte(MessageType::dataPacket) || fileSize <= 0)
        return;
    offset = at;
    const int now = int(qint64(at) * kPercent / fileSize);
    if (now == percent)
        return;
    percent = now;
    emit progressed(portName, percent, at, fileSize);
}

void DeviceRun::onStalled(const Updater::Result &result)
{
    if (result.outcome == Updater::Outcome::badOffset) {
        // Only a notice: the run goes on, and a silence after it is told with it.
        badOffsetAsked = true;
        badOffset = result.offset;
        return;
    }
    // No one to wait for a late answer: a silence ends the run.
    updater.giveUp();
}

void DeviceRun::onResult(const Updater::Result &result)
{
    const double seconds = elapsedSeconds();
    const PortReport::Result kind = kindOf(result.outcome);
    const PortReport report = reportOf(result, seconds);
    const bool portGone = kind == PortReport::Result::portError || kind == PortReport::Result::lost;
    take(kind == PortReport::Result::updated ? Event::updated
         : portGone                          ? Event::portGone
                                             : Event::failed,
         report);
}

PortReport::Result DeviceRun::kindOf(Updater::Outcome outcome) const
{
    using Outcome = Updater::Outcome;
    using Result = PortReport::Result;
    switch (outcome) {
    case Outcome::updated:
        return Result::updated;
    case Outcome::noDevice:
        return Result::noDevice;
    case Outcome::versionTimeOut:
    case Outcome::timeOut:
        return Result::timeOut;
    case Outcome::cancelled:
        return Result::cancelled;
    case Outcome::incomplete:
        return Result::incomplete;
    case Outcome::lineLost:
        return Result::lost;
    case Outcome::portError:
        return Result::portError;
    case Outcome::fileVacant:
    case Outcome::fileNotRegular:
    case Outcome::fileUnopenable:
    case Outcome::fileTooLarge:
    case Outcome::fileUnreadable:
    case Outcome::fileChanged:
        return Result::fileError;
    case Outcome::stopped:
        return state == State::losing ? Result::lost : Result::stopped;
    case Outcome::badOffset: // a warning, never a result: onStalled keeps it aside
        break;
    }
    return Result::timeOut;
}

double DeviceRun::elapsedSeconds() const
{
    return double(clock.elapsed()) / kMsPerSecond;
}

QString DeviceRun::describe(const Updater::Result &result, double seconds) const
{
    RunMessages::Facts known;
    known.seconds = seconds;
    known.fileSize = image->fileSize();
    known.imageSize = updater.imageSize();
    known.sha256Hex = updater.imageSha256().toHex();
    known.findTimeoutMs = findTimeoutMs;
    known.offset = offset;
    known.badOffsetAsked = badOffsetAsked;
    known.badOffset = badOffset;
    known.pathLost = state == State::losing;
    return RunMessages::outcome(result, known);
}

PortReport DeviceRun::reportOf(const Updater::Result &run, double seconds) const
{
    PortReport r;
    r.port = portName;
    r.result = kindOf(run.outcome);
    r.words = describe(run, seconds);
    r.run = run;
    r.seconds = seconds;
    r.version = version;
    if (r.result == PortReport::Result::updated) {
        r.bytes = updater.imageSize();
        r.sha256 = updater.imageSha256().toHex();
        r.fileSha256 = image->fileSha256().toHex();
    }
    return r;
}
