#include "simulatorset.h"

#include <QDir>
#include <QFile>
#include <QTimer>

#include <algorithm>
#include <cstdio>

#include <sys/stat.h>

namespace {

constexpr int kSerialDigits = 6;
// A failing board's ways: silent after the find, version and start
// requests and up to kSilentWithin more frames; a cancel at its first
// request; a request for an offset no image reaches.
enum class Failure
{
    silence,
    cancel,
    corruption
};
constexpr int kFailures = 3;
constexpr int kFramesBeforeTransfer = 3;
constexpr int kSilentWithin = 8;
constexpr qint64 kPastAnyImage = 0x7FFFFF00;

// A link of that name is there already (another simulator's, in the same folder).
bool linkTaken(const QString &dir, const QString &serial)
{
    struct stat st = {};
    const QString link = QDir(dir).filePath(Simulator::linkName(serial));
    return ::lstat(QFile::encodeName(link).constData(), &st) == 0;
}

} // namespace

SimulatorSet::SimulatorSet(QObject *parent) : QObject(parent) {}

SimulatorSet::~SimulatorSet() = default;

Simulator *SimulatorSet::add(const Simulator::Settings &settings)
{
    givenFaults = settings.faults;
    Simulator::Settings board = withFailure(settings);
    if (!board.linkDir.isEmpty()) {
        do
            board.serial =
                QStringLiteral("VS%1").arg(nextSerial++, kSerialDigits, 10, QLatin1Char('0'));
        while (linkTaken(board.linkDir, board.serial));
    }
    simulators.push_back(std::make_unique<Simulator>(board, &hub));
    Simulator *sim = simulators.back().get();
    connect(sim, &Simulator::resultTaken, this, [this, sim] { onResultTaken(sim); });
    connect(sim, &Simulator::finished, this, [this, sim](int status) { onFinished(sim, status); });
    ++running;
    return sim;
}

void SimulatorSet::cycle(int ms, quint32 seed)
{
    cycleMs = ms;
    random.seed(seed);
}

void SimulatorSet::failOneIn(int n, quint32 seed)
{
    failEvery = n;
    failRandom.seed(seed);
}

Simulator::Settings SimulatorSet::withFailure(Simulator::Settings settings)
{
    if (failEvery <= 0 || failRandom.bounded(failEvery) != 0)
        return settings;
    DeviceFaults &f = settings.faults;
    switch (Failure(failRandom.bounded(kFailures))) {
    case Failure::silence:
        f.silenceAfter = kFramesBeforeTransfer + int(failRandom.bounded(kSilentWithin + 1));
        break;
    case Failure::cancel:
        f.cancelAt = 0;
        break;
    case Failure::corruption:
        f.skipTo = kPastAnyImage;
        break;
    }
    return settings;
}

void SimulatorSet::interrupt()
{
    stopping = true;
    for (const std::unique_ptr<Simulator> &sim : simulators)
        sim->interrupt();
    // Every board may be out between two, with none on the line to end.
    if (running == 0)
        end();
}

void SimulatorSet::onResultTaken(Simulator *sim)
{
    if (cycleMs < 0)
        return;
    QTimer::singleShot(int(random.bounded(cycleMs + 1)), sim, &Simulator::unplug);
}

void SimulatorSet::onFinished(Simulator *sim, int status)
{
    worst = std::max(worst, status);
    --running;
    if (cycleMs >= 0 && !stopping) {
        // The board goes once its own signal is over: its link and line with
        // it. The next one comes into its socket after the cycle time.
        const auto it = std::find_if(simulators.begin(), simulators.end(),
                                     [sim](const auto &one) { return one.get() == sim; });
        // The next board is a board of its own: the faults as given, its
        // failure (if any) drawn anew.
        Simulator::Settings settings = sim->boardSettings();
        settings.faults = givenFaults;
        it->release()->deleteLater();
        simulators.erase(it);
        QTimer::singleShot(cycleMs, this, [this, settings] { plug(settings); });
        return;
    }
    if (running == 0)
        end();
}

void SimulatorSet::plug(const Simulator::Settings &settings)
{
    if (stopping)
        return;
    Simulator *sim = add(settings);
    if (!sim->openPty()) {
        std::fprintf(stderr, "vorby-devsim: %s\n", qPrintable(sim->errorString()));
        worst = 1;
        interrupt();
        return;
    }
    if (!settings.quiet)
        std::fprintf(stderr, "vorby-devsim: %s plugged in\n", qPrintable(sim->devicePath()));
}

void SimulatorSet::end()
{
    if (ended)
        return;
    ended = true;
    emit finished(worst);
}
