// The station core with no face: what it promises every face. Simulated
// devices on real pseudo-terminals, the firmware and the results log real
// files in a temporary folder; a record that cannot be written is made so
// through the log's write seam, as a full disk would. Judged by the core's
// signals, totals, boards and records, the log and what each device received.
#include "devicerun.h"
#include "devicesim.h"
#include "eventwait.h"
#include "firmwareimage.h"
#include "lineview.h"
#include "messages.h"
#include "otherprogram.h"
#include "portscanner.h"
#include "portwatcher.h"
#include "recordwriter.h"
#include "resultslog.h"
#include "runmessages.h"
#include "snapshotloader.h"
#include "station.h"
#include "stationfixture.h"

#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QJsonDocument>
#include <QJsonObject>
#include <QMetaEnum>
#include <QScopeGuard>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTest>
#include <QThread>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <limits>
#include <memory>
#include <set>
#include <thread>

#include <unistd.h>

using namespace vorby;

namespace {

constexpr int kImageSize = 9999;      // not whole packets: the image is padded
constexpr int kWatchPolls = 5;        // looks at a board that must not be started
constexpr int kSeamPollMs = 1;        // the blocked writer looks for its release this often
constexpr int kReenumerationMs = 300; // a native-USB board's name is away while it restarts
constexpr int kLockSettleMs = 5000;   // outlasts another program taking a port's lock

// A write that fails as on a full disk.
ssize_t diskFull(int, const void *, size_t)
{
    errno = ENOSPC;
    return -1;
}

// A write that fails as on a full disk while diskFullNow is set; every
// attempt counted.
std::atomic<bool> diskFullNow = false;
std::atomic<int> writeAttempts = 0;
ssize_t fullWhileSet(int fd, const void *bytes, size_t count)
{
    ++writeAttempts;
    if (diskFullNow)
        return diskFull(fd, bytes, count);
    return ::write(fd, bytes, count);
}

// A write that waits until the test lets one more through, as a slow card
// takes its records one by one.
std::atomic<int> writesLetThrough = 0;
ssize_t oneByOneWrite(int fd, const void *bytes, size_t count)
{
    while (writesLetThrough.load() == 0)
        std::this_thread::sleep_for(std::chrono::milliseconds(kSeamPollMs));
    --writesLetThrough;
    return ::write(fd, bytes, count);
}

// A write that waits until the test lets it go on, as on a slow card.
std::atomic<bool> writeEntered = false;
std::atomic<bool> writeReleased = false;
ssize_t slowWrite(int fd, const void *bytes, size_t count)
{
    writeEntered = true;
    while (!writeReleased)
        std::this_thread::sleep_for(std::chrono::milliseconds(kSeamPollMs));
    return ::write(fd, bytes, count);
}

// The same, from the second write on: the first goes through at once.
std::atomic<int> writesSeen = 0;
ssize_t slowAfterFirst(int fd, const void *bytes, size_t count)
{
    return ++writesSeen == 1 ? ::write(fd, bytes, count) : slowWrite(fd, bytes, count);
}

// Lets a held writer go on, on every way out of a test, a failed check
// included: the station waits for its writer when it goes, and a writer held
// for good would keep the test program from ever ending. Made after the
// station, so that it goes before it.
struct WriteRelease
{
    WriteRelease() = default;
    WriteRelease(const WriteRelease &) = delete;
    WriteRelease &operator=(const WriteRelease &) = delete;
    ~WriteRelease() { writeReleased = true; }
};

// The bench with the firmware's image taken, as a face takes it, the
// devices on it and the station over them: the set-up the station's tests
// share. The station goes first, then the devices.
struct Bench : StationBench
{
    std::shared_ptr<const ImageSnapshot> image;
    std::vector<std::unique_ptr<DeviceSim>> devices;
    std::unique_ptr<Station> station;
    QString problem; // why create() made no station

    bool make(int size = kImageSize)
    {
        if (!StationBench::make(size))
            return false;
        SnapshotLoader loader;
        QObject::connect(&loader, &SnapshotLoader::ready, &loader,
                         [this](std::shared_ptr<const ImageSnapshot> taken) { image = taken; });
        return loader.load(file) == FirmwareFile::Problem::none &&
               waitUntil([this] { return image != nullptr; });
    }
    Station::Settings watching() const
    {
        Station::Settings settings;
        settings.image = image;
        settings.watchPattern = pattern();
        return settings;
    }
    Station::Settings given(const QStringList &ports) const
    {
        Station::Settings settings = watching();
        settings.ports = ports;
        settings.watchPattern.clear();
        return settings;
    }
    // A device on a fresh pseudo-terminal, the bench's to the end; null
    // when none could be opened.
    DeviceSim *open(const DeviceFaults &faults = DeviceFaults())
    {
        devices.push_back(openDevice(faults));
        return devices.back().get();
    }
    // The station for settings, its results log settings.logPath's; null
    // with problem saying why when it cannot be made.
    Station *create(const Station::Settings &settings)
    {
        station = Station::create(settings, &problem);
        return station.get();
    }
    // The same with the results log at log, written through call (no log
    // when it cannot be opened).
    Station *create(const Station::Settings &settings, ResultsLog::WriteCall call)
    {
        auto opened = std::make_unique<ResultsLog>();
        if (opened->open(log, file))
            opened->setWriteCall(call);
        else
            opened.reset();
        station = Station::create(settings, std::move(opened), &problem);
        return station.get();
    }
};

QList<QJsonObject> recordsOf(const QString &log, const QString &result)
{
    QList<QJsonObject> found;
    for (const QJsonObject &record : logRecords(log)) {
        if (record.value(QStringLiteral("result")).toString() == result)
            found << record;
    }
    return found;
}

using State = DeviceRun::State;
using Event = DeviceRun::Event;
using Report = DeviceRun::Report;
using Engine = DeviceRun::Engine;
using Silence = DeviceRun::Silence;
using Step = DeviceRun::Step;

constexpr int kSettleMs = 2000; // the settle time of the table's ports
constexpr int kSettleProbes = kSettleMs / kProbeIntervalMs;
constexpr int kQuietProbes = DeviceRun::kQuietMs / kProbeIntervalMs;

// A port in station mode, probed; probes: unanswered since the last answer.
DeviceRun::Facts staying(int probes = 0, int failures = 0)
{
    DeviceRun::Facts facts;
    facts.settleMs = kSettleMs;
    facts.probesSinceAnswer = probes;
    facts.failuresInRow = failures;
    return facts;
}

DeviceRun::Facts oneShot()
{
    return DeviceRun::Facts();
}

DeviceRun::Facts held()
{
    DeviceRun::Facts facts = staying();
    facts.held = true;
    return facts;
}

// The port closed under the run (a path away, a line lost).
DeviceRun::Facts closed()
{
    DeviceRun::Facts facts = staying();
    facts.portOpen = false;
    return facts;
}

// The run said its port is not watched, and it is still closed.
DeviceRun::Facts unwatched()
{
    DeviceRun::Facts facts = closed();
    facts.toldUnwatched = true;
    return facts;
}

template <typename E> const char *nameOf(E value)
{
    return QMetaEnum::fromType<E>().valueToKey(int(value));
}

} // namespace

Q_DECLARE_METATYPE(DeviceRun::Facts)
Q_DECLARE_METATYPE(DeviceRun::Step)
Q_DECLARE_METATYPE(Station::Board)
Q_DECLARE_METATYPE(Station::BoardState)
Q_DECLARE_METATYPE(LineView::State)

class TestStationCore : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void transitions_data();
    void transitions();
    void stepsTaken_data();
    void stepsTaken();
    void refused_data();
    void refused();
    void recordedOffTheLoop();
    void newsWaitsForRecord();
    void recordsWaitingHold_data();
    void recordsWaitingHold();
    void stopWithStuckWriter();
    void holdLastsForEveryRecord();
    void refusalSaidOnce();
    void abandonedAfterConfirming();
    void totalsAndHistory();
    void bytesSentOnce_data();
    void bytesSentOnce();
    void boardsPerHour_data();
    void boardsPerHour();
    void firstPassYield_data();
    void firstPassYield();
    void lineStates_data();
    void lineStates();
    void lineWords_data();
    void lineWords();
    void lineBounded();
    void unplugSaidPlainly();
    void failedStaysFailed();
    void recordsBounded();
    void stoppedWhileStarting_data();
    void stoppedWhileStarting();
    void reenumeratedUnderItsName_data();
    void reenumeratedUnderItsName();
    void swappedWithinSettleTime_data();
    void swappedWithinSettleTime();
    void failuresInRowWaitForRemoval();
    void scannerStartedTwice();
    void seenAtStop();
    void oneDeviceOneRun_data();
    void oneDeviceOneRun();
    void goneAndBackTwiceBeforeAnswering();
    void underWayNeverEvicted();
};

void TestStationCore::initTestCase()
{
    qRegisterMetaType<PortReport>();
}

