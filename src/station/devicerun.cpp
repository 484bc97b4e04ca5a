#include "devicerun.h"

#include "messages.h"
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
    connect(&updater, &Updater::adapterNotice, this, &DeviceRun::noticed);
    connect(&updater, &Updater::answered, this, &DeviceRun::onAnswered);
    connect(&updater, &Updater::probing, this, [this] { ++probesSinceAnswer; });
    silence.setSingleShot(true);
    connect(&silence, &QTimer::timeout, this, &DeviceRun::onSilence);
}

void DeviceRun::start()
{
    begin();
}

void DeviceRun::begin()
{
    phase = Phase::running;
    done = false;
    version.clear();
    offset = 0;
    percent = -1;
    badOffsetAsked = false;
    clock.start();
    updater.start(portName, image);
}

void DeviceRun::interrupt()
{
    phase = Phase::over;
    silence.stop();
    updater.stop();
}

void DeviceRun::lose()
{
    lostPath = true;
    interrupt();
}

void DeviceRun::detach()
{
    updater.stop();
}

void DeviceRun::reattach()
{
    returning = updater.watch(portName);
}

// After a result in station mode: the port stays open and is probed.
void DeviceRun::stay(bool updated)
{
    lastOk = updated;
    failuresInRow = updated ? 0 : failuresInRow + 1;
    if (failuresInRow == kFailuresBeforeRemoval)
        emit noticed(RunMessages::line(portName, RunMessages::waitForRemoval(failuresInRow)));
    phase = Phase::settling;
    probesSinceAnswer = 0;
    returning = false;
    silence.start(quietMs());
    updater.watch(portName);
}

// The silence that ends a board: the settle time after an update or after
// too many failures in a row, a few probes after a failure.
int DeviceRun::quietMs() const
{
    return lastOk || failuresInRow >= kFailuresBeforeRemoval ? stayMs : kQuietMs;
}

void DeviceRun::onAnswered()
{
    if (phase == Phase::ready) {
        if (held)
            return;
        begin();
        emit restarted(portName);
        return;
    }
    if (phase != Phase::settling)
        return;
    // Back after kSilentProbes went unanswered (those sent since the last
    // answer, but the one answered now), within the settle time: the board
    // restarted, or another one was placed. It is left alone either way.
    if (lastOk && (returning || probesSinceAnswer > kSilentProbes))
        emit leftAlone(portName);
    returning = false;
    probesSinceAnswer = 0;
    silence.start(quietMs());
}

void DeviceRun::onSilence()
{
    if (phase != Phase::settling)
        return;
    // Probed all along: the probes that went out in that time must have gone
    // unanswered too (the last may still be out).
    const int probes = (quietMs() + kProbeIntervalMs - 1) / kProbeIntervalMs;
    if (updater.isPortOpen() && probesSinceAnswer <= probes) {
        silence.start(kProbeIntervalMs);
        return;
    }
    phase = Phase::ready;
    if (failuresInRow >= kFailuresBeforeRemoval)
        failuresInRow = 0;
    // The port may have closed under a board that re-enumerated: the next
    // board is looked for on it afresh.
    updater.watch(portName);
    emit readyForNext(portName);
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
    if (done)
        return;
    const double seconds = elapsedSeconds();
    const QString message = describe(result, seconds);
    const PortReport::Result kind = kindOf(result.outcome);
    // A port that will not open is reported once, not retried; a lost line
    // comes back as a new path.
    const bool staying = stayMs >= 0 && phase == Phase::running &&
                         kind != PortReport::Result::portError && kind != PortReport::Result::lost;
    if (staying)
        stay(kind == PortReport::Result::updated);
    else {
        phase = Phase::over;
        // The run is over: the port closes (the engine reports nothing more).
        updater.stop();
    }
    report(kind, message, seconds);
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
        return lostPath ? Result::lost : Result::stopped;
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
    RunMessages::Facts facts;
    facts.seconds = seconds;
    facts.fileSize = image->fileSize();
    facts.imageSize = updater.imageSize();
    facts.sha256Hex = updater.imageSha256().toHex();
    facts.findTimeoutMs = findTimeoutMs;
    facts.offset = offset;
    facts.badOffsetAsked = badOffsetAsked;
    facts.badOffset = badOffset;
    facts.pathLost = lostPath;
    return RunMessages::line(portName, RunMessages::outcome(result, facts));
}

void DeviceRun::report(PortReport::Result result, const QString &message, double seconds)
{
    done = true;
    PortReport r;
    r.port = portName;
    r.result = result;
    r.message = message;
    r.seconds = seconds;
    r.version = version;
    if (result == PortReport::Result::updated) {
        r.bytes = updater.imageSize();
        r.sha256 = updater.imageSha256().toHex();
        r.fileSha256 = image->fileSha256().toHex();
    }
    emit finished(r);
}
