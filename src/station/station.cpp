#include "station.h"

#include "portpath.h"

Station::Station(const Settings &s, QObject *parent) : QObject(parent), settings(s)
{
    connect(&watcher, &PortWatcher::appeared, this, &Station::onAppeared);
    connect(&watcher, &PortWatcher::disappeared, this, &Station::onDisappeared);
    connect(&watcher, &PortWatcher::unusable, this, &Station::onUnusable);
}

DeviceRun &Station::add(const QString &port, const PortIdentity &identity)
{
    checkFile();
    auto run = std::make_unique<DeviceRun>(port, settings.image, settings.findTimeoutMs);
    DeviceRun &r = *run;
    if (isWatching())
        r.stayFor(settings.settleMs);
    connect(&r, &DeviceRun::found, this, &Station::deviceFound);
    connect(&r, &DeviceRun::noticed, this, &Station::notice);
    connect(&r, &DeviceRun::progressed, this, &Station::deviceProgress);
    connect(&r, &DeviceRun::finished, this, &Station::onFinished);
    connect(&r, &DeviceRun::leftAlone, this, &Station::deviceLeftAlone);
    connect(&r, &DeviceRun::readyForNext, this, &Station::onReady);
    connect(&r, &DeviceRun::restarted, this, &Station::deviceAdded);
    runs[port] = Slot{std::move(run), identity, false};
    emit deviceAdded(port);
    return r;
}

void Station::start()
{
    if (isWatching()) {
        watcher.start(settings.watchPattern);
        return;
    }
    // Every run exists before the first starts: a port that fails at once
    // must not look like the last one.
    for (const QString &port : std::as_const(settings.ports))
        add(port, PortIdentity::of(port));
    for (const QString &port : std::as_const(settings.ports))
        runs.at(port).run->start();
}

int Station::unfinishedCount() const
{
    int count = 0;
    for (const auto &entry : runs)
        count += entry.second.run->isDone() ? 0 : 1;
    return count;
}

void Station::holdNewDevices()
{
    holding = true;
    for (const auto &entry : runs)
        entry.second.run->hold();
}

void Station::onAppeared(const QString &path, const PortIdentity &identity)
{
    if (ended || holding)
        return;
    const auto it = runs.find(path);
    if (it != runs.end()) {
        // Back within the settle time, the same device: a board that
        // re-enumerated as it restarted with its new firmware.
        if (it->second.pathGone && it->second.identity.sameAs(identity) &&
            it->second.run->isSettling()) {
            it->second.pathGone = false;
            it->second.run->reattach();
            return;
        }
        it->second.run->lose();
        runs.erase(it);
        emit deviceGone(path);
    }
    for (const auto &[other, slot] : runs) {
        if (!slot.pathGone && slot.identity.kind != PortIdentity::Kind::missing &&
            slot.identity.sameAs(identity)) {
            aliases[path] = other;
            emit notice(QStringLiteral("%1 leads to the device on %2: updated through %2 only")
                            .arg(printablePortName(path), printablePortName(other)));
            return;
        }
    }
    add(path, identity).start();
}

void Station::onDisappeared(const QString &path)
{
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
    emit deviceGone(path);
}

void Station::onUnusable(const QString &path)
{
    emit notice(QStringLiteral("skipping %1: its name is not valid UTF-8").arg(path));
}

void Station::onReady(const QString &port)
{
    const auto it = runs.find(port);
    if (it == runs.end())
        return;
    if (!it->second.pathGone) {
        emit deviceReady(port);
        return;
    }
    // Away for the whole settle time: the board was removed. The run is in
    // the middle of its own signal, so it goes once that is over.
    it->second.run.release()->deleteLater();
    runs.erase(it);
    emit deviceGone(port);
}

// A production line keeps the image it started with: a rebuilt file reaches
// no device of this batch, and the operator is told so once.
void Station::checkFile()
{
    if (fileMoved || !settings.image->movedOnDisk())
        return;
    fileMoved = true;
    emit notice(QStringLiteral("%1 has changed on disk; this batch keeps sending the image taken "
                               "at the start (sha256 %2)")
                    .arg(settings.image->fileName(),
                         QString::fromLatin1(settings.image->sha256().toHex())));
}

void Station::onFinished(const PortReport &report)
{
    checkFile();
    if (report.ok())
        ++updated;
    else
        ++failed;
    emit deviceFinished(report);
    if (isWatching())
        return;
    for (const auto &entry : runs) {
        if (!entry.second.run->isDone())
            return;
    }
    end();
}

void Station::stop()
{
    if (ended)
        return;
    watcher.stop();
    for (const auto &entry : runs)
        entry.second.run->interrupt();
    // Given ports: the last interruption has already ended the station.
    end();
}

void Station::end()
{
    if (ended)
        return;
    ended = true;
    watcher.stop();
    emit done();
}