// Every rule of a port's run: a state, an event and the counts the rules
// look at, to the next state and what the run reports, does to the port and
// to the silence timer, and the failures in a row it counts from then on.
// The pairs not named are ignored: no state, report or count changes.
void TestStationCore::transitions_data()
{
    QTest::addColumn<State>("from");
    QTest::addColumn<Event>("event");
    QTest::addColumn<DeviceRun::Facts>("facts");
    QTest::addColumn<Step>("step");

    std::set<std::pair<State, Event>> named;
    const auto row = [&named](const char *name, State from, Event event,
                              const DeviceRun::Facts &facts, const Step &step) {
        named.insert({from, event});
        QTest::newRow(name) << from << event << facts << step;
    };
    const Report result = Report::result;

    row("running, updated, one-shot: the port closes", State::running, Event::updated, oneShot(),
        {State::over, result, Engine::close, Silence::stop, 0});
    row("running, failed, one-shot: the port closes", State::running, Event::failed, oneShot(),
        {State::over, result, Engine::close, Silence::stop, 0});
    row("running, updated: settles, the failures forgotten", State::running, Event::updated,
        staying(0, 2), {State::settlingAfterUpdate, result, Engine::watch, Silence::restart, 0});
    row("running, failed: a short quiet", State::running, Event::failed, staying(),
        {State::settlingAfterFailure, result, Engine::watch, Silence::restart, 1});
    row("running, failed the second time in a row", State::running, Event::failed, staying(0, 1),
        {State::settlingAfterFailure, result, Engine::watch, Silence::restart, 2});
    row("running, failed the third time in a row: wait for removal", State::running, Event::failed,
        staying(0, DeviceRun::kFailuresBeforeRemoval - 1),
        {State::waitingForRemoval, Report::resultWaitForRemoval, Engine::watch, Silence::restart,
         DeviceRun::kFailuresBeforeRemoval});
    row("running, port gone: no port to stay on", State::running, Event::portGone, staying(),
        {State::over, result, Engine::close, Silence::stop, 0});
    row("running, interrupt: the result is the engine's", State::running, Event::interrupt,
        staying(), {State::stopping, Report::nothing, Engine::close, Silence::stop, 0});
    row("running, lose: the result is the engine's", State::running, Event::lose, staying(),
        {State::losing, Report::nothing, Engine::close, Silence::stop, 0});

    for (const State from : {State::stopping, State::losing}) {
        for (const Event event : {Event::updated, Event::failed, Event::portGone}) {
            named.insert({from, event});
            QTest::addRow("%s, %s: the last result", nameOf(from), nameOf(event))
                << from << event << staying(0, 1)
                << Step{State::over, result, Engine::keep, Silence::stop, 1};
        }
    }

    row("settlingAfterUpdate, answered after a late probe: nothing", State::settlingAfterUpdate,
        Event::answered, staying(DeviceRun::kSilentProbes),
        {State::settlingAfterUpdate, Report::nothing, Engine::keep, Silence::restart, 0});
    row("settlingAfterUpdate, answered after silent probes: left alone", State::settlingAfterUpdate,
        Event::answered, staying(DeviceRun::kSilentProbes + 1),
        {State::settlingAfterUpdate, Report::leftAlone, Engine::keep, Silence::restart, 0});
    row("settlingAfterUpdate, silence with answers late: one probe more",
        State::settlingAfterUpdate, Event::silence, staying(kSettleProbes),
        {State::settlingAfterUpdate, Report::nothing, Engine::keep, Silence::oneProbe, 0});
    row("settlingAfterUpdate, silence, every probe unanswered: ready", State::settlingAfterUpdate,
        Event::silence, staying(kSettleProbes + 1),
        {State::ready, Report::readyForNext, Engine::watch, Silence::stop, 0});
    row("settlingAfterUpdate, silence, held: ready, but held", State::settlingAfterUpdate,
        Event::silence,
        [] {
            DeviceRun::Facts facts = held();
            facts.probesSinceAnswer = kSettleProbes + 1;
            return facts;
        }(),
        {State::ready, Report::held, Engine::watch, Silence::stop, 0});
    row("settlingAfterUpdate, silence, the port closed: ready", State::settlingAfterUpdate,
        Event::silence, closed(),
        {State::ready, Report::readyForNext, Engine::watch, Silence::stop, 0});
    row("settlingAfterUpdate, detach: the settle time runs on", State::settlingAfterUpdate,
        Event::detach, staying(),
        {State::detached, Report::nothing, Engine::close, Silence::keep, 0});

    row("detached, silence: removed, ready", State::detached, Event::silence, closed(),
        {State::ready, Report::readyForNext, Engine::watch, Silence::stop, 0});
    row("detached, reattach: watched again", State::detached, Event::reattach, closed(),
        {State::returned, Report::nothing, Engine::watch, Silence::keep, 0});

    row("returned, answered: the board back, left alone", State::returned, Event::answered,
        staying(),
        {State::settlingAfterUpdate, Report::leftAlone, Engine::keep, Silence::restart, 0});
    row("returned, silence with answers late: one probe more", State::returned, Event::silence,
        staying(1), {State::returned, Report::nothing, Engine::keep, Silence::oneProbe, 0});
    row("returned, silence, every probe unanswered: ready", State::returned, Event::silence,
        staying(kSettleProbes + 1),
        {State::ready, Report::readyForNext, Engine::watch, Silence::stop, 0});
    row("returned, detach: away again", State::returned, Event::detach, staying(),
        {State::detached, Report::nothing, Engine::close, Silence::keep, 0});

    row("settlingAfterFailure, answered: the quiet counts afresh", State::settlingAfterFailure,
        Event::answered, staying(kQuietProbes + 1, 1),
        {State::settlingAfterFailure, Report::nothing, Engine::keep, Silence::restart, 1});
    row("settlingAfterFailure, silence with answers late: one probe more",
        State::settlingAfterFailure, Event::silence, staying(kQuietProbes, 1),
        {State::settlingAfterFailure, Report::nothing, Engine::keep, Silence::oneProbe, 1});
    row("settlingAfterFailure, a short quiet: ready, the failures kept",
        State::settlingAfterFailure, Event::silence, staying(kQuietProbes + 1, 2),
        {State::ready, Report::readyForNext, Engine::watch, Silence::stop, 2});

    const int removal = DeviceRun::kFailuresBeforeRemoval;
    row("waitingForRemoval, answered: still there", State::waitingForRemoval, Event::answered,
        staying(kSettleProbes, removal),
        {State::waitingForRemoval, Report::nothing, Engine::keep, Silence::restart, removal});
    row("waitingForRemoval, a short quiet is not a removal", State::waitingForRemoval,
        Event::silence, staying(kQuietProbes + 1, removal),
        {State::waitingForRemoval, Report::nothing, Engine::keep, Silence::oneProbe, removal});
    row("waitingForRemoval, silent the settle time: removed, ready, the count afresh",
        State::waitingForRemoval, Event::silence, staying(kSettleProbes + 1, removal),
        {State::ready, Report::readyForNext, Engine::watch, Silence::stop, 0});

    row("ready, answered: the next board", State::ready, Event::answered, staying(0, 2),
        {State::running, Report::restarted, Engine::start, Silence::keep, 2});
    row("ready, answered, held: not started", State::ready, Event::answered, held(),
        {State::ready, Report::nothing, Engine::keep, Silence::keep, 0});
    row("ready, hold: held, no longer ready", State::ready, Event::hold, held(),
        {State::ready, Report::held, Engine::keep, Silence::keep, 0});
    row("ready, resume: ready for the next again", State::ready, Event::resume, staying(),
        {State::ready, Report::readyForNext, Engine::keep, Silence::keep, 0});
    row("detached, retry: the path is away, not tried", State::detached, Event::retry, closed(),
        {State::detached, Report::nothing, Engine::keep, Silence::keep, 0});

    // Between runs, but while the path is away, the port is watched: tried
    // again until it opens, and the reason said once.
    for (const State from : {State::settlingAfterUpdate, State::returned,
                             State::settlingAfterFailure, State::waitingForRemoval, State::ready}) {
        const auto watchRow = [&](const char *what, Event event, const DeviceRun::Facts &facts,
                                  Report report, Engine engine, bool retry, bool told) {
            named.insert({from, event});
            Step step{from, report, engine, Silence::keep, 0};
            step.retry = retry;
            step.toldUnwatched = told;
            QTest::addRow("%s, %s: %s", nameOf(from), nameOf(event), what)
                << from << event << facts << step;
        };
        watchRow("said, tried again", Event::refused, closed(), Report::notWatched, Engine::keep,
                 true, true);
        watchRow("said already, tried again", Event::refused, unwatched(), Report::nothing,
                 Engine::keep, true, true);
        watchRow("tried again before a word", Event::dropped, closed(), Report::nothing,
                 Engine::keep, true, false);
        watchRow("the port closed: watch", Event::retry, unwatched(), Report::nothing,
                 Engine::watch, false, true);
        watchRow("the port open: nothing", Event::retry, staying(), Report::nothing, Engine::keep,
                 false, false);
        watchRow("said not watched: watched again", Event::watched, unwatched(),
                 Report::watchedAgain, Engine::keep, false, false);
        watchRow("nothing said: nothing", Event::watched, staying(), Report::nothing, Engine::keep,
                 false, false);
    }

    // Between runs only the port is left to close.
    for (const State from : {State::settlingAfterUpdate, State::detached, State::returned,
                             State::settlingAfterFailure, State::waitingForRemoval, State::ready}) {
        for (const Event event : {Event::interrupt, Event::lose}) {
            named.insert({from, event});
            QTest::addRow("%s, %s: over, no result", nameOf(from), nameOf(event))
                << from << event << staying(0, 1)
                << Step{State::over, Report::nothing, Engine::close, Silence::stop, 1};
        }
    }

    const QMetaEnum states = QMetaEnum::fromType<State>();
    const QMetaEnum events = QMetaEnum::fromType<Event>();
    for (int s = 0; s < states.keyCount(); ++s) {
        for (int e = 0; e < events.keyCount(); ++e) {
            const auto from = State(states.value(s));
            const auto event = Event(events.value(e));
            if (named.count({from, event}) > 0)
                continue;
            QTest::addRow("%s, %s: ignored", states.key(s), events.key(e))
                << from << event << staying(kSettleProbes + 1, 1)
                << Step{from, Report::nothing, Engine::keep, Silence::keep, 1};
        }
    }
}

void TestStationCore::transitions()
{
    QFETCH(State, from);
    QFETCH(Event, event);
    QFETCH(DeviceRun::Facts, facts);
    QFETCH(Step, step);
    const Step taken = DeviceRun::next(from, event, facts);
    QCOMPARE(taken.to, step.to);
    QCOMPARE(taken.report, step.report);
    QCOMPARE(taken.engine, step.engine);
    QCOMPARE(taken.silence, step.silence);
    QCOMPARE(taken.failuresInRow, step.failuresInRow);
    QCOMPARE(taken.retry, step.retry);
    QCOMPARE(taken.toldUnwatched, step.toldUnwatched);
}

