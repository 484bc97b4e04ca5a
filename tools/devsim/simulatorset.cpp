#include "simulatorset.h"

#include <algorithm>

SimulatorSet::SimulatorSet(QObject *parent) : QObject(parent) {}

SimulatorSet::~SimulatorSet() = default;

Simulator *SimulatorSet::add(const Simulator::Settings &settings)
{
    simulators.push_back(std::make_unique<Simulator>(settings, &hub));
    Simulator *sim = simulators.back().get();
    connect(sim, &Simulator::finished, this, &SimulatorSet::onFinished);
    ++running;
    return sim;
}

void SimulatorSet::interrupt()
{
    for (const std::unique_ptr<Simulator> &sim : simulators)
        sim->interrupt();
}

void SimulatorSet::onFinished(int status)
{
    worst = std::max(worst, status);
    if (--running == 0)
        emit finished(worst);
}
