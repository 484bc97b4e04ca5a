#include "updatesession.h"

UpdateSession::UpdateSession(const CliOptions &o, QObject *parent)
    : QObject(parent), options(o),
      reporter(o.json ? Reporter::Format::json : Reporter::Format::human, o.quiet)
{
    connect(&watcher, &PortWatcher::appeared, this, &UpdateSession::onAppeared);
    connect(&watcher, &PortWatcher::disappeared, this, &UpdateSession::onDisappeared);
}

PortRun &UpdateSession::add(const QString &port)
{
    auto run = std::make_unique<PortRun>(port, options.fileName, options.findTimeoutMs);
    PortRun &r = *run;
    connect(&r, &PortRun::found, &reporter, &Reporter::found);
    connect(&r, &PortRun::noticed, &reporter, &Reporter::notice);
    connect(&r, &PortRun::progressed, &reporter, &Reporter::progress);
    connect(&r, &PortRun::finished, this, &UpdateSession::onFinished);
    runs[port] = std::move(run);
    return r;
}

void UpdateSession::start()
{
    if (!options.watchPattern.isEmpty()) {
        watcher.start(options.watchPattern);
        return;
    }
    // Every run exists before the first starts: a port that fails at once
    // must not look like the last one.
    for (const QString &port : std::as_const(options.ports)) {
        add(port);
        reporter.begin(port);
    }
    for (const QString &port : std::as_const(options.ports))
        runs.at(port)->start();
}

void UpdateSession::onAppeared(const QString &path)
{
    PortRun &run = add(path);
    reporter.begin(path);
    run.start();
}

void UpdateSession::onDisappeared(const QString &path)
{
    const auto it = runs.find(path);
    if (it == runs.end())
        return;
    // Unplugged mid-update: the run is lost. Unplugged after its result:
    // forgotten, so that the board is updated when it comes back.
    it->second->lose();
    runs.erase(it);
}

void UpdateSession::onFinished(const PortReport &report)
{
    if (report.ok())
        ++updated;
    else
        ++failed;
    reporter.finish(report);
    if (!options.watchPattern.isEmpty())
        return;
    for (const auto &entry : runs) {
        if (!entry.second->isDone())
            return;
    }
    end();
}

void UpdateSession::interrupt()
{
    if (ended)
        return;
    watcher.stop();
    for (const auto &entry : runs)
        entry.second->interrupt();
    // In --port mode the last interruption has already ended the session.
    end();
}

void UpdateSession::end()
{
    if (ended)
        return;
    ended = true;
    watcher.stop();
    if (!options.watchPattern.isEmpty())
        reporter.tally(updated, failed);
    emit done(failed > 0 || reporter.summaryFailed() ? 1 : 0);
}