// A few of those steps on a simulated device on a pseudo-terminal: the run
// carries them out, and says so with its signals. Each action waits for the
// signals it brings (or, answered with nothing expected, for a few probes).
void TestStationCore::stepsTaken_data()
{
    QTest::addColumn<int>("settleMs");  // -1: one-shot
    QTest::addColumn<bool>("refusing"); // the device cancels every transfer
    QTest::addColumn<QStringList>("actions");
    QTest::addColumn<QList<QStringList>>("reports"); // the signals after each action
    QTest::addColumn<State>("to");

    const int settleLong = int(kLongRunMs);
    const int settleShort = Station::kMinSettleMs;
    using Reports = QList<QStringList>;
    const QStringList updated{QStringLiteral("finished updated")};
    const QStringList none;
    const QStringList ready{QStringLiteral("readyForNext")};
    const QStringList leftAlone{QStringLiteral("leftAlone")};
    const QStringList held{QStringLiteral("held")};
    const QString notice = QStringLiteral("noticed ");

    QTest::newRow("one-shot: updated, over")
        << -1 << false << QStringList{"start"} << Reports{updated} << State::over;
    QTest::newRow("running, interrupt: stopped")
        << settleLong << false << QStringList{"startDeaf", "interrupt"}
        << Reports{none, {"finished stopped"}} << State::over;
    QTest::newRow("running, lose: lost") << settleLong << false << QStringList{"startDeaf", "lose"}
                                         << Reports{none, {"finished lost"}} << State::over;
    QTest::newRow("settlingAfterUpdate, answered after silent probes: left alone")
        << settleLong << false << QStringList{"start", "restart"} << Reports{updated, leftAlone}
        << State::settlingAfterUpdate;
    QTest::newRow("settlingAfterUpdate, silence: ready")
        << settleShort << false << QStringList{"start", "deaf"} << Reports{updated, ready}
        << State::ready;
    QTest::newRow("ready, answered: the next board updated")
        << settleShort << false << QStringList{"start", "deaf", "answer"}
        << Reports{updated, ready, {"restarted", "finished updated"}} << State::settlingAfterUpdate;
    QTest::newRow("ready, answered, held: not started, never said ready")
        << settleShort << false << QStringList{"start", "hold", "deaf", "answer"}
        << Reports{updated, none, held, none} << State::ready;
    QTest::newRow("ready, hold: no longer ready, not started")
        << settleShort << false << QStringList{"start", "deaf", "hold", "answer"}
        << Reports{updated, ready, held, none} << State::ready;
    // The path back held by another program as the settle time ends: the
    // run says why it cannot watch, and once the lock is let go, the next
    // board is updated.
    QTest::newRow("ready, the port held by another program: said, tried until it opens")
        << kLockSettleMs << false << QStringList{"start", "detach", "lock", "unlock"}
        << Reports{updated,
                   none,
                   {"readyForNext",
                    notice + RunMessages::notWatched(
                                 QStringLiteral("busy (held by another program: flock (pid %1))"))},
                   {notice + RunMessages::watchedAgain(), "restarted", "finished updated"}}
        << State::settlingAfterUpdate;
    QTest::newRow("ready, interrupt: over, no result")
        << settleShort << false << QStringList{"start", "deaf", "interrupt"}
        << Reports{updated, ready, none} << State::over;
    QTest::newRow("detached, reattach: the board back, left alone")
        << settleLong << false << QStringList{"start", "detach", "reattach"}
        << Reports{updated, none, leftAlone} << State::settlingAfterUpdate;
    // The settle time is long: only the short quiet after a failure makes it ready.
    QTest::newRow("settlingAfterFailure, a short quiet: ready")
        << settleLong << true << QStringList{"start", "deaf"}
        << Reports{{"finished cancelled"}, ready} << State::ready;
}

void TestStationCore::stepsTaken()
{
    QFETCH(int, settleMs);
    QFETCH(bool, refusing);
    QFETCH(QStringList, actions);
    QFETCH(QList<QStringList>, reports);
    QFETCH(State, to);
    QCOMPARE(reports.size(), actions.size());
    Bench bench;
    QVERIFY(bench.make());
    DeviceFaults faults;
    if (refusing)
        faults.cancelAt = 0;
    const auto device = bench.open(faults);
    QVERIFY(device);
    ProbeCount count(*device);
    QStringList said; // outlives the run that fills it
    DeviceRun run(device->slavePath(), bench.image, 0);
    if (settleMs >= 0)
        run.stayFor(settleMs);
    connect(&run, &DeviceRun::finished, this, [&](const PortReport &report) {
        said << QStringLiteral("finished ") + PortReport::resultName(report.result);
    });
    connect(&run, &DeviceRun::leftAlone, this, [&] { said << QStringLiteral("leftAlone"); });
    connect(&run, &DeviceRun::readyForNext, this, [&] { said << QStringLiteral("readyForNext"); });
    connect(&run, &DeviceRun::restarted, this, [&] { said << QStringLiteral("restarted"); });
    connect(&run, &DeviceRun::held, this, [&] { said << QStringLiteral("held"); });
    // Without the port: "noticed what".
    connect(&run, &DeviceRun::noticed, this, [&](const QString &text) {
        said << QStringLiteral("noticed ") + text.mid(text.indexOf(QLatin1String(": ")) + 2);
    });
    auto holder = std::make_unique<OtherProgram>();

    for (int i = 0; i < actions.size(); ++i) {
        const QString &action = actions.at(i);
        const int before = int(said.size());
        if (action == QLatin1String("start") || action == QLatin1String("startDeaf")) {
            device->setAutoReply(action == QLatin1String("start"));
            run.start();
            if (action == QLatin1String("startDeaf"))
                QVERIFY(count.more(1));
        } else if (action == QLatin1String("deaf")) {
            device->setAutoReply(false);
        } else if (action == QLatin1String("answer")) {
            device->setAutoReply(true);
            if (reports.at(i).isEmpty())
                QVERIFY(count.more(kWatchPolls));
        } else if (action == QLatin1String("restart")) {
            device->setAutoReply(false);
            QVERIFY(count.more(DeviceRun::kSilentProbes + 1));
            device->setAutoReply(true);
        } else if (action == QLatin1String("interrupt")) {
            run.interrupt();
        } else if (action == QLatin1String("lose")) {
            run.lose();
        } else if (action == QLatin1String("detach")) {
            run.detach();
        } else if (action == QLatin1String("reattach")) {
            run.reattach();
        } else if (action == QLatin1String("lock")) {
            QVERIFY(holder->lock(device->slavePath()));
            QVERIFY2(run.currentState() == State::detached, "the lock was taken too late");
            reports[i].replaceInStrings(QStringLiteral("%1"), QString::number(holder->pid()));
        } else if (action == QLatin1String("unlock")) {
            holder.reset();
        } else {
            QCOMPARE(action, QStringLiteral("hold"));
            run.hold();
        }
        // A whole update may take long on a loaded machine; anything else is quick.
        const bool updates = action.startsWith(QLatin1String("start")) ||
                             action == QLatin1String("answer") || action == QLatin1String("unlock");
        const int expected = before + int(reports.at(i).size());
        QVERIFY2(
            waitUntil([&] { return said.size() >= expected; }, updates ? kLongRunMs : kEventWaitMs),
            qPrintable(action + QStringLiteral(": ") + said.join(QStringLiteral(", "))));
        QCOMPARE(said.mid(before), reports.at(i));
    }
    QCOMPARE(run.currentState(), to);
    QVERIFY(run.isDone());
}

void TestStationCore::refused_data()
{
    QTest::addColumn<QString>("what"); // which part of the settings is wrong
    QTest::addColumn<QString>("error");
    QTest::newRow("no image") << QStringLiteral("image") << QStringLiteral("no firmware image");
    QTest::newRow("nothing to update")
        << QStringLiteral("nothing") << QStringLiteral("no port to update and no pattern");
    QTest::newRow("ports and a pattern")
        << QStringLiteral("both") << QStringLiteral("do not go together");
    QTest::newRow("a pattern with no file part")
        << QStringLiteral("pattern") << QStringLiteral("pattern");
    QTest::newRow("a log in a folder that is a file")
        << QStringLiteral("log") << QStringLiteral("cannot write the results log");
    QTest::newRow("a settle time a restart fits in")
        << QStringLiteral("settle") << QStringLiteral("at least 0.5 s");
}

// Settings that cannot make a station are refused where it is made, with
// the reason, and nothing is started.
void TestStationCore::refused()
{
    QFETCH(QString, what);
    QFETCH(QString, error);
    Bench bench;
    QVERIFY(bench.make());
    Station::Settings settings = bench.watching();
    if (what == QStringLiteral("image"))
        settings.image.reset();
    if (what == QStringLiteral("nothing"))
        settings.watchPattern.clear();
    if (what == QStringLiteral("both"))
        settings.ports = QStringList{bench.link(QStringLiteral("A"))};
    if (what == QStringLiteral("pattern"))
        settings.watchPattern = bench.byId + QLatin1Char('/');
    if (what == QStringLiteral("log"))
        settings.logPath = bench.file + QStringLiteral("/results.jsonl");
    if (what == QStringLiteral("settle"))
        settings.settleMs = Station::kMinSettleMs - 1;
    QVERIFY(!bench.create(settings));
    QVERIFY2(bench.problem.contains(error), qPrintable(bench.problem));
}

// The record is written and synced on the log's own thread: while the disk
// is slow the event loop goes on serving the ports, and the result is
// reported only once its record is on the disk.
void TestStationCore::recordedOffTheLoop()
{
    Bench bench;
    QVERIFY(bench.make());
    const auto first = bench.open();
    const auto second = bench.open();
    QVERIFY(first && second);
    second->setAutoReply(false); // answers once the first board's record is held up
    writeEntered = false;
    writeReleased = false;
    Station *const station =
        bench.create(bench.given({first->slavePath(), second->slavePath()}), slowWrite);
    QVERIFY2(station, qPrintable(bench.problem));
    const WriteRelease release;
    // Each result as it is reported: its record on the disk already?
    QList<bool> onDisk;
    connect(station, &Station::deviceFinished, this, [&](const PortReport &report) {
        const QList<QJsonObject> logged = logRecords(bench.log);
        onDisk << std::any_of(logged.begin(), logged.end(), [&](const QJsonObject &record) {
            return record.value(QStringLiteral("port")).toString() == report.port;
        });
    });
    station->start();

    QVERIFY(waitUntil([&] { return writeEntered.load(); }, kLongRunMs));
    QVERIFY(first->endReplied());
    // The writer is held up: the second board is served meanwhile, from
    // the first probe to the end of its image.
    second->setAutoReply(true);
    QVERIFY(waitUntil([&] { return second->endReplied(); }, kLongRunMs));
    QVERIFY(onDisk.isEmpty());
    QCOMPARE(station->totals().updated, 0);
    QCOMPARE(station->totals().running, 2);

    writeReleased = true;
    QVERIFY(waitUntil([&] { return station->isDone(); }));
    QCOMPARE(onDisk, (QList<bool>{true, true}));
    QCOMPARE(station->totals().updated, 2);
    QCOMPARE(station->totals().running, 0);
}

