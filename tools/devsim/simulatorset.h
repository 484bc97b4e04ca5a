// The devices of one vorby-devsim run: each its own simulator on its own
// line, all paced through one PaceHub. The run is over when every device's
// run is.
#ifndef SIMULATORSET_H
#define SIMULATORSET_H

#include "pacehub.h"
#include "simulator.h"

#include <QObject>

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
    Simulator *add(const Simulator::Settings &settings);

    // Ctrl-C: every device's run ends here.
    void interrupt();

signals:
    // Every device's run has ended; status 0 when each ended with the end reply.
    void finished(int status);

private:
    void onFinished(int status);

    PaceHub hub; // declared first: it outlives the simulators' pipes
    std::vector<std::unique_ptr<Simulator>> simulators;
    int running = 0;
    int worst = 0;
};

#endif // SIMULATORSET_H
