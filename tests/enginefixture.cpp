/*
 * Drives an Updater and listens to its signals: frameSent() fills the frame list, while the spies
 * collect what the waits and outcome lists read.
 */
#include "enginefixture.h"

EngineFixture::EngineFixture(bool autoReply) : LineFixture(autoReply)
{
    connect(&updater, &Updater::frameSent, this, [this](quint8 type, qint32 at, qint32 size) {
        if (recording)
            sentFrames.append(SentFrame{type, at, size, updater.currentState()});
    });
}

void EngineFixture::start(const QString &path)
{
    updater.start(portName(), path);
}

bool EngineFixture::downloadWhenReady(int ms)
{
    if (!waitUntil([this] { return state() == int(Updater::State::stateReady); }, ms))
        return false;
    updater.download();
    return true;
}

bool EngineFixture::endsWith(Updater::Outcome outcome, int ms)
{
    // Nothing here clears the spy, so after an earlier run the wait ends at once, and two outcomes
    // never equal a list of one.
    return waitUntil([this] { return !finished.isEmpty(); }, ms) &&
           outcomes() == QList<Updater::Outcome>{outcome};
}

Updater::Result EngineFixture::lastResult() const
{
    // Before the first finished() this is a default Result.
    return finished.isEmpty() ? Updater::Result()
                              : finished.constLast().at(0).value<Updater::Result>();
}

void EngineFixture::setRecording(bool on)
{
    // Frames already listed stay; only later ones are left out.
    recording = on;
    device.setRecording(on);
}

QList<Updater::Outcome> EngineFixture::outcomesOf(const QSignalSpy &spy)
{
    QList<Updater::Outcome> out;
    for (const QList<QVariant> &args : spy)
        out.append(args.at(0).value<Updater::Result>().outcome);
    return out;
}