// What happens on a port after a result is told only once that result is
// recorded: a board unplugged while its record waits for the disk is not
// gone to a face before it has its result.
void TestStationCore::newsWaitsForRecord()
{
    Bench bench;
    QVERIFY(bench.make());
    const auto board = bench.open();
    QVERIFY(board);
    writeEntered = false;
    writeReleased = false;
    Station::Settings settings = bench.watching();
    settings.settleMs = Station::kMinSettleMs;
    Station *const station = bench.create(settings, slowWrite);
    QVERIFY2(station, qPrintable(bench.problem));
    const WriteRelease release;
    QStringList told; // what a face heard of the port, in order
    connect(station, &Station::deviceFinished, this,
            [&](const PortReport &report) { told << PortReport::resultName(report.result); });
    connect(station, &Station::deviceGone, this,
            [&](const QString &) { told << QStringLiteral("gone"); });
    station->start();
    const QString link = bench.link(QStringLiteral("PULLED"));
    QVERIFY(QFile::link(board->slavePath(), link));
    QVERIFY(waitUntil([&] { return writeEntered.load(); }, kLongRunMs));
    QVERIFY(QFile::remove(link));
    // Away for the settle time and more: the board was removed, but its
    // result is not on the disk yet.
    QTest::qWait(settings.settleMs + kWatchPolls * PortWatcher::kPollMs);
    QVERIFY(told.isEmpty());
    QVERIFY(station->board(link).state != Station::BoardState::gone);

    writeReleased = true;
    QVERIFY(waitUntil([&] { return told.size() == 2; }, kLongRunMs));
    QCOMPARE(told, (QStringList{QStringLiteral("updated"), QStringLiteral("gone")}));
    QCOMPARE(station->board(link).state, Station::BoardState::gone);
}

void TestStationCore::recordsWaitingHold_data()
{
    QTest::addColumn<bool>("refused"); // the log refuses the record; else it is slow to take it
    QTest::addColumn<QString>("reason");
    QTest::newRow("a full disk: kept and tried again")
        << true << QStringLiteral("No space left on device; the record is kept and tried again");
    QTest::newRow("a slow disk: the records-behind bound reached")
        << false << QStringLiteral("the results log is 1 record behind");
}

// Records waiting for the log hold new boards: one the log refuses (a full
// disk) is kept and written once the log takes it again, one on a slow disk
// counts against the bound (here 1). Meanwhile the station says why it
// holds, a board that appears is not touched and the updated board is not
// reported; once the log has every record, the updated board is reported
// (its record on the disk), the station says so and the waiting board is
// updated.
void TestStationCore::recordsWaitingHold()
{
    QFETCH(bool, refused);
    QFETCH(QString, reason);
    Bench bench;
    QVERIFY(bench.make());
    const auto quick = bench.open();
    const auto next = bench.open();
    QVERIFY(quick && next);
    writeEntered = false;
    writeReleased = false;
    diskFullNow = true;
    Station::Settings settings = bench.watching();
    settings.maxRecordsBehind = 1;
    Station *const station = bench.create(settings, refused ? fullWhileSet : slowWrite);
    QVERIFY2(station, qPrintable(bench.problem));
    const WriteRelease release;
    QSignalSpy holding(station, &Station::holding);
    QSignalSpy resumed(station, &Station::resumed);
    QStringList reported; // each result's port, with whether its record was on the disk then
    connect(station, &Station::deviceFinished, this, [&](const PortReport &report) {
        const QList<QJsonObject> logged = logRecords(bench.log);
        const bool onDisk = std::any_of(logged.begin(), logged.end(), [&](const QJsonObject &r) {
            return r.value(QStringLiteral("port")).toString() == report.port;
        });
        reported << report.port + (onDisk ? QStringLiteral(" on disk") : QStringLiteral(" NOT"));
    });
    station->start();
    const QString quickPort = bench.link(QStringLiteral("Q"));
    const QString nextPort = bench.link(QStringLiteral("N"));
    QVERIFY(QFile::link(quick->slavePath(), quickPort));

    const auto saidLast = [&] {
        return holding.isEmpty() ? QString() : holding.last().at(0).toString();
    };
    QVERIFY2(
        waitUntil([&] { return quick->endReplied() && saidLast().contains(reason); }, kLongRunMs),
        qPrintable(saidLast()));
    const QString said = saidLast();
    QCOMPARE(station->totals().holdReason, said);
    QVERIFY(QFile::link(next->slavePath(), nextPort));
    QTest::qWait(kWatchPolls * PortWatcher::kPollMs);
    QCOMPARE(next->frameCount(), 0);
    QVERIFY(reported.isEmpty());
    QCOMPARE(station->totals().updated, 0);
    if (refused) // tried again, and refused again
        QTest::qWait(2 * RecordWriter::kRetryMs);
    QVERIFY(reported.isEmpty());
    QVERIFY(logRecords(bench.log).isEmpty());
    QVERIFY(station->loggedRecords().isEmpty()); // nothing served that is not in the log

    diskFullNow = false;
    writeReleased = true;
    QVERIFY(waitUntil([&] { return resumed.size() == 1; }, kLongRunMs));
    QCOMPARE(reported, QStringList{quickPort + QStringLiteral(" on disk")});
    QVERIFY(waitUntil([&] { return reported.size() == 2; }, kLongRunMs));
    QCOMPARE(reported.last(), nextPort + QStringLiteral(" on disk"));
    QCOMPARE(startRequests(*quick), 1);
    QCOMPARE(startRequests(*next), 1);
    const Station::Totals totals = station->totals();
    QCOMPARE(totals.updated, 2);
    QCOMPARE(totals.notLogged, 0);
    QVERIFY(!totals.holding);
    QCOMPARE(recordsOf(bench.log, QStringLiteral("updated")).size(), 2);
    QFile log(bench.log);
    QVERIFY(log.open(QIODevice::ReadOnly));
    QCOMPARE(station->loggedRecords(), log.readAll().trimmed().split('\n'));
}

// Told to stop while the disk does not come back from a write, the station
// ends all the same, once it has given the records kRecordsWaitMs: each is
// reported as not logged and handed on as the line the log would have held.
// It goes while the write is still stuck: its writer does not wait for it.
void TestStationCore::stopWithStuckWriter()
{
    Bench bench;
    QVERIFY(bench.make());
    const auto device = bench.open();
    QVERIFY(device);
    writeEntered = false;
    writeReleased = false;
    Station *const station = bench.create(bench.given({device->slavePath()}), slowWrite);
    QVERIFY2(station, qPrintable(bench.problem));
    const WriteRelease release;
    QSignalSpy finished(station, &Station::deviceFinished);
    QSignalSpy notWritten(station, &Station::recordsNotWritten);
    station->start();
    QVERIFY(waitUntil([&] { return writeEntered.load(); }, kLongRunMs));
    station->stop();
    QVERIFY(!station->isDone());
    QVERIFY(waitUntil([&] { return station->isDone(); }, 4 * Station::kRecordsWaitMs));
    QCOMPARE(notWritten.size(), 1);
    const auto lines = notWritten.at(0).at(0).value<QList<QByteArray>>();
    QCOMPARE(lines.size(), 1);
    const QJsonObject record = QJsonDocument::fromJson(lines.at(0)).object();
    QCOMPARE(record.value(QStringLiteral("port")).toString(), device->slavePath());
    QCOMPARE(record.value(QStringLiteral("result")).toString(), QStringLiteral("updated"));
    QVERIFY(record.contains(QStringLiteral("time")) && record.contains(QStringLiteral("file")));
    QCOMPARE(finished.size(), 1);
    QVERIFY(finished.at(0).at(0).value<PortReport>().notLogged);
    QCOMPARE(station->totals().notLogged, 1);
    QVERIFY(!station->totals().allUpdated());
    QVERIFY(station->loggedRecords().isEmpty());
    QVERIFY(!writeReleased);
    bench.station.reset();
}

// With several records held (the bound here 2), the hold lasts until the
// last of them is on the disk: one record written of two starts no new
// board, the second does.
void TestStationCore::holdLastsForEveryRecord()
{
    constexpr int kHeld = 2;
    Bench bench;
    QVERIFY(bench.make());
    std::vector<DeviceSim *> boards;
    for (int i = 0; i <= kHeld; ++i)
        boards.push_back(bench.open());
    QVERIFY(std::all_of(boards.begin(), boards.end(), [](DeviceSim *d) { return d != nullptr; }));
    writesLetThrough = 0;
    Station::Settings settings = bench.watching();
    settings.maxRecordsBehind = kHeld;
    Station *const station = bench.create(settings, oneByOneWrite);
    QVERIFY2(station, qPrintable(bench.problem));
    // Lets the writer go on, however the test ends: the station waits for it.
    const auto release = qScopeGuard([] { writesLetThrough = std::numeric_limits<int>::max(); });
    QSignalSpy finished(station, &Station::deviceFinished);
    QSignalSpy resumed(station, &Station::resumed);
    station->start();
    for (int i = 0; i < kHeld; ++i)
        QVERIFY(QFile::link(boards.at(i)->slavePath(), bench.link(QStringLiteral("H%1").arg(i))));
    QVERIFY(waitUntil([&] { return station->totals().holding; }, kLongRunMs));
    DeviceSim &waiting = *boards.at(kHeld);
    QVERIFY(QFile::link(waiting.slavePath(), bench.link(QStringLiteral("NEXT"))));

    writesLetThrough = 1;
    QVERIFY(waitUntil([&] { return finished.size() == 1; }, kLongRunMs));
    QVERIFY(station->totals().holding);
    QCOMPARE(resumed.size(), 0);
    QTest::qWait(kWatchPolls * PortWatcher::kPollMs);
    QCOMPARE(waiting.frameCount(), 0);

    writesLetThrough = 1;
    QVERIFY(waitUntil([&] { return resumed.size() == 1; }, kLongRunMs));
    QCOMPARE(finished.size(), kHeld);
    QVERIFY(waitUntil([&] { return waiting.endReplied(); }, kLongRunMs));
}

