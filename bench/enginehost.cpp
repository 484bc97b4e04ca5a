/*
 * Runs one update through Updater and reports its cost on stdout, or why it failed on stderr.
 * onVersion() takes the CPU reading that onFinished() subtracts from its own, and onFinished()
 * then ends the event loop.
 */
#include "enginehost.h"

#include "hostclock.h"
#include "runmessages.h"

#include <QCoreApplication>
#include <QMetaEnum>

#include <cstdio>

EngineHost::EngineHost(const QString &portPath, const QString &imagePath)
    : portPath(portPath), imagePath(imagePath)
{
    updater.setAutoDownload(true);
    connect(&updater, &Updater::versionReceived, this, &EngineHost::onVersion);
    connect(&updater, &Updater::finished, this, &EngineHost::onFinished);
}

void EngineHost::start()
{
    updater.start(portPath, imagePath);
}

// The transfer begins right after the version is in, as the dialog's does at
// "Download": the count starts where the dialog host's does.
void EngineHost::onVersion()
{
    cpuStartNs = processCpuNs();
}

void EngineHost::onFinished(const Updater::Result &result)
{
    // Read before anything else, so that building and printing the report is not counted.
    const qint64 cpuNs = processCpuNs() - cpuStartNs;
    if (result.outcome != Updater::Outcome::updated) {
        RunMessages::Facts known;
        std::fprintf(stderr, "engine host: the run ended with %s: %s\n",
                     QMetaEnum::fromType<Updater::Outcome>().valueToKey(int(result.outcome)),
                     qPrintable(RunMessages::outcome(result, known)));
        failed = true;
    } else {
        std::printf("cpu_ns %lld peak_rss_kb %lld\n", static_cast<long long>(cpuNs),
                    static_cast<long long>(peakRssKb()));
        std::fflush(stdout);
    }
    updater.stop();
    // Queued, because quit() does nothing before exec() runs: a run that ends inside start() still
    // stops the application.
    QMetaObject::invokeMethod(qApp, &QCoreApplication::quit, Qt::QueuedConnection);
}
