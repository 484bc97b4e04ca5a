// The update engine alone on a real pseudo-terminal, no widget: the state
// machine, streaming and integrity tests drive it and read its signals.
#ifndef ENGINEFIXTURE_H
#define ENGINEFIXTURE_H

#include "linefixture.h"
#include "updater.h"

#include <QList>
#include <QSignalSpy>

Q_DECLARE_METATYPE(Updater::Result)

// A frame the engine sent, with what frameSent() reported and the state it
// was sent in.
struct SentFrame
{
    quint8 type = 0;
    qint32 offset = 0;
    qint32 fileSize = 0;
    Updater::State state = Updater::State::stateFind;
};

class EngineFixture : public LineFixture
{
    Q_OBJECT

public:
    explicit EngineFixture(bool autoReply = true);

    // Starts a run on the device's port with the file at path.
    void start(const QString &path);
    // Waits until the device has been found, then asks for the transfer.
    bool downloadWhenReady(int ms = kEventWaitMs);
    // Waits until the run has ended (finished() came) and says whether it
    // ended with outcome, and only once.
    bool endsWith(Updater::Outcome outcome, int ms = kEventWaitMs);

    int state() const override { return int(updater.currentState()); }
    // The outcomes of the runs that ended, and of the warnings, in order.
    QList<Updater::Outcome> outcomes() const { return outcomesOf(finished); }
    QList<Updater::Outcome> warnings() const { return outcomesOf(stalled); }
    Updater::Result lastResult() const;

    const QList<SentFrame> &sent() const { return sentFrames; }
    // Long runs keep no record of each frame, here or in the device.
    void setRecording(bool on);

    Updater updater;
    QSignalSpy finished{&updater, &Updater::finished};
    QSignalSpy stalled{&updater, &Updater::stalled};
    QSignalSpy progressReset{&updater, &Updater::progressReset};
    QSignalSpy probing{&updater, &Updater::probing};
    QSignalSpy replies{&updater, &Updater::frameReceived};
    QSignalSpy versions{&updater, &Updater::versionReceived};
    QSignalSpy portClosed{&updater, &Updater::portClosed};

protected:
    void pressDownload() override { updater.download(); }

private:
    static QList<Updater::Outcome> outcomesOf(const QSignalSpy &spy);

    QList<SentFrame> sentFrames;
    bool recording = true;
};

#endif // ENGINEFIXTURE_H