// A log that refuses its record is said once, not at every retry, and said
// again when it refuses anew after it had taken records meanwhile.
void TestStationCore::refusalSaidOnce()
{
    constexpr int kAttempts = 3; // the first and two retries
    Bench bench;
    QVERIFY(bench.make());
    auto log = std::make_unique<ResultsLog>();
    QVERIFY2(log->open(bench.log, bench.file), qPrintable(log->errorString()));
    log->setWriteCall(fullWhileSet);
    RecordWriter writer(std::move(log));
    QSignalSpy refused(&writer, &RecordWriter::refused);
    QSignalSpy written(&writer, &RecordWriter::written);
    PortReport report;
    report.port = QStringLiteral("/dev/ttyUSB0");
    report.words = QStringLiteral("updated");

    diskFullNow = true;
    writeAttempts = 0;
    writer.write(report);
    QVERIFY(waitUntil([&] { return writeAttempts.load() >= kAttempts; }, kLongRunMs));
    QCOMPARE(refused.size(), 1);
    QVERIFY(refused.at(0).at(0).toString().contains(QStringLiteral("No space left on device")));
    diskFullNow = false;
    QVERIFY(waitUntil([&] { return written.size() == 1; }, kLongRunMs));

    diskFullNow = true;
    writer.write(report);
    QVERIFY(waitUntil([&] { return refused.size() == 2; }, kLongRunMs));
    diskFullNow = false;
    QVERIFY(waitUntil([&] { return written.size() == 2; }, kLongRunMs));
    QCOMPARE(refused.size(), 2);
}

// A record written just before abandon() is not confirmed after it: its
// confirmation, on its way to the owner's thread, is dropped when it comes.
// The second record's write is held, so that the first one's confirmation
// is surely on its way when abandon() comes, the owner's events not served
// meanwhile.
void TestStationCore::abandonedAfterConfirming()
{
    constexpr int kHeldMs = 30000; // for the writer to reach its second record
    Bench bench;
    QVERIFY(bench.make());
    auto log = std::make_unique<ResultsLog>();
    QVERIFY2(log->open(bench.log, bench.file), qPrintable(log->errorString()));
    log->setWriteCall(slowAfterFirst);
    writesSeen = 0;
    writeEntered = false;
    writeReleased = false;
    RecordWriter writer(std::move(log));
    const WriteRelease release;
    QSignalSpy written(&writer, &RecordWriter::written);
    PortReport report;
    report.words = QStringLiteral("updated");
    for (const QString &port : {QStringLiteral("/dev/ttyUSB0"), QStringLiteral("/dev/ttyUSB1")}) {
        report.port = port;
        writer.write(report);
    }
    QElapsedTimer waited;
    waited.start();
    while (!writeEntered && waited.elapsed() < kHeldMs)
        std::this_thread::sleep_for(std::chrono::milliseconds(kSeamPollMs));
    QVERIFY(writeEntered);
    writer.abandon();
    writeReleased = true;
    QCoreApplication::sendPostedEvents();
    QCOMPARE(written.size(), 0);
    // On the disk all the same.
    QCOMPARE(logRecords(bench.log).value(0).value(QStringLiteral("port")).toString(),
             QStringLiteral("/dev/ttyUSB0"));
}

// Three ports, three endings: updated, the device's own cancel, and one the
// operator stopped. Each in its own total, each port's board and history
// with its result, the log with every record.
void TestStationCore::totalsAndHistory()
{
    Bench bench;
    QVERIFY(bench.make());
    DeviceFaults cancelling;
    cancelling.cancelAt = 4096;
    DeviceFaults deaf;
    deaf.deafProbes = std::numeric_limits<int>::max();
    const auto good = bench.open();
    const auto refusing = bench.open(cancelling);
    const auto silent = bench.open(deaf);
    QVERIFY(good && refusing && silent);
    Station::Settings settings =
        bench.given({good->slavePath(), refusing->slavePath(), silent->slavePath()});
    settings.logPath = bench.log;
    Station *const station = bench.create(settings);
    QVERIFY2(station, qPrintable(bench.problem));
    station->start();
    QVERIFY(waitUntil([&] { return station->records().size() == 2; }, kLongRunMs));
    QCOMPARE(station->board(silent->slavePath()).state, Station::BoardState::finding);
    station->stop();
    QVERIFY(waitUntil([&] { return station->isDone(); }));

    const Station::Totals totals = station->totals();
    QCOMPARE(totals.updated, 1);
    QCOMPARE(totals.failed, 1);
    QCOMPARE(totals.stopped, 1);
    QCOMPARE(totals.running, 0);
    QVERIFY(!totals.allUpdated());
    QCOMPARE(totals.lastFailure, station->board(refusing->slavePath()).last.line());
    QVERIFY(totals.bytesSent >= kImageSize);
    QVERIFY(totals.startedAt.isValid());
    // Two boards tried (the stopped run is none), one updated; the pace
    // counts the updated board alone.
    QCOMPARE(totals.firstTried, 2);
    QCOMPARE(totals.firstUpdated, 1);
    QCOMPARE(totals.updatedRecently, 1);

    const QList<Station::Board> boards = station->boards();
    QCOMPARE(boards.size(), 3);
    const QList<PortReport::Result> expected = {
        PortReport::Result::updated, PortReport::Result::cancelled, PortReport::Result::stopped};
    for (int i = 0; i < boards.size(); ++i) {
        const Station::Board &b = boards.at(i);
        QCOMPARE(b.port, settings.ports.at(i));
        QCOMPARE(b.state, Station::BoardState::finished);
        QVERIFY(b.hasResult);
        QCOMPARE(b.last.result, expected.at(i));
        QCOMPARE(b.words, b.last.words);
        QCOMPARE(station->history(b.port).size(), 1);
    }
    QCOMPARE(boards.at(0).percent, 100);
    QCOMPARE(boards.at(0).imageSize, ImageSnapshot::paddedSize(kImageSize));
    QCOMPARE(boards.at(0).fileSize, kImageSize);
    QCOMPARE(boards.at(0).version, QByteArray("00000100"));
    QCOMPARE(logRecords(bench.log).size(), 3);
    QCOMPARE(logRecords(bench.log).last().value(QStringLiteral("result")).toString(),
             QStringLiteral("stopped"));
}

// Over a long shift the core keeps only the last kKeptBoards results; the
// log keeps them all. Ports that cannot be opened end at once.
// The bytes the devices took count each file byte once, however the device
// walks the image: an updated board took exactly the file.
void TestStationCore::bytesSentOnce_data()
{
    QTest::addColumn<int>("jumpEvery");

    QTest::newRow("in order") << 0;
    QTest::newRow("asks ahead and back") << 40;
}

void TestStationCore::bytesSentOnce()
{
    QFETCH(int, jumpEvery);

    Bench bench;
    QVERIFY(bench.make());
    DeviceFaults faults;
    faults.jumpEvery = jumpEvery;
    faults.jumpLimit = bench.image->imageSize();
    const auto device = bench.open(faults);
    QVERIFY(device);
    Station *const station = bench.create(bench.given({device->slavePath()}));
    QVERIFY2(station, qPrintable(bench.problem));
    station->start();
    QVERIFY(waitUntil([&] { return station->isDone(); }, kLongRunMs));

    const Station::Totals totals = station->totals();
    QCOMPARE(totals.updated, 1);
    QCOMPARE(totals.bytesSent, qint64(kImageSize));
}

void TestStationCore::boardsPerHour_data()
{
    QTest::addColumn<int>("updated");    // over the window
    QTest::addColumn<int>("windowMs");   // the last 15 minutes, or since the start
    QTest::addColumn<double>("perHour"); // -1: not said yet
    QTest::newRow("nothing yet") << 0 << 30000 << -1.0;
    QTest::newRow("one board in the first minute") << 1 << 30000 << -1.0;
    QTest::newRow("the second board, within the first minute") << 2 << 30000 << 240.0;
    QTest::newRow("none updated after a minute") << 0 << 60000 << 0.0;
    QTest::newRow("one updated after a minute") << 1 << 60000 << 60.0;
    QTest::newRow("the last 15 minutes") << 45 << int(Station::kRateWindowMs) << 180.0;
}

// Boards per hour is the boards updated over the last 15 minutes (since
// the start when shorter), never failures; "-" until there is a pace.
void TestStationCore::boardsPerHour()
{
    QFETCH(int, updated);
    QFETCH(int, windowMs);
    QFETCH(double, perHour);
    Station::Totals totals;
    totals.updatedRecently = updated;
    totals.rateWindowMs = windowMs;
    // Failures and the whole shift's count are not in it.
    totals.updated = updated + 1000;
    totals.failed = 6;
    QCOMPARE(totals.boardsPerHour(), perHour);
    QCOMPARE(RunMessages::boardsPerHour(perHour),
             perHour < 0 ? QStringLiteral("-") : QString::number(qRound(perHour)));
}

void TestStationCore::firstPassYield_data()
{
    QTest::addColumn<int>("tried");
    QTest::addColumn<int>("updated");
    QTest::addColumn<double>("yield");
    QTest::addColumn<QString>("shown");
    QTest::newRow("no board tried") << 0 << 0 << -1.0 << QStringLiteral("-");
    QTest::newRow("every board") << 4 << 4 << 1.0 << QStringLiteral("100.0 %");
    QTest::newRow("two of three") << 3 << 2 << 2.0 / 3 << QStringLiteral("66.7 %");
    QTest::newRow("none") << 5 << 0 << 0.0 << QStringLiteral("0.0 %");
}

void TestStationCore::firstPassYield()
{
    QFETCH(int, tried);
    QFETCH(int, updated);
    QFETCH(double, yield);
    QFETCH(QString, shown);
    Station::Totals totals;
    totals.firstTried = tried;
    totals.firstUpdated = updated;
    QCOMPARE(totals.firstPassYield(), yield);
    QCOMPARE(RunMessages::firstPassYield(totals.firstPassYield()), shown);
}

