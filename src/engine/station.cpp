#include "station.h"

Station::Station(const Settings &s, QObject *parent) : QObject(parent), settings(s)
{
    connect(&watcher, &PortWatcher::appeared, this, &Station::onAppeared);
    connect(&watcher, &PortWatcher::disappeared, this, &Station::onDisappeared);
}

DeviceRun &Station::add(const QString &port)
{
    checkFile();
    auto run = std::make_unique<DeviceRun>(port, settings.image, settings.findTimeoutMs);
    DeviceRun &r = *run;
    connect(&r, &DeviceRun::found, this, &Station::deviceFound);
    connect(&r, &DeviceRun::noticed, this, &Station::notice);
    connect(&r, &DeviceRun::progressed, this, &Station::deviceProgress);
    connect(&r, &DeviceRun::finished, this, &Station::onFinished);
    runs[port] = std::move(run);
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
        add(port);
    for (const QString &port : std::as_const(settings.ports))
        runs.at(port)->start();
}

void Station::onAppeared(const QString &path)
{
    add(path).start();
}

void Station::onDisappeared(const QString &path)
{
    const auto it = runs.find(path);
    if (it == runs.end())
        return;
    // Unplugged mid-update: the run is lost. Unplugged after its result:
    // forgotten, so that the board is updated when it comes back.
    it->second->lose();
    runs.erase(it);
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
        if (!entry.second->isDone())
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
        entry.second->interrupt();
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
