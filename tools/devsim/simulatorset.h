// The devices of one vorby-devsim run: each its own simulator on its own
// line, all paced through one PaceHub. The run is over when every device's
// run is; or, playing a production line (cycle()), when it is interrupted:
// each board is pulled out a while after its update and a new one, with a
// new serial number, is plugged in its place. With failOneIn(), some boards
// fail, each in a way of its own.
#ifndef SIMULATORSET_H
#define SIMULATORSET_H

#include "pacehub.h"
#include "simulator.h"

#include <QObject>
#include <QRandomGenerator>

#include <memory>
#include <vector>

class SimulatorSet : public QObject
{
    Q_OBJECT

public:
    explicit SimulatorSet(QObject *parent = nullptr);
    ~SimulatorSet() override;

    bool isValid() const { return hub.isValid(); }
    QString errorString() const { return hub.errorString(); }

    // A new device, owned by the set; open its line before the loop runs.
    // With Settings::linkDir, its serial number is the next one whose link
    // name is free there.
    Simulator *add(const Simulator::Settings &settings);

    // From now on each board is unplugged at a random moment within cycleMs
    // after the host has its result, updated or failed (or as soon as the
    // host closed its line), as an operator pulls it; cycleMs later a new
    // board takes its place. seed makes the moments the same each run.
    void cycle(int cycleMs, quint32 seed);
    // From now on a random board in n, added or plugged in, fails: it falls
    // silent mid-update, cancels it, or asks for an offset past the image's
    // end (its memory corrupt); seed makes the same boards fail the same way
    // each run.
    void failOneIn(int n, quint32 seed);

    // Ctrl-C: every device's run ends here.
    void interrupt();

signals:
    // Every device's run has ended; status 0 when each ended with the end reply.
    void finished(int status);

private:
    void onResultTaken(Simulator *sim);
    // settings with the faults of a board that fails, or as given.
    Simulator::Settings withFailure(Simulator::Settings settings);
    void onFinished(Simulator *sim, int status);
    void plug(const Simulator::Settings &settings);
    void end();

    PaceHub hub; // declared first: it outlives the simulators' pipes
    std::vector<std::unique_ptr<Simulator>> simulators;
    int cycleMs = -1; // -1: not cycling
    QRandomGenerator random;
    int failEvery = 0;        // 0: no board fails but by the faults given
    DeviceFaults givenFaults; // every board's before its failure is drawn
    QRandomGenerator failRandom;
    int nextSerial = 1;
    int running = 0;
    int worst = 0;
    bool stopping = false;
    bool ended = false;
};

#endif // SIMULATORSET_H