// Every state of the core's board against each kind of last result.
void TestStationCore::lineStates_data()
{
    using B = Station::BoardState;
    using L = LineView::State;
    QTest::addColumn<Station::BoardState>("board");
    QTest::addColumn<bool>("hasResult");
    QTest::addColumn<PortReport::Result>("last");
    QTest::addColumn<LineView::State>("shown");
    struct Case
    {
        B board;
        const char *boardName;
        L none, updated, failed, stopped;
    };
    // The state a row shows with no result yet, after an update, a failure
    // (the device's silence) and a stopped run.
    const Case cases[] = {
        {B::finding, "finding", L::waiting, L::waiting, L::waiting, L::waiting},
        {B::updating, "updating", L::updating, L::updating, L::updating, L::updating},
        {B::finished, "finished", L::waiting, L::updated, L::failed, L::stopped},
        {B::ready, "ready", L::empty, L::empty, L::failed, L::stopped},
        {B::held, "held", L::held, L::held, L::held, L::held},
        {B::leftAlone, "left alone", L::leftAlone, L::leftAlone, L::leftAlone, L::leftAlone},
        {B::gone, "gone", L::unplugged, L::unplugged, L::unplugged, L::unplugged},
    };
    for (const Case &c : cases) {
        QTest::addRow("%s, no result", c.boardName)
            << c.board << false << PortReport::Result::updated << c.none;
        QTest::addRow("%s, last updated", c.boardName)
            << c.board << true << PortReport::Result::updated << c.updated;
        QTest::addRow("%s, last failed", c.boardName)
            << c.board << true << PortReport::Result::timeOut << c.failed;
        QTest::addRow("%s, last stopped", c.boardName)
            << c.board << true << PortReport::Result::stopped << c.stopped;
    }
}

void TestStationCore::lineStates()
{
    QFETCH(Station::BoardState, board);
    QFETCH(bool, hasResult);
    QFETCH(PortReport::Result, last);
    QFETCH(LineView::State, shown);
    QCOMPARE(LineView::stateOf(board, hasResult, last), shown);
}

// A row's words, in full, for each state a face shows.
void TestStationCore::lineWords_data()
{
    QTest::addColumn<Station::Board>("board");
    QTest::addColumn<LineView::State>("state");
    QTest::addColumn<QString>("words");
    QTest::addColumn<QString>("version");

    const QDateTime at = QDateTime(QDate(2026, 12, 14), QTime(12, 4, 31)); // local time
    Station::Board base;
    base.port = QStringLiteral("/dev/serial/by-id/station-1");
    base.label = base.port;
    base.name = QStringLiteral("station-1");
    base.version = "00000100";
    Station::Board done = base;
    done.hasResult = true;
    done.last.port = base.port;
    done.last.endedAt = at.toUTC();
    done.last.seconds = 8.14;
    done.last.words = QStringLiteral("updated, image of 8 bytes");

    Station::Board b = base;
    b.state = Station::BoardState::finding;
    b.version.clear();
    QTest::newRow("waiting") << b << LineView::State::waiting
                             << QStringLiteral("waiting for a board") << QString();
    b = base;
    b.state = Station::BoardState::updating;
    b.percent = 42;
    QTest::newRow("updating") << b << LineView::State::updating
                              << QStringLiteral("updating from 1.0, 42 %") << QStringLiteral("1.0");
    b = done;
    b.state = Station::BoardState::finished;
    QTest::newRow("updated") << b << LineView::State::updated
                             << QStringLiteral("updated 12:04:31 in 8.1 s")
                             << QStringLiteral("1.0");
    b.state = Station::BoardState::ready;
    QTest::newRow("pulled out after its update")
        << b << LineView::State::empty
        << QStringLiteral("empty, ready for the next board; last: updated 12:04:31")
        << QStringLiteral("1.0");
    b.state = Station::BoardState::gone;
    QTest::newRow("its own name gone")
        << b << LineView::State::unplugged << QStringLiteral("unplugged, last: updated 12:04:31")
        << QStringLiteral("1.0");
    b = done;
    b.version = "02000300"; // 3.2, little-endian, the major in the high half
    b.state = Station::BoardState::ready;
    b.last.result = PortReport::Result::cancelled;
    const QString reason = QStringLiteral(
        "device cancelled the update at offset 4096, which is a long reason that a face shows "
        "whole and never cuts");
    b.last.words = reason;
    QTest::newRow("failed, then quiet")
        << b << LineView::State::failed << QStringLiteral("failed 12:04:31: ") + reason
        << QStringLiteral("3.2");
    b.last.notLogged = true;
    QTest::newRow("failed, not in the log")
        << b << LineView::State::failed
        << QStringLiteral("failed 12:04:31: ") + reason + QStringLiteral(" NOT in the results log")
        << QStringLiteral("3.2");
    b = done;
    b.state = Station::BoardState::held;
    QTest::newRow("held") << b << LineView::State::held << QStringLiteral("held: disk full")
                          << QStringLiteral("1.0");
}

void TestStationCore::lineWords()
{
    QFETCH(Station::Board, board);
    QFETCH(LineView::State, state);
    QFETCH(QString, words);
    QFETCH(QString, version);
    const LineView::Row row = LineView::rowOf(board, QStringLiteral("disk full"));
    QCOMPARE(row.state, state);
    QCOMPARE(row.words, words);
    QCOMPARE(row.versionBefore, version);
    QCOMPARE(row.name, board.name);
    QCOMPARE(row.hasLast, board.hasResult);
    if (board.hasResult)
        QCOMPARE(row.reason, board.last.words);
}

// Boards that each bring a name of their own pass through a whole shift:
// the line holds the present ones and the last kGoneBoards gone, each with
// its last result; the records hold them all.
void TestStationCore::lineBounded()
{
    Bench bench;
    QVERIFY(bench.make());
    Station::Settings settings = bench.watching();
    settings.logPath = bench.log;
    Station *const station = bench.create(settings);
    QVERIFY2(station, qPrintable(bench.problem));
    QSignalSpy gone(station, &Station::deviceGone);
    station->start();
    // Names that lead to no serial line: each board fails at once.
    constexpr int kBoards = BoardBook::kGoneBoards + 8;
    for (int i = 0; i < kBoards; ++i) {
        const QString name = bench.link(QStringLiteral("B%1").arg(i));
        QFile file(name);
        QVERIFY(file.open(QIODevice::WriteOnly));
        file.close();
        QVERIFY(waitUntil([&] { return station->totals().failed == i + 1; }));
        QVERIFY(QFile::remove(name));
        QVERIFY(waitUntil([&] { return gone.size() == i + 1; }));
    }
    const QString present = bench.link(QStringLiteral("NOW"));
    QFile file(present);
    QVERIFY(file.open(QIODevice::WriteOnly));
    file.close();
    QVERIFY(waitUntil([&] { return station->totals().failed == kBoards + 1; }));

    const LineView line = LineView::of(*station);
    QCOMPARE(line.rows.size(), BoardBook::kGoneBoards + 1);
    QCOMPARE(line.rows.first().port, present);
    QCOMPARE(line.rows.first().state, LineView::State::failed);
    // The last gone first.
    QCOMPARE(line.rows.at(1).name,
             QFileInfo(bench.link(QStringLiteral("B%1").arg(kBoards - 1))).fileName());
    QCOMPARE(line.rows.last().name,
             QFileInfo(bench.link(QStringLiteral("B%1").arg(kBoards - BoardBook::kGoneBoards)))
                 .fileName());
    for (int i = 1; i < line.rows.size(); ++i) {
        QCOMPARE(line.rows.at(i).state, LineView::State::unplugged);
        QVERIFY(line.rows.at(i).hasLast);
        QCOMPARE(line.rows.at(i).lastResult, QStringLiteral("port-error"));
    }
    QCOMPARE(logRecords(bench.log).size(), kBoards + 1);
    // Failures set no pace.
    QCOMPARE(line.totals.updatedRecently, 0);
    QVERIFY(line.totals.boardsPerHour() <= 0);
}

// A board whose path went for good while its port settled (an adapter
// unplugged): the port cannot be watched again, and that is said in plain
// words, not as an error to act on.
void TestStationCore::unplugSaidPlainly()
{
    Bench bench;
    QVERIFY(bench.make());
    const auto device = bench.open();
    QVERIFY(device);
    const QString link = bench.link(QStringLiteral("GONE"));
    QVERIFY(QFile::link(device->slavePath(), link));
    DeviceRun run(link, bench.image, 0);
    run.stayFor(Station::kMinSettleMs);
    QStringList notices;
    connect(&run, &DeviceRun::noticed, this, [&](const QString &text) { notices << text; });
    QSignalSpy finished(&run, &DeviceRun::finished);
    QSignalSpy ready(&run, &DeviceRun::readyForNext);
    run.start();
    QVERIFY(waitUntil([&] { return finished.size() == 1; }, kLongRunMs));
    run.detach();
    QVERIFY(QFile::remove(link));
    QVERIFY(waitUntil([&] { return ready.size() == 1 && !notices.isEmpty(); }));
    QCOMPARE(notices, QStringList{RunMessages::line(link, RunMessages::unplugged(QString()))});
}

// A board that stops answering mid-update fails, and stays failed with its
// reason once its socket is quiet: a crashed board is no empty socket.
// Only the next board on the socket clears it.
void TestStationCore::failedStaysFailed()
{
    Bench bench;
    QVERIFY(bench.make());
    DeviceFaults silent;
    silent.silenceAfter = 300;
    const auto board = bench.open(silent);
    QVERIFY(board);
    Station::Settings settings = bench.watching();
    settings.settleMs = Station::kMinSettleMs;
    Station *const station = bench.create(settings);
    QVERIFY2(station, qPrintable(bench.problem));
    QSignalSpy ready(station, &Station::deviceReady);
    QSignalSpy added(station, &Station::deviceAdded);
    station->start();
    const QString link = bench.link(QStringLiteral("station-1"));
    QVERIFY(QFile::link(board->slavePath(), link));
    QVERIFY(waitUntil([&] { return ready.size() == 1; }, kLongRunMs));
    const LineView line = LineView::of(*station);
    QCOMPARE(line.rows.size(), 1);
    const LineView::Row row = line.rows.first();
    QCOMPARE(row.state, LineView::State::failed);
    QCOMPARE(row.lastResult, QStringLiteral("timeout"));
    const PortReport &failed = station->board(link).last;
    QCOMPARE(failed.run.outcome, Updater::Outcome::timeOut);
    QCOMPARE(failed.run.state, Updater::State::stateData);
    QCOMPARE(row.reason, failed.words);
    QCOMPARE(row.name, QFileInfo(link).fileName());
    QCOMPARE(row.versionBefore, QStringLiteral("1.0"));
    QCOMPARE(line.count(LineView::State::failed), 1);
    QCOMPARE(station->totals().boardsPerHour(), -1.0);

    // The next board begins: the failure is history.
    const int before = int(added.size());
    board->setFaults(DeviceFaults());
    QVERIFY(waitUntil([&] { return added.size() > before; }, kLongRunMs));
    QVERIFY(waitUntil([&] { return station->totals().updated == 1; }, kLongRunMs));
    QCOMPARE(LineView::of(*station).rows.first().state, LineView::State::updated);
}

void TestStationCore::recordsBounded()
{
    Bench bench;
    QVERIFY(bench.make());
    Station::Settings settings = bench.given({});
    for (int i = 0; i <= BoardBook::kKeptBoards; ++i)
        settings.ports << bench.dir.filePath(QStringLiteral("missing%1").arg(i));
    settings.logPath = bench.log;
    Station *const station = bench.create(settings);
    QVERIFY2(station, qPrintable(bench.problem));
    station->start();
    QVERIFY(waitUntil([&] { return station->isDone(); }, kLongRunMs));
    QCOMPARE(station->totals().failed, BoardBook::kKeptBoards + 1);
    const QList<PortReport> kept = station->records();
    QCOMPARE(kept.size(), BoardBook::kKeptBoards);
    QCOMPARE(kept.first().port, settings.ports.at(1));
    QCOMPARE(kept.last().port, settings.ports.last());
    QVERIFY(station->history(settings.ports.at(0)).isEmpty());
    QCOMPARE(logRecords(bench.log).size(), BoardBook::kKeptBoards + 1);
}

void TestStationCore::stoppedWhileStarting_data()
{
    QTest::addColumn<bool>("someOpened"); // Stop comes once the first port is open
    QTest::newRow("before any port is opened") << false;
    QTest::newRow("with some ports open") << true;
}

// Given ports are opened a few a turn. Stopped meanwhile, every port still
// ends with its record (stopped), and a port not opened by then never is:
// nothing reaches its device.
void TestStationCore::stoppedWhileStarting()
{
    QFETCH(bool, someOpened);
    constexpr int kPorts = 8 * Station::kPortsPerTurn;
    Bench bench;
    QVERIFY(bench.make());
    std::vector<DeviceSim *> devices;
    Station::Settings settings = bench.given({});
    settings.logPath = bench.log;
    for (int i = 0; i < kPorts; ++i) {
        devices.push_back(bench.open());
        QVERIFY(devices.back());
        devices.back()->setAutoReply(false);
        settings.ports << devices.back()->slavePath();
    }
    Station *const station = bench.create(settings);
    QVERIFY2(station, qPrintable(bench.problem));
    QSignalSpy added(station, &Station::deviceAdded);
    QSignalSpy done(station, &Station::done);
    const auto probed = [&] {
        return int(std::count_if(devices.begin(), devices.end(),
                                 [](const auto &d) { return d->frameCount() > 0; }));
    };
    station->start();
    if (someOpened)
        QVERIFY(waitUntil([&] { return probed() > 0; }));
    station->stop();
    QVERIFY(waitUntil([&] { return done.size() == 1; }));
    // What was on the lines already is read; then nothing more comes.
    QTest::qWait(kWatchPolls * PortWatcher::kPollMs);
    const int opened = probed();
    QCOMPARE(opened > 0, someOpened);
    QVERIFY2(opened < kPorts, "every port was opened before Stop");
    QTest::qWait(kWatchPolls * PortWatcher::kPollMs);
    QCOMPARE(probed(), opened);

    QCOMPARE(added.size(), kPorts);
    QCOMPARE(station->totals().stopped, kPorts);
    const QList<QJsonObject> records = logRecords(bench.log);
    QCOMPARE(records.size(), kPorts);
    int unopened = 0;
    for (const QJsonObject &record : records) {
        QCOMPARE(record.value(QStringLiteral("result")).toString(), QStringLiteral("stopped"));
        unopened += record.value(QStringLiteral("message"))
                        .toString()
                        .endsWith(QStringLiteral("interrupted before the port was opened"));
    }
    QCOMPARE(unopened, kPorts - opened);
}

void TestStationCore::reenumeratedUnderItsName_data()
{
    QTest::addColumn<bool>("anotherTty"); // the name comes back leading to another tty
    QTest::newRow("the same tty") << false;
    QTest::newRow("another tty, the old one still open") << true;
}

// A native-USB board restarting after its update leaves under its by-id name
// and comes back under it, perhaps as another tty while the old one is still
// held: within the settle time it is the same board, left alone, one record
// each time; never updated again.
void TestStationCore::reenumeratedUnderItsName()
{
    QFETCH(bool, anotherTty);
    constexpr int kRestarts = 3;
    Bench bench;
    QVERIFY(bench.make());
    const auto board = bench.open();
    const auto reborn = bench.open();
    QVERIFY(board && reborn);
    Station::Settings settings = bench.watching();
    settings.logPath = bench.log;
    settings.settleMs = int(kLongRunMs);
    Station *const station = bench.create(settings);
    QVERIFY2(station, qPrintable(bench.problem));
    QSignalSpy leftAlone(station, &Station::deviceLeftAlone);
    station->start();
    const QString link = bench.link(QStringLiteral("BOARD"));
    QVERIFY(QFile::link(board->slavePath(), link));
    QVERIFY(waitUntil([&] { return station->totals().updated == 1; }, kLongRunMs));

    for (int restart = 1; restart <= kRestarts; ++restart) {
        const DeviceSim &now = anotherTty && restart % 2 == 1 ? *reborn : *board;
        QVERIFY(QFile::remove(link));
        QTest::qWait(kReenumerationMs);
        QVERIFY(QFile::link(now.slavePath(), link));
        QVERIFY(waitUntil([&] { return leftAlone.size() >= restart; }, kLongRunMs));
    }
    QTest::qWait(kWatchPolls * PortWatcher::kPollMs);
    QCOMPARE(leftAlone.size(), kRestarts);
    QCOMPARE(startRequests(*board), 1);
    QCOMPARE(startRequests(*reborn), 0);
    const Station::Totals totals = station->totals();
    QCOMPARE(totals.updated, 1);
    QCOMPARE(totals.leftAlone, kRestarts);
    QCOMPARE(station->board(link).state, Station::BoardState::leftAlone);
    QCOMPARE(station->history(link).size(), 1 + kRestarts);
    const QList<QJsonObject> records = recordsOf(bench.log, QStringLiteral("left-alone"));
    QCOMPARE(records.size(), kRestarts);
    QCOMPARE(records.first().value(QStringLiteral("port")).toString(), link);
    QCOMPARE(records.first().value(QStringLiteral("version")).toString(),
             QStringLiteral("00000100"));
}

void TestStationCore::swappedWithinSettleTime_data()
{
    QTest::addColumn<int>("silentProbes"); // unanswered while the boards are swapped
    QTest::newRow("a quick swap (about 400 ms)") << DeviceRun::kSilentProbes;
    QTest::newRow("a slower swap (about 1200 ms)") << 6;
}

// On an adapter that stays plugged in, a board swapped in before the settle
// time has passed cannot be told from the old one restarting: it is not
// updated, and the station says so in a record of its own.
void TestStationCore::swappedWithinSettleTime()
{
    QFETCH(int, silentProbes);
    Bench bench;
    QVERIFY(bench.make());
    const auto board = bench.open();
    QVERIFY(board);
    ProbeCount count(*board);
    Station::Settings settings = bench.watching();
    settings.logPath = bench.log;
    settings.settleMs = int(kLongRunMs);
    Station *const station = bench.create(settings);
    QVERIFY2(station, qPrintable(bench.problem));
    QSignalSpy leftAlone(station, &Station::deviceLeftAlone);
    QSignalSpy ready(station, &Station::deviceReady);
    station->start();
    const QString link = bench.link(QStringLiteral("JIG"));
    QVERIFY(QFile::link(board->slavePath(), link));
    QVERIFY(waitUntil([&] { return station->totals().updated == 1; }, kLongRunMs));
    // Still there, answering: nothing to record.
    QVERIFY(count.more(kWatchPolls));
    QCOMPARE(leftAlone.size(), 0);

    board->setAutoReply(false);
    QVERIFY(count.more(silentProbes));
    board->setVersion(0x0200);
    board->setAutoReply(true);
    QVERIFY(waitUntil([&] { return leftAlone.size() >= 1; }, kLongRunMs));
    QVERIFY(count.more(kWatchPolls));
    QCOMPARE(leftAlone.size(), 1);
    QCOMPARE(ready.size(), 0);
    QCOMPARE(startRequests(*board), 1);

    const PortReport report = leftAlone.at(0).at(0).value<PortReport>();
    QCOMPARE(report.port, link);
    QCOMPARE(report.result, PortReport::Result::leftAlone);
    QCOMPARE(report.words, RunMessages::leftAlone(report.seconds));
    QCOMPARE(report.run.outcome, Updater::Result().outcome);
    QCOMPARE(station->totals().leftAlone, 1);
    QVERIFY(station->totals().allUpdated());
    QCOMPARE(station->records().last().result, PortReport::Result::leftAlone);
    const QList<QJsonObject> records = recordsOf(bench.log, QStringLiteral("left-alone"));
    QCOMPARE(records.size(), 1);
    QCOMPARE(records.first().value(QStringLiteral("message")).toString(), report.line());
}

// A board that fails on every attempt and restarts after each is tried
// kFailuresBeforeRemoval times, then not again until the port has been
// silent for the settle time (the board removed); the station says so.
void TestStationCore::failuresInRowWaitForRemoval()
{
    Bench bench;
    QVERIFY(bench.make());
    DeviceFaults refusing;
    refusing.cancelAt = 0;
    const auto board = bench.open(refusing);
    QVERIFY(board);
    ProbeCount count(*board);
    Station::Settings settings = bench.watching();
    settings.settleMs = Station::kDefaultSettleMs;
    Station *const station = bench.create(settings);
    QVERIFY2(station, qPrintable(bench.problem));
    QSignalSpy finished(station, &Station::deviceFinished);
    QSignalSpy notices(station, &Station::notice);
    QSignalSpy ready(station, &Station::deviceReady);
    station->start();
    const QString link = bench.link(QStringLiteral("FLAKY"));
    QVERIFY(QFile::link(board->slavePath(), link));
    // A restart after each failure: silent a few probes past a short quiet.
    const int restartProbes = DeviceRun::kQuietMs / kProbeIntervalMs + 2;
    for (int failure = 1; failure <= DeviceRun::kFailuresBeforeRemoval; ++failure) {
        QVERIFY(waitUntil([&] { return finished.size() == failure; }, kLongRunMs));
        board->setAutoReply(false);
        QVERIFY(count.more(restartProbes));
        board->setAutoReply(true);
    }
    QVERIFY(count.more(kWatchPolls));
    QCOMPARE(startRequests(*board), DeviceRun::kFailuresBeforeRemoval);
    QCOMPARE(finished.size(), DeviceRun::kFailuresBeforeRemoval);
    QCOMPARE(notices.size(), 1);
    QVERIFY2(notices.at(0).at(0).toString().contains(QStringLiteral("3 times in a row")),
             qPrintable(notices.at(0).at(0).toString()));
    QCOMPARE(station->totals().failed, DeviceRun::kFailuresBeforeRemoval);

    // Removed: silent for the settle time. The next board is tried.
    const int readyBefore = int(ready.size());
    board->setAutoReply(false);
    QVERIFY(waitUntil([&] { return ready.size() > readyBefore; }, kLongRunMs));
    board->setAutoReply(true);
    QVERIFY(waitUntil([&] { return finished.size() == DeviceRun::kFailuresBeforeRemoval + 1; },
                      kLongRunMs));
    QCOMPARE(startRequests(*board), DeviceRun::kFailuresBeforeRemoval + 1);
    // The retries were the first board's; the board after its removal is a new one.
    QCOMPARE(station->totals().firstTried, 2);
    QCOMPARE(station->totals().firstUpdated, 0);
}

// A scanner started again lets go of the folder it watched before: no
// descriptor is left behind.
void TestStationCore::scannerStartedTwice()
{
    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    const QString pattern = dir.filePath(QStringLiteral("usb-*"));
    const auto descriptors = [] { return QDir(QStringLiteral("/proc/self/fd")).count(); };
    PortScanner scanner;
    scanner.start(pattern);
    const auto once = descriptors();
    scanner.start(pattern);
    QCOMPARE(descriptors(), once);
    scanner.stop();
}

// A board seen just before Stop, the watcher's news of it still on its way
// while the run under way's record is written: the stopping station starts
// no run for it.
void TestStationCore::seenAtStop()
{
    Bench bench;
    QVERIFY(bench.make());
    const auto underWay = bench.open();
    const auto late = bench.open();
    QVERIFY(underWay && late);
    underWay->setAutoReply(false);
    Station::Settings settings = bench.watching();
    settings.logPath = bench.log;
    Station *const station = bench.create(settings);
    QVERIFY2(station, qPrintable(bench.problem));
    QSignalSpy added(station, &Station::deviceAdded);
    QSignalSpy done(station, &Station::done);
    station->start();
    QVERIFY(QFile::link(underWay->slavePath(), bench.link(QStringLiteral("UNDERWAY"))));
    QVERIFY(waitUntil([&] { return underWay->frameCount() > 0; }));
    QVERIFY(QFile::link(late->slavePath(), bench.link(QStringLiteral("LATE"))));
    // The event loop held while the watcher's thread sees the new path: its
    // news waits in the queue when Stop comes.
    QThread::msleep(kWatchPolls * PortWatcher::kPollMs);
    station->stop();
    QCOMPARE(station->lifecycle(), Station::Lifecycle::stopping);
    QVERIFY(waitUntil([&] { return done.size() == 1; }));
    QTest::qWait(kWatchPolls * PortWatcher::kPollMs);
    QCOMPARE(added.size(), 1);
    QCOMPARE(late->frameCount(), 0);
    QCOMPARE(station->totals().stopped, 1);
    QCOMPARE(station->lifecycle(), Station::Lifecycle::ended);
}

// One device, one run, for every face: two names of one device among the
// given ports make no station.
void TestStationCore::oneDeviceOneRun_data()
{
    QTest::addColumn<QString>("first");
    QTest::addColumn<QString>("second");
    QTest::addColumn<QString>("problem"); // empty: a station is made
    QTest::newRow("a port given twice") << "dev"
                                        << "dev"
                                        << "port %1 is given twice";
    QTest::newRow("a link and its target") << "dev"
                                           << "link"
                                           << "ports %1 and %2 are the same device";
    QTest::newRow("two links to one device") << "link"
                                             << "link2"
                                             << "ports %1 and %2 are the same device";
    QTest::newRow("two devices") << "dev"
                                 << "other"
                                 << "";
}

void TestStationCore::oneDeviceOneRun()
{
    QFETCH(QString, first);
    QFETCH(QString, second);
    QFETCH(QString, problem);
    Bench bench;
    QVERIFY(bench.make());
    const auto device = bench.open();
    const auto other = bench.open();
    QVERIFY(device && other);
    const QString link = bench.dir.filePath(QStringLiteral("link"));
    const QString link2 = bench.dir.filePath(QStringLiteral("link2"));
    QVERIFY(QFile::link(device->slavePath(), link));
    QVERIFY(QFile::link(link, link2));
    const QHash<QString, QString> paths = {{QStringLiteral("dev"), device->slavePath()},
                                           {QStringLiteral("link"), link},
                                           {QStringLiteral("link2"), link2},
                                           {QStringLiteral("other"), other->slavePath()}};
    const Station *const station =
        bench.create(bench.given({paths.value(first), paths.value(second)}));
    QCOMPARE(station == nullptr, !problem.isEmpty());
    QCOMPARE(bench.problem, problem.isEmpty() ? QString()
                            : first == second
                                ? problem.arg(paths.value(first))
                                : problem.arg(paths.value(first), paths.value(second)));
}

// A name that goes and comes back twice before its board answers: each
// run cut short is recorded as lost, and the board is updated once, by the
// run on the name as it is at last.
void TestStationCore::goneAndBackTwiceBeforeAnswering()
{
    constexpr int kComebacks = 2;
    Bench bench;
    QVERIFY(bench.make());
    const auto board = bench.open();
    QVERIFY(board);
    board->setAutoReply(false);
    Station::Settings settings = bench.watching();
    settings.logPath = bench.log;
    Station *const station = bench.create(settings);
    QVERIFY2(station, qPrintable(bench.problem));
    QSignalSpy added(station, &Station::deviceAdded);
    QSignalSpy gone(station, &Station::deviceGone);
    station->start();
    const QString link = bench.link(QStringLiteral("BOARD"));
    QVERIFY(QFile::link(board->slavePath(), link));
    for (int comeback = 1; comeback <= kComebacks; ++comeback) {
        const int probes = board->frameCount();
        QVERIFY(waitUntil([&] { return board->frameCount() > probes; }));
        QVERIFY(QFile::remove(link));
        QVERIFY(waitUntil([&] { return gone.size() == comeback; }));
        QVERIFY(QFile::link(board->slavePath(), link));
        QVERIFY(waitUntil([&] { return added.size() == comeback + 1; }));
    }
    board->setAutoReply(true);
    QVERIFY(waitUntil([&] { return station->totals().updated == 1; }, kLongRunMs));
    QTest::qWait(kWatchPolls * PortWatcher::kPollMs);

    QCOMPARE(startRequests(*board), 1);
    QCOMPARE(added.size(), 1 + kComebacks);
    const Station::Board now = station->board(link);
    QCOMPARE(now.state, Station::BoardState::finished);
    QCOMPARE(now.runs, 1 + kComebacks);
    QStringList results;
    for (const PortReport &report : station->history(link))
        results << PortReport::resultName(report.result);
    QCOMPARE(results, (QStringList{"lost", "lost", "updated"}));
    QCOMPARE(logRecords(bench.log).size(), 1 + kComebacks);
}

// Boards whose path went are forgotten past kGoneBoards, the one gone
// longest first; a board whose run is under way never is, however many go.
void TestStationCore::underWayNeverEvicted()
{
    Bench bench;
    QVERIFY(bench.make());
    const auto deaf = bench.open();
    QVERIFY(deaf);
    deaf->setAutoReply(false);
    Station *const station = bench.create(bench.watching());
    QVERIFY2(station, qPrintable(bench.problem));
    QSignalSpy gone(station, &Station::deviceGone);
    station->start();
    const QString underWay = bench.link(QStringLiteral("UNDERWAY"));
    QVERIFY(QFile::link(deaf->slavePath(), underWay));
    QVERIFY(waitUntil([&] { return deaf->frameCount() > 0; }));
    // Names that lead to no serial line: each board fails at once.
    constexpr int kBoards = BoardBook::kGoneBoards + 4;
    for (int i = 0; i < kBoards; ++i) {
        const QString name = bench.link(QStringLiteral("B%1").arg(i));
        QFile file(name);
        QVERIFY(file.open(QIODevice::WriteOnly));
        file.close();
        QVERIFY(waitUntil([&] { return station->totals().failed == i + 1; }));
        QVERIFY(QFile::remove(name));
        QVERIFY(waitUntil([&] { return gone.size() == i + 1; }));
    }
    const QList<Station::Board> boards = station->boards();
    QCOMPARE(boards.size(), 1 + BoardBook::kGoneBoards);
    QCOMPARE(boards.first().port, underWay);
    QCOMPARE(boards.first().state, Station::BoardState::finding);
    QCOMPARE(station->board(underWay).state, Station::BoardState::finding);
    QCOMPARE(station->totals().running, 1);
}

QTEST_GUILESS_MAIN(TestStationCore)
#include "tst_stationcore.moc"
