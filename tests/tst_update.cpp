// The update engine's state machine on a pseudo-terminal, no widget: its
// answer to every reply in every state, frames that are no reply, replies
// cut or packed by the line, and the run contract (one finished() per run,
// warnings on the way, no face code run inside the engine's reply handling).
#include "enginefixture.h"

#include <QDir>
#include <QFileInfo>
#include <QTest>

#include <fcntl.h>
#include <unistd.h>

#include <set>
#include <utility>

using namespace vorby;

// Checks the update engine at two levels. rules() feeds a phase, an event and facts to
// Updater::next() and compares the returned Step, with no port or timer involved. The other tests
// run a live engine against a simulated device: the test brings the run to a state, notes the
// frame and signal counts, causes one event, then compares what went out, what was signalled and
// the state reached. The counts must be taken before the event, and many tests end with a quiet
// wait of kQuietMs to show that nothing more follows. Each test builds its own fixture, so no run
// leaks into the next.
class TestUpdate : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    // Qt Test pairs a slot with its table by name: rules() runs once for each row rules_data()
    // adds. Renaming one of a pair without the other leaves the test without its rows.
    void rules_data();
    void rules();
    void transitions_data();
    void transitions();
    void framesThatAreNoReply_data();
    void framesThatAreNoReply();
    void twoRepliesInOneRead();
    void frameSplitOverTwoReads();
    void probesRepeatWhileSilent();
    void answeredAfterTimeout_data();
    void answeredAfterTimeout();
    void onceFinishedAfterWarnings_data();
    void onceFinishedAfterWarnings();
    void versionReportedBeforeAutoDownload();
    void faceStopsOnVersion();
    void idleAfterEnding_data();
    void idleAfterEnding();
    void writeRefusedAfterReply();
};

namespace {

using Outcome = Updater::Outcome;
using State = Updater::State;

// The 8-byte image of the reference run.
const QByteArray kImage8 = EngineFixture::bytes({0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77, 0x88});
// Stands in the sent column for "no frame may go out". It is negative, so it can't equal a message
// type, which is one byte.
constexpr int kNone = -1;

// What a row expects the engine to report besides its state.
enum class Report
{
    nothing,  // no signal but the state's
    probing,  // the probe went unanswered: another is out
    version,  // versionReceived
    warning,  // stalled() with the row's outcome, once
    finished, // finished() with the row's outcome, once
};

} // namespace

// Types used as test columns must be known to QVariant, and the macro has to stand outside any
// namespace. Phase and Event need no line here: QMetaEnum::fromType() already requires them to be
// registered enums.
Q_DECLARE_METATYPE(Report)
Q_DECLARE_METATYPE(Updater::Facts)
Q_DECLARE_METATYPE(Updater::Step)

void TestUpdate::initTestCase()
{
    // Qt Test runs this once before the first test. Results are later read back out of recorded
    // signal arguments with value<Updater::Result>().
    qRegisterMetaType<Updater::Result>();
}

// Every rule of the engine, pure: each (phase, event) pair a rule names,
// and every other pair, generated, changing nothing even with facts that
// would move a rule.
void TestUpdate::rules_data()
{
    using Phase = Updater::Phase;
    using Event = Updater::Event;
    using Step = Updater::Step;
    using Send = Updater::Send;
    using Ending = Updater::Ending;
    using Action = Updater::Action;
    using Said = Updater::Report;
    using Facts = Updater::Facts;
    // The order and the types of these columns must match what the row lambda streams in, and
    // rules() fetches them by these names.
    QTest::addColumn<Phase>("from");
    QTest::addColumn<Event>("event");
    QTest::addColumn<Facts>("facts");
    QTest::addColumn<Step>("step");

    // The meta enums give the rows readable names and let the loops below walk the phases and
    // events from the enum itself, so a new enumerator gets its rows without an edit here.
    const QMetaEnum phases = QMetaEnum::fromType<Phase>();
    const QMetaEnum events = QMetaEnum::fromType<Event>();
    // Filled by row() and read by the last loop, which adds an "ignored" row for each pair not in
    // it. A rule added with QTest::addRow() directly would therefore also be expected to change
    // nothing.
    std::set<std::pair<Phase, Event>> named;
    // Adds one row and notes its pair as named. The row's name is built from both, such as
    // "finding, timeout: probed again", so the same pair can appear several times with different
    // facts as long as the text differs.
    const auto row = [&](const char *what, Phase from, Event event, const Facts &facts,
                         const Step &step) {
        named.insert({from, event});
        QTest::addRow("%s, %s: %s", phases.valueToKey(int(from)), events.valueToKey(int(event)),
                      what)
            << from << event << facts << step;
    };
    // A Step with only its target set and the rest at the defaults. It also serves as the base for
    // real moves: stays(Phase::ready) used from Phase::asking expects a change of phase.
    const auto stays = [](Phase at) {
        Step step;
        step.to = at;
        return step;
    };
    // The end of a run: back to idle, with the timer stopped so that no time-out can fire after
    // the outcome was given.
    const auto ends = [](Outcome outcome) {
        Step step;
        step.to = Phase::idle;
        step.ending = Ending::run;
        step.outcome = outcome;
        step.stopTimer = true;
        return step;
    };
    // A warning keeps the run alive: no ending is set and, unlike in ends(), the timer isn't asked
    // to stop.
    const auto warns = [](Phase to, Outcome outcome) {
        Step step;
        step.to = to;
        step.report = Said::stalled;
        step.outcome = outcome;
        return step;
    };
    const Facts none;
    // Builds facts from the defaults and lets the caller set just those its row depends on, so
    // each row shows which facts decide it.
    const auto with = [](auto set) {
        Facts facts;
        set(facts);
        return facts;
    };

    // The phases in which a run is under way. idle, watching and readyIdle are left out, so start,
    // watch, stop and a lost line expect Ending::none from them. A new phase that counts as a run
    // must be added here, or its rows expect no ending.
    const QList<Phase> runs = {Phase::finding,          Phase::asking,
                               Phase::askingStalled,    Phase::ready,
                               Phase::taking,           Phase::starting,
                               Phase::startingStalled,  Phase::startingRefused,
                               Phase::streaming,        Phase::streamingStalled,
                               Phase::streamingRefused, Phase::ending,
                               Phase::endingStalled};
    for (int i = 0; i < phases.keyCount(); ++i) {
        // Goes through value(), not the loop index, because an enumerator's position need not
        // equal its value.
        const auto from = Phase(phases.value(i));
        const bool run = runs.contains(from);
        // A new run, or watching, ends whatever ran before as stopped.
        for (const Event event : {Event::start, Event::watch}) {
            Step step;
            step.to = event == Event::start ? Phase::finding : Phase::watching;
            step.ending = run ? Ending::run : Ending::none;
            // Set even where no run ends: rules() compares the outcome only when the step has an
            // ending or a stalled report, so for the other phases it is not looked at.
            step.outcome = Outcome::stopped;
            step.action = Action::openPort;
            step.send = Send::findRequest;
            step.stopTimer = true;
            row(run ? "the run before stopped, the port opened, a probe"
                    : "the port opened, a probe",
                from, event, none, step);
        }
        Step stop;
        stop.to = Phase::idle;
        stop.ending = run ? Ending::run : Ending::none;
        stop.outcome = Outcome::stopped;
        stop.action = Action::closePort;
        stop.stopTimer = true;
        row(run ? "closed, stopped" : "closed", from, Event::stop, none, stop);
        // Differs from stop in three places: the outcome, no closePort action, and the portClosed
        // report. The copy is taken after the stop row was streamed, and that row holds its own
        // copy.
        Step lost = stop;
        lost.outcome = Outcome::lineLost;
        lost.action = Action::none;
        lost.report = Said::portClosed;
        row(run ? "lost, told" : "told", from, Event::lineLost, none, lost);
    }

    // The same refusal has two results: a run in finding ends with portError, while watching has
    // no run to end and falls back to idle without a report.
    row("a run: over, port error", Phase::finding, Event::portRefused, none,
        ends(Outcome::portError));
    row("watching: idle", Phase::watching, Event::portRefused, none, stays(Phase::idle));

    // One step for two cases. From idle the reply comes unasked and begins a run; from finding it
    // answers a probe. idleAfterEnding() checks the idle case on a live engine.
    Step asks;
    asks.to = Phase::asking;
    asks.send = Send::versionRequest;
    asks.stopTimer = true;
    row("a device answering unasked begins a run", Phase::idle, Event::findReply, none, asks);
    row("found: the version asked", Phase::finding, Event::findReply, none, asks);
    // A silence while finding sends another probe and leaves the timer alone. Only findExpired
    // turns the same event into the end of the run.
    Step probes = stays(Phase::finding);
    probes.send = Send::findRequest;
    probes.report = Said::probing;
    row("probed again", Phase::finding, Event::timeout, none, probes);
    row("probed long enough: no device", Phase::finding, Event::timeout,
        with([](Facts &f) { f.findExpired = true; }), ends(Outcome::noDevice));
    // Watching only tells that a device is there: it stays in its phase and sends no
    // versionRequest, where finding would go on to ask.
    Step answered = stays(Phase::watching);
    answered.report = Said::answered;
    row("answered, no run", Phase::watching, Event::findReply, none, answered);
    // The row sets findExpired on purpose: the fact that ends a run in finding must have no effect
    // on watching.
    Step watchProbes = stays(Phase::watching);
    watchProbes.send = Send::findRequest;
    watchProbes.report = Said::probing;
    row("probed again, never given up", Phase::watching, Event::timeout,
        with([](Facts &f) { f.findExpired = true; }), watchProbes);

    for (const Phase from : {Phase::asking, Phase::askingStalled}) {
        Step version = stays(Phase::ready);
        version.report = Said::versionReceived;
        version.stopTimer = true;
        row("ready", from, Event::versionReply, none, version);
        // Reuses the step of the row above with one flag more. The versionReceived report stays,
        // so the download comes on top of it and does not replace it;
        // versionReportedBeforeAutoDownload() checks the order on a live engine.
        version.thenDownload = true;
        row("ready, automatic download", from, Event::versionReply,
            with([](Facts &f) { f.autoDownload = true; }), version);
        row("silence: warned", from, Event::timeout, none,
            warns(Phase::askingStalled, Outcome::versionTimeOut));
        // The timer can expire when an answer has already arrived but is not handled yet. The
        // time-out must then do nothing, or a device that did answer would be warned about. The
        // phase is kept as it is, stalled or not.
        row("an answer waiting: nothing", from, Event::timeout,
            with([](Facts &f) { f.answerWaiting = true; }), stays(from));
    }

    // Stalled: giving up ends the run with the warning's outcome.
    for (const Phase from :
         {Phase::askingStalled, Phase::startingStalled, Phase::startingRefused,
          Phase::streamingStalled, Phase::streamingRefused, Phase::endingStalled})
        row("over with the warning", from, Event::giveUp,
            with([](Facts &f) { f.problem = Outcome::timeOut; }), ends(Outcome::timeOut));

    // Both phases take the same steps. readyIdle is where a refused file leaves the engine when
    // the download is not automatic, and it has to accept another download.
    for (const Phase from : {Phase::ready, Phase::readyIdle}) {
        Step take = stays(from);
        take.action = Action::takeImage;
        row("the image taken", from, Event::download, none, take);
        row("the file being taken", from, Event::imageLoading, none, stays(Phase::taking));
        // An image can reach the start request in two ways: directly, when imageTaken comes in
        // ready, or through taking, when imageLoading came first. Both expect the same step, which
        // is spelled out again below for taking.
        Step begins = stays(Phase::starting);
        begins.action = Action::beginTransfer;
        begins.send = Send::startRequest;
        row("the batch's image: the start request", from, Event::imageTaken, none, begins);
        // Ending::here, not Ending::run: the attempt is over but the engine goes to readyIdle
        // instead of idle, so the next download needs no new search for the device.
        Step refusedHere = stays(Phase::readyIdle);
        refusedHere.ending = Ending::here;
        refusedHere.outcome = Outcome::fileVacant;
        row("a face may press again", from, Event::fileRefused,
            with([](Facts &f) { f.problem = Outcome::fileVacant; }), refusedHere);
        // With automatic download the same refusal ends the run and goes to idle, as after any
        // other ending built by ends().
        Step refusedAuto = ends(Outcome::fileVacant);
        row("automatic download: over", from, Event::fileRefused, with([](Facts &f) {
                f.problem = Outcome::fileVacant;
                f.autoDownload = true;
            }),
            refusedAuto);
    }
    Step begins = stays(Phase::starting);
    begins.action = Action::beginTransfer;
    begins.send = Send::startRequest;
    row("taken: the start request", Phase::taking, Event::imageTaken, none, begins);
    row("the file failed", Phase::taking, Event::imageFailed,
        with([](Facts &f) { f.problem = Outcome::fileUnreadable; }), ends(Outcome::fileUnreadable));

    // The transfer: the device asks, the host answers.
    const QList<Phase> transfer = {Phase::starting,         Phase::startingStalled,
                                   Phase::startingRefused,  Phase::streaming,
                                   Phase::streamingStalled, Phase::streamingRefused};
    // The six transfer phases answer a dataRequest alike. Only two things depend on the phase:
    // which refused phase a bad offset leads to, and whether a good request reports progressReset.
    for (const Phase from : transfer) {
        const bool refused = from == Phase::startingRefused || from == Phase::streamingRefused;
        const bool atStart = from == Phase::starting || from == Phase::startingStalled ||
                             from == Phase::startingRefused;
        // The first good request after a refusal reports progressReset; after a mere silence it
        // doesn't. onceFinishedAfterWarnings() sees the same as one reset for a bad offset and
        // none for a silence.
        const Said back = refused ? Said::progressReset : Said::nothing;
        Step packet = stays(Phase::streaming);
        packet.send = Send::dataPacket;
        packet.stopTimer = true;
        packet.takeOffset = true;
        packet.report = back;
        // inWindow and fileChanged together decide whether a packet goes out. Held bytes are sent
        // whether or not the file changed, and bytes not held are sent if it did not change. Only
        // the fourth case, not held and changed, ends the run.
        row("held: a packet", from, Event::dataRequest, with([](Facts &f) { f.inWindow = true; }),
            packet);
        row("not held: a packet", from, Event::dataRequest, none, packet);
        row("held, the file rewritten: a packet all the same", from, Event::dataRequest,
            with([](Facts &f) {
                f.inWindow = true;
                f.fileChanged = true;
            }),
            packet);
        Step changed = ends(Outcome::fileChanged);
        // The offset is taken over even though the run ends here, as in the incomplete case below.
        // The badOffset warning does not take it.
        changed.takeOffset = true;
        row("not held, the file rewritten: over", from, Event::dataRequest,
            with([](Facts &f) { f.fileChanged = true; }), changed);
        // atEnd and whole are set as well, to show that namesNoByte is looked at first: without it
        // the same facts would lead to the end request.
        row("no byte: refused, warned", from, Event::dataRequest, with([](Facts &f) {
                f.namesNoByte = true;
                f.atEnd = true;
                f.whole = true;
            }),
            warns(atStart ? Phase::startingRefused : Phase::streamingRefused, Outcome::badOffset));
        // The end request needs both atEnd and whole. With atEnd alone the next row expects
        // incomplete, and with fileChanged added the run ends as fileChanged even though every
        // group was sent.
        Step end = stays(Phase::ending);
        end.send = Send::endRequest;
        end.stopTimer = true;
        end.takeOffset = true;
        end.report = back;
        row("the end, every group sent: the end request", from, Event::dataRequest,
            with([](Facts &f) {
                f.atEnd = true;
                f.whole = true;
            }),
            end);
        Step incomplete = ends(Outcome::incomplete);
        incomplete.takeOffset = true;
        row("the end, a group never sent: over, no end request", from, Event::dataRequest,
            with([](Facts &f) { f.atEnd = true; }), incomplete);
        row("the end, the file rewritten: over", from, Event::dataRequest, with([](Facts &f) {
                f.atEnd = true;
                f.whole = true;
                f.fileChanged = true;
            }),
            changed);
    }
    // Named for streaming only. In every other phase the pair falls to the last loop, which
    // expects it to be ignored.
    row("a block unread: over", Phase::streaming, Event::blockUnread,
        with([](Facts &f) { f.problem = Outcome::fileChanged; }), ends(Outcome::fileChanged));
    for (const Phase from : {Phase::ending, Phase::endingStalled})
        row("updated", from, Event::endReply, none, ends(Outcome::updated));
    // The six transfer phases and the two of the ending: the device may cancel in each of them,
    // even after the end request went out.
    for (const Phase from : transfer + QList<Phase>{Phase::ending, Phase::endingStalled}) {
        row("cancelled", from, Event::cancelReply, none, ends(Outcome::cancelled));
        row("an answer waiting: nothing", from, Event::timeout,
            with([](Facts &f) { f.answerWaiting = true; }), stays(from));
    }
    // The stalled phase is its own target, so the rule alone would report again at a second
    // time-out. That one silence brings one warning is checked on the live engine, in
    // transitions().
    for (const Phase from : {Phase::starting, Phase::startingStalled})
        row("silence: warned", from, Event::timeout, none,
            warns(Phase::startingStalled, Outcome::timeOut));
    for (const Phase from : {Phase::streaming, Phase::streamingStalled})
        row("silence: warned", from, Event::timeout, none,
            warns(Phase::streamingStalled, Outcome::timeOut));
    for (const Phase from : {Phase::ending, Phase::endingStalled})
        row("silence: warned", from, Event::timeout, none,
            warns(Phase::endingStalled, Outcome::timeOut));
    // The refused phase must outlast the silence: moving to a stalled phase would lose the
    // progressReset that the next good request still owes.
    for (const Phase from : {Phase::startingRefused, Phase::streamingRefused})
        row("silence: warned, the refusal kept", from, Event::timeout, none,
            warns(from, Outcome::timeOut));

    // No rule: nothing changes, whatever the facts say.
    Facts busy;
    // inWindow is left unset, so that fileChanged would count if a transfer rule were reached by
    // mistake.
    busy.autoDownload = true;
    busy.findExpired = true;
    busy.atEnd = true;
    busy.whole = true;
    busy.fileChanged = true;
    busy.problem = Outcome::fileUnreadable;
    for (int s = 0; s < phases.keyCount(); ++s) {
        for (int e = 0; e < events.keyCount(); ++e) {
            const auto from = Phase(phases.value(s));
            const auto event = Event(events.value(e));
            // Skips by pair, not by facts. A pair that has one row above gets none here, so each
            // further combination of facts that matters needs its own row there.
            if (named.count({from, event}) > 0)
                continue;
            QTest::addRow("%s, %s: ignored", phases.key(s), events.key(e))
                << from << event << busy << stays(from);
        }
    }
}

void TestUpdate::rules()
{
    QFETCH(Updater::Phase, from);
    QFETCH(Updater::Event, event);
    QFETCH(Updater::Facts, facts);
    QFETCH(Updater::Step, step);
    // next() gets all it depends on as arguments, so rules() needs no fixture and no order among
    // its rows.
    const Updater::Step taken = Updater::next(from, event, facts);
    QCOMPARE(taken.to, step.to);
    QCOMPARE(taken.ending, step.ending);
    // The outcome has a meaning only with an ending or a stalled report. In other steps it holds
    // whatever was left in it, and comparing it would fail rows that are right.
    if (taken.ending != Updater::Ending::none || taken.report == Updater::Report::stalled)
        QCOMPARE(taken.outcome, step.outcome);
    QCOMPARE(taken.action, step.action);
    QCOMPARE(taken.send, step.send);
    QCOMPARE(taken.report, step.report);
    QCOMPARE(taken.stopTimer, step.stopTimer);
    QCOMPARE(taken.takeOffset, step.takeOffset);
    QCOMPARE(taken.thenDownload, step.thenDownload);
}

// Each row: a run brought to a state by a scripted device, then one event. A
// reply the state does not take changes nothing: the response timer runs on
// from the last frame sent, so probing goes on and silence still ends in the
// state's warning.
void TestUpdate::transitions_data()
{
    // from and to are State values as numbers, 0 for stateFind up to 5 for stateEnd. A row whose
    // run finishes expects 0, since an ended run goes back to stateFind.
    QTest::addColumn<int>("from");
    // Either a key of the reply table in transitions() or one of the names handled there by hand:
    // timeout, download, dataRequestJunk and dataRequestRest.
    QTest::addColumn<QString>("event");
    QTest::addColumn<int>("sent");
    QTest::addColumn<Report>("report");
    QTest::addColumn<Outcome>("outcome");
    QTest::addColumn<int>("to");

    // Kept as int so that a message type and kNone fit the same column.
    const int find = typeByte(MessageType::findRequest);
    const int version = typeByte(MessageType::versionRequest);
    const int start = typeByte(MessageType::startRequest);
    const int packet = typeByte(MessageType::dataPacket);
    const int end = typeByte(MessageType::endRequest);
    const Outcome none = Outcome::updated; // not looked at
    const Outcome noVersion = Outcome::versionTimeOut;
    const Report probing = Report::probing;
    const Report warning = Report::warning;

    // In state 0 an ignored reply is still followed by a findRequest. That frame is not an answer
    // but the timer's next probe, which is why these rows expect the same as the plain time-out.
    QTest::newRow("0 time-out") << 0 << "timeout" << find << probing << none << 0;
    QTest::newRow("0 findReply") << 0 << "findReply" << version << Report::nothing << none << 1;
    QTest::newRow("0 versionReply") << 0 << "versionReply" << find << probing << none << 0;
    QTest::newRow("0 dataRequest") << 0 << "dataRequest" << find << probing << none << 0;
    QTest::newRow("0 endReply") << 0 << "endReply" << find << probing << none << 0;
    QTest::newRow("0 cancelReply") << 0 << "cancelReply" << find << probing << none << 0;
    QTest::newRow("0 other type") << 0 << "type85" << find << probing << none << 0;

    // From here on the timer sends nothing again: silence shows up as a warning, and an ignored
    // reply leads to the same warning as no reply.
    QTest::newRow("1 time-out") << 1 << "timeout" << kNone << warning << noVersion << 1;
    QTest::newRow("1 versionReply") << 1 << "versionReply" << kNone << Report::version << none << 2;
    QTest::newRow("1 findReply") << 1 << "findReply" << kNone << warning << noVersion << 1;
    QTest::newRow("1 dataRequest") << 1 << "dataRequest" << kNone << warning << noVersion << 1;
    QTest::newRow("1 cancelReply") << 1 << "cancelReply" << kNone << warning << noVersion << 1;

    // Once the version is in, the timer is stopped, so an ignored reply in state 2 is followed by
    // neither a frame nor a warning.
    QTest::newRow("2 Download") << 2 << "download" << start << Report::nothing << none << 3;
    QTest::newRow("2 findReply") << 2 << "findReply" << kNone << Report::nothing << none << 2;
    QTest::newRow("2 versionReply") << 2 << "versionReply" << kNone << Report::nothing << none << 2;
    QTest::newRow("2 dataRequest") << 2 << "dataRequest" << kNone << Report::nothing << none << 2;

    QTest::newRow("3 dataRequest") << 3 << "dataRequest" << packet << Report::nothing << none << 4;
    QTest::newRow("3 dataRequest, bytes 6 7 junk")
        << 3 << "dataRequestJunk" << packet << Report::nothing << none << 4;
    // The end asked for before the image was: no end request, the run ends.
    QTest::newRow("3 dataRequest at the end")
        << 3 << "dataRequestEnd" << kNone << Report::finished << Outcome::incomplete << 0;
    QTest::newRow("3 cancelReply")
        << 3 << "cancelReply" << kNone << Report::finished << Outcome::cancelled << 0;
    QTest::newRow("3 endReply") << 3 << "endReply" << kNone << warning << Outcome::timeOut << 3;
    QTest::newRow("3 time-out") << 3 << "timeout" << kNone << warning << Outcome::timeOut << 3;
    // A second download() changes nothing: the timer runs on to its warning.
    QTest::newRow("3 Download") << 3 << "download" << kNone << warning << Outcome::timeOut << 3;

    // State 4 is reached with the group at 4 still unsent. The end at 8 is then incomplete, while
    // dataRequestRest fetches the group at 4 first and gets the end request.
    QTest::newRow("4 dataRequest") << 4 << "dataRequest" << packet << Report::nothing << none << 4;
    QTest::newRow("4 dataRequest at the end, a group never asked for")
        << 4 << "dataRequestEnd" << kNone << Report::finished << Outcome::incomplete << 0;
    QTest::newRow("4 dataRequest at the end, every group asked for")
        << 4 << "dataRequestRest" << end << Report::nothing << none << 5;
    QTest::newRow("4 cancelReply")
        << 4 << "cancelReply" << kNone << Report::finished << Outcome::cancelled << 0;
    QTest::newRow("4 endReply") << 4 << "endReply" << kNone << warning << Outcome::timeOut << 4;
    QTest::newRow("4 findReply") << 4 << "findReply" << kNone << warning << Outcome::timeOut << 4;
    QTest::newRow("4 time-out") << 4 << "timeout" << kNone << warning << Outcome::timeOut << 4;
    QTest::newRow("4 Download") << 4 << "download" << kNone << warning << Outcome::timeOut << 4;

    QTest::newRow("5 endReply") << 5 << "endReply" << kNone << Report::finished << Outcome::updated
                                << 0;
    // After the end request no more data is served: the request is ignored and the silence goes on
    // to its warning.
    QTest::newRow("5 dataRequest")
        << 5 << "dataRequest" << kNone << warning << Outcome::timeOut << 5;
    // The device refused the image it received: cancelled, not a silence.
    QTest::newRow("5 cancelReply")
        << 5 << "cancelReply" << kNone << Report::finished << Outcome::cancelled << 0;
    QTest::newRow("5 time-out") << 5 << "timeout" << kNone << warning << Outcome::timeOut << 5;
    QTest::newRow("5 Download") << 5 << "download" << kNone << warning << Outcome::timeOut << 5;
}

void TestUpdate::transitions()
{
    QFETCH(int, from);
    QFETCH(QString, event);
    QFETCH(int, sent);
    QFETCH(Report, report);
    QFETCH(Outcome, outcome);
    QFETCH(int, to);

    EngineFixture f(false);
    f.start(f.writeFile(QStringLiteral("fw.vyf"), kImage8));
    QVERIFY(f.reach(from, kImage8.size()));
    if (event == QLatin1String("dataRequestRest")) {
        // The rest of the image first: the end then finds it all sent.
        const int before = f.device.frameCount();
        // Waits for the packet before the counts below are taken, otherwise it could pass for the
        // answer to the event. The event is then renamed, so the ordinary table sends the request
        // for the end.
        f.device.ask(4);
        QCOMPARE(f.nextFrame(before).type(), quint8(MessageType::dataPacket));
        event = QStringLiteral("dataRequestEnd");
    }
    // Warnings before the event (a slow machine) are not the row's.
    f.stalled.clear();
    // The baseline for everything checked below. It has to follow the preparation and precede the
    // event; the number also serves as the index of the next frame.
    const int frames = f.device.frameCount();
    const int replies = int(f.replies.size());
    const int probes = int(f.probing.size());

    const bool isReply = event != QLatin1String("timeout") && event != QLatin1String("download");
    if (event == QLatin1String("download")) {
        f.updater.download();
    } else if (event == QLatin1String("dataRequestJunk")) {
        // Only bytes 6 and 7 are overwritten. The offset before them still says 4, so the packet
        // expected is the same as for the plain dataRequest.
        QByteArray payload = DeviceSim::replyPayload(MessageType::dataRequest, 4);
        payload[6] = char(0xAA);
        payload[7] = char(0x55); // not the CRC byte: replies are not checked
        f.device.sendPayload(payload);
    } else if (isReply) {
        const QHash<QString, QPair<MessageType, quint32>> replyOf = {
            {QStringLiteral("findReply"), {MessageType::findReply, 0}},
            {QStringLiteral("versionReply"), {MessageType::versionReply, 0x0102}},
            {QStringLiteral("dataRequest"), {MessageType::dataRequest, 4}},
            {QStringLiteral("dataRequestEnd"), {MessageType::dataRequest, quint32(kImage8.size())}},
            {QStringLiteral("endReply"), {MessageType::endReply, 0}},
            {QStringLiteral("cancelReply"), {MessageType::cancelReply, 0}},
            {QStringLiteral("type85"), {MessageType(0x85), 0}},
        };
        // value() on an unknown key would return a default pair and send some other reply; a
        // misspelt event in a row fails here instead.
        QVERIFY(replyOf.contains(event));
        f.device.sendReply(replyOf.value(event).first, replyOf.value(event).second);
    }

    if (sent != kNone) {
        // The packet check takes four data bytes and the low byte of the offset: for offset 4 that
        // is the second half of kImage8, 55 66 77 88, then 04.
        const HostFrame frame = f.nextFrame(frames);
        QCOMPARE(int(frame.type()), sent);
        if (sent == typeByte(MessageType::dataPacket))
            QCOMPARE(frame.payload.mid(2, 5).toHex(' '), QByteArray("55 66 77 88 04"));
    } else if (isReply) {
        // There is no frame to wait for here, so the reply has to be settled before the checks
        // below can mean anything.
        QVERIFY(f.settle());
    }
    switch (report) {
    case Report::nothing:
        break;
    case Report::probing:
        // Compared with the count from before the event, because bringing the run to this state
        // may already have recorded probes.
        QVERIFY(waitUntil([&] { return f.probing.size() > probes; }));
        break;
    case Report::version:
        QCOMPARE(f.versions.size(), 1);
        // The reply was sent with the value 0x0102 and the version arrives as its bytes in wire
        // order, lowest first: 02 01 00 00.
        QCOMPARE(f.versions.at(0).at(0).toByteArray().toHex(), QByteArray("02010000"));
        break;
    case Report::warning:
        QVERIFY(waitUntil([&] { return !f.stalled.isEmpty(); }));
        break;
    case Report::finished:
        QVERIFY(f.endsWith(outcome));
        break;
    }
    if (sent == kNone) {
        // Nothing goes out: no reply is answered twice, no time-out resends,
        // and a silence is warned of once.
        QTest::qWait(kQuietMs);
        QCOMPARE(f.device.frameCount(), frames);
    }

    // Whole lists are compared, so in every row a second warning, a stray finished() or a wrong
    // outcome fails, not just a missing one.
    QCOMPARE(f.warnings(), report == Report::warning ? QList<Outcome>{outcome} : QList<Outcome>{});
    QCOMPARE(f.outcomes(), report == Report::finished ? QList<Outcome>{outcome} : QList<Outcome>{});
    QCOMPARE(f.state(), to);
    // Replies the state ignores are still recorded as received, which sets them apart from the
    // frames of framesThatAreNoReply(), where this count must not move.
    if (isReply)
        QVERIFY(f.replies.size() > replies);
}

// Frames that are no reply: the timer runs on (the next probe, the version
// warning) and no reply is reported.
void TestUpdate::framesThatAreNoReply_data()
{
    QTest::addColumn<int>("from");
    QTest::addColumn<QByteArray>("wire");

    // All rows start from a findReply and spoil one thing. In state 0 a frame taken by mistake
    // would move the run to stateVersion. In state 1 a findReply changes nothing anyway, so there
    // the count of replies is what tells.
    const QByteArray reply = DeviceSim::replyPayload(MessageType::findReply);
    QByteArray badTag = reply;
    badTag[0] = char(0x51);
    for (int from : {0, 1}) {
        QTest::addRow("%d marker 5F", from) << from << QByteArray("\x7E\x5F") + reply;
        QTest::addRow("%d host marker", from) << from << QByteArray("\x7E\xFF") + reply;
        // Goes through replyWire(), so the frame around it is a proper one and byte 0 is the only
        // thing wrong. The two rows above put a wrong marker before a good payload.
        QTest::addRow("%d byte 0 not 50", from) << from << DeviceSim::replyWire(badTag);
    }
}

void TestUpdate::framesThatAreNoReply()
{
    QFETCH(int, from);
    QFETCH(QByteArray, wire);

    EngineFixture f(false);
    f.start(f.writeFile(QStringLiteral("fw.vyf"), kImage8));
    QVERIFY(f.reach(from, kImage8.size()));
    const int frames = f.device.frameCount();
    const int probes = int(f.probing.size());
    const qsizetype replies = f.replies.size();
    QVERIFY(f.sendRawSettled(wire));
    QCOMPARE(f.replies.size(), replies);
    // The proof that the timer ran on differs by state: in stateFind it is the next probe, in
    // stateVersion the warning.
    if (from == int(State::stateFind)) {
        QCOMPARE(f.nextFrame(frames).type(), quint8(MessageType::findRequest));
        QVERIFY(waitUntil([&] { return f.probing.size() > probes; }));
    } else {
        QVERIFY(waitUntil([&] { return !f.stalled.isEmpty(); }));
        QCOMPARE(f.warnings(), QList<Outcome>{Outcome::versionTimeOut});
    }
    QCOMPARE(f.state(), from);
    // Checked again after the wait, in case the frame was held back and reported late.
    QCOMPARE(f.replies.size(), replies);
}

void TestUpdate::twoRepliesInOneRead()
{
    EngineFixture f(false);
    f.start(f.writeFile(QStringLiteral("fw.vyf"), kImage8));
    QVERIFY(f.reach(int(State::stateFind), kImage8.size()));
    const int frames = f.device.frameCount();
    // Both replies go out in one write. An engine that handled only the first would be left in
    // stateVersion, with the second reply unread until more bytes came.
    QVERIFY(
        f.sendRawSettled(DeviceSim::replyWire(DeviceSim::replyPayload(MessageType::findReply)) +
                         DeviceSim::replyWire(DeviceSim::replyPayload(MessageType::versionReply))));
    QCOMPARE(f.state(), int(State::stateReady));
    QCOMPARE(f.versions.size(), 1);
    // The versionRequest went out between the two, and nothing after.
    QCOMPARE(f.nextFrame(frames).type(), quint8(MessageType::versionRequest));
    QTest::qWait(kQuietMs);
    // Exactly one frame more: the versionReply is answered with nothing. The empty stalled list
    // shows that it also stopped the timer started by the versionRequest.
    QCOMPARE(f.device.frameCount(), frames + 1);
    QVERIFY(f.stalled.isEmpty());
}

// A dataRequest for offset 0x7E, cut inside the escape of its offset byte.
void TestUpdate::frameSplitOverTwoReads()
{
    EngineFixture f(false);
    // 256 bytes, so that offset 0x7E lies well inside the image.
    const QByteArray image = randomImage(256, 7);
    f.start(f.writeFile(QStringLiteral("fw.vyf"), image));
    QVERIFY(f.reach(int(State::stateStart), image.size()));
    const int frames = f.device.frameCount();
    const QByteArray wire =
        DeviceSim::replyWire(DeviceSim::replyPayload(MessageType::dataRequest, 0x7E));
    // Pins the place of the cut: 7e 5e is the marker, 50 and 82 are the first two payload bytes,
    // and 7d opens the escape for 0x7E. Its second byte comes with the second write.
    QCOMPARE(wire.left(5).toHex(' '), QByteArray("7e 5e 50 82 7d"));

    QVERIFY(f.sendRawSettled(wire.left(5)));
    // Half a frame must have no effect: no change of state and no answer until the rest is there.
    QCOMPARE(f.state(), int(State::stateStart));
    QCOMPARE(f.device.frameCount(), frames);

    QVERIFY(f.sendRawSettled(wire.mid(5)));
    const HostFrame packet = f.nextFrame(frames);
    QCOMPARE(packet.type(), quint8(MessageType::dataPacket));
    // The data starts at the group that holds the offset, 0x7E & ~3 = 0x7C, while byte 6 repeats
    // the offset as it was asked, 0x7E.
    QCOMPARE(packet.payload.mid(2, 4), image.mid(0x7C, 4));
    QCOMPARE(quint8(packet.payload.at(6)), quint8(0x7E));
    QCOMPARE(f.state(), int(State::stateData));
}

void TestUpdate::probesRepeatWhileSilent()
{
    EngineFixture f(false);
    f.start(f.writeFile(QStringLiteral("fw.vyf"), kImage8));
    // Four probes mean three silences between them, which is the least the probing count is
    // checked for below.
    QVERIFY(f.waitFrames(4));
    for (const HostFrame &probe : f.device.frames())
        QCOMPARE(probe.payload.toHex(' '), QByteArray("50 00 00 00 00 00 00 97"));
    QVERIFY(f.probing.size() >= 3); // every probe after the first followed a silence
    QCOMPARE(f.state(), int(State::stateFind));
    QVERIFY(f.finished.isEmpty() && f.stalled.isEmpty());
    // One probe per expiry: never two written together.
    const QList<HostFrame> &probes = f.device.frames();
    for (int i = 1; i < probes.size(); ++i)
        QVERIFY(probes.at(i).readIndex != probes.at(i - 1).readIndex);
}

// A time-out during the transfer only warns: a late request is still served,
// and the run it brought back is healthy: giving up ends only a run that is
// stalled now, at its next silence.
void TestUpdate::answeredAfterTimeout_data()
{
    QTest::addColumn<int>("from");
    QTest::newRow("start sent") << 3;
    QTest::newRow("streaming") << 4;
    QTest::newRow("end sent") << 5;
}

void TestUpdate::answeredAfterTimeout()
{
    QFETCH(int, from);
    EngineFixture f(false);
    f.start(f.writeFile(QStringLiteral("fw.vyf"), kImage8));
    QVERIFY(f.reach(from, kImage8.size()));
    QVERIFY(waitUntil([&] { return !f.stalled.isEmpty(); }));
    QCOMPARE(f.warnings(), QList<Outcome>{Outcome::timeOut});
    // The warning carries the state in which the silence fell, so a face can tell a stall at the
    // start from one in mid-transfer.
    QCOMPARE(f.stalled.at(0).at(0).value<Updater::Result>().state, State(from));
    QCOMPARE(f.state(), from);
    const int frames = f.device.frameCount();
    // After the end request only the endReply is still owed. Coming late, it must end the run as
    // updated, as if there had been no warning.
    if (from == int(State::stateEnd)) {
        f.device.sendReply(MessageType::endReply);
        QVERIFY(f.endsWith(Outcome::updated));
        QCOMPARE(f.state(), int(State::stateFind));
        return;
    }
    // Also the first request of the run when it stalled in state 3; either way the answer moves it
    // to stateData.
    f.device.ask(4);
    const HostFrame packet = f.nextFrame(frames);
    QCOMPARE(packet.payload.mid(1, 6).toHex(' '), QByteArray("04 55 66 77 88 04"));
    QCOMPARE(f.state(), int(State::stateData));
    QCOMPARE(f.stalled.size(), 1);
    // The answer brought the run back from stalled to streaming, and streaming has no rule for
    // giveUp, so the call must do nothing.
    f.updater.giveUp();
    QVERIFY(f.finished.isEmpty());
    // The answer was taken: the next request is served as well.
    f.device.ask(0);
    QCOMPARE(f.nextFrame(frames + 1).type(), quint8(MessageType::dataPacket));
    QVERIFY(f.finished.isEmpty());

    QVERIFY(waitUntil([&] { return f.stalled.size() == 2; }));
    // The same call as before, but now the second warning has put the run in a stalled phase, and
    // it ends with that warning's outcome.
    f.updater.giveUp();
    QVERIFY(f.endsWith(Outcome::timeOut));
    QCOMPARE(f.state(), int(State::stateFind));
}

// A device in the field that stumbles mid-transfer and goes on: each stumble
// is one warning, and the run still ends once, updated, with the whole image.
void TestUpdate::onceFinishedAfterWarnings_data()
{
    QTest::addColumn<QString>("stumble");
    QTest::addColumn<QList<Outcome>>("warnings");
    // How often progressReset is expected. It follows a refused offset, not a silence.
    QTest::addColumn<int>("resets");

    QTest::newRow("silent past the response time, then resumes")
        << "silence" << QList<Outcome>{Outcome::timeOut} << 0;
    QTest::newRow("a bad offset, then a good request")
        << "bad offset" << QList<Outcome>{Outcome::badOffset} << 1;
    QTest::newRow("an offset past the end, then a good request")
        << "past the end" << QList<Outcome>{Outcome::badOffset} << 1;
}

void TestUpdate::onceFinishedAfterWarnings()
{
    QFETCH(QString, stumble);
    QFETCH(QList<Outcome>, warnings);
    QFETCH(int, resets);

    // 32 bytes: replies 1 and 2 find the device, 3 to 11 ask for offsets
    // 0 to 32, 12 ends the transfer.
    constexpr int kSize = 32;
    // Reply n asks for offset 4 * (n - 3), so reply 7 asks for 4 * 4 = 16. This number and
    // kStumbleAt describe the same request and must change together.
    constexpr int kStumbleReply = 7; // the request for offset 16
    constexpr qint64 kStumbleAt = 16;
    EngineFixture f;
    if (stumble == QLatin1String("silence")) {
        DeviceFaults faults;
        // The run has 12 replies, so every seventh hits one of them; the next would be the 14th.
        // An image long enough for 14 replies would be warned about twice.
        faults.delayEvery = kStumbleReply;
        faults.delayMs = 3 * kProbeIntervalMs;
        f.device.setFaults(faults);
    } else {
        // Sent as the device reads the packet before: the device's own next
        // request comes right behind it.
        const quint32 bad = stumble == QLatin1String("bad offset") ? quint32(-kGroupSize)
                                                                   : quint32(kSize + kGroupSize);
        // Fires on the packet just before offset 16 and slips the bad request in ahead of the
        // device's own. As a good request follows at once, no silence arises and badOffset stays
        // the only warning. A negative offset is sent as the quint32 it wraps to.
        connect(&f.device, &DeviceSim::hostFrameReceived, &f, [&f, bad](const HostFrame &frame) {
            if (frame.type() == typeByte(MessageType::dataPacket) &&
                frame.askedOffset == kStumbleAt - kGroupSize)
                f.device.sendRaw(
                    DeviceSim::replyWire(DeviceSim::replyPayload(MessageType::dataRequest, bad)));
        });
    }
    const QByteArray file = randomImage(kSize, 9);
    // Set before start(), so that the version reply itself leads into the transfer and the test
    // need not call download().
    f.updater.setAutoDownload(true);
    f.start(f.writeFile(QStringLiteral("fw.vyf"), file));
    QVERIFY(f.endsWith(Outcome::updated));
    QCOMPARE(f.warnings(), warnings);
    QCOMPARE(f.progressReset.size(), resets);
    QCOMPARE(f.device.image(), paddedImage(file));
    QCOMPARE(f.device.badFrames(), 0);
    // Nothing more after the end: no second finished(), no late warning.
    QTest::qWait(kQuietMs);
    // The same checks as before the wait: the first pass shows the result was right at the end,
    // this one that it stays so.
    QCOMPARE(f.outcomes(), QList<Outcome>{Outcome::updated});
    QCOMPARE(f.warnings(), warnings);
}

// With automatic download the face hears of the version while the engine is
// ready, before the transfer starts: it sees the device found, not a
// transfer already under way.
void TestUpdate::versionReportedBeforeAutoDownload()
{
    EngineFixture f;
    QList<State> states;
    connect(&f.updater, &Updater::stateChanged, &f, [&](State state) { states << state; });
    State stateAtVersion = State::stateFind;
    // Starts at -1, so a signal that never came can't be mistaken for one that came before any
    // change of state.
    qsizetype statesAtVersion = -1;
    // Takes its snapshot inside the signal. Read after the run, the state would already have moved
    // on and the order would be lost.
    connect(&f.updater, &Updater::versionReceived, &f, [&] {
        stateAtVersion = f.updater.currentState();
        statesAtVersion = states.size();
    });
    f.updater.setAutoDownload(true);
    f.start(f.writeFile(QStringLiteral("fw.vyf"), kImage8));
    QVERIFY(f.endsWith(Outcome::updated));
    QCOMPARE(stateAtVersion, State::stateReady);
    QCOMPARE(states.mid(0, 3),
             (QList<State>{State::stateVersion, State::stateReady, State::stateStart}));
    // Two changes were recorded when the version was reported, stateVersion and stateReady, so the
    // engine had not yet gone on to stateStart.
    QCOMPARE(statesAtVersion, 2); // stateStart came after
}

// A face that ends the run when it hears the version (a wrong device, say)
// is obeyed: the engine's own download does not go on behind its back.
void TestUpdate::faceStopsOnVersion()
{
    EngineFixture f;
    // stop() is called from within the signal, while the engine still has the automatic download
    // ahead of it. The engine must look at its state again after the report and not carry out the
    // rest of the old step.
    connect(&f.updater, &Updater::versionReceived, &f, [&f] { f.updater.stop(); });
    f.updater.setAutoDownload(true);
    f.start(f.writeFile(QStringLiteral("fw.vyf"), kImage8));
    QVERIFY(f.endsWith(Outcome::stopped));
    QTest::qWait(kQuietMs);
    QCOMPARE(f.outcomes(), QList<Outcome>{Outcome::stopped});
    QVERIFY(!f.updater.isPortOpen());
    QCOMPARE(f.state(), int(State::stateFind));
    // Checks all frames of the run, since a startRequest sent at any moment would mean the
    // download went on despite the stop.
    for (const HostFrame &frame : f.device.frames())
        QVERIFY(frame.type() != typeByte(MessageType::startRequest));
}

// However a run ends, the engine is left the same way: no time-out pending
// (nothing goes out, no warning comes), the port open, stateFind, and a
// device that answers unasked begins a new run.
void TestUpdate::idleAfterEnding_data()
{
    QTest::addColumn<QString>("how");
    QTest::addColumn<Outcome>("outcome");
    QTest::newRow("updated") << "updated" << Outcome::updated;
    QTest::newRow("cancelled by the device") << "cancelled" << Outcome::cancelled;
    QTest::newRow("the end asked for too early") << "incomplete" << Outcome::incomplete;
    QTest::newRow("no device within the find time-out") << "noDevice" << Outcome::noDevice;
    QTest::newRow("given up after a silence") << "giveUp" << Outcome::timeOut;
    QTest::newRow("an empty file, automatic download") << "emptyFile" << Outcome::fileVacant;
    QTest::newRow("a folder for a file, automatic download") << "folder" << Outcome::fileNotRegular;
}

void TestUpdate::idleAfterEnding()
{
    QFETCH(QString, how);
    QFETCH(Outcome, outcome);
    // Long enough for some probes to go unanswered before the search is given up, and short enough
    // to keep the test quick.
    constexpr int kFindTimeoutMs = 3 * kProbeIntervalMs;

    EngineFixture f(false);
    QString path = f.writeFile(QStringLiteral("fw.vyf"), kImage8);
    if (how == QLatin1String("emptyFile") || how == QLatin1String("folder")) {
        if (how == QLatin1String("emptyFile")) {
            path = f.writeFile(QStringLiteral("empty.vyf"), QByteArray());
        } else {
            path = f.dir.filePath(QStringLiteral("dir.vyf"));
            QVERIFY(QDir().mkpath(path));
        }
        // Needed for both file cases: without automatic download a refused file only leads to
        // readyIdle and the run does not end. The file is first looked at when the version reply
        // starts the download, so the run must get to stateVersion before.
        f.updater.setAutoDownload(true);
        f.start(path);
        QVERIFY(f.reach(int(State::stateVersion), kImage8.size()));
        f.device.sendReply(MessageType::versionReply);
    } else if (how == QLatin1String("noDevice")) {
        // Set before start(), as this case depends on the search running out with no reply sent.
        f.updater.setFindTimeout(kFindTimeoutMs);
        f.start(path);
    } else {
        f.start(path);
        // Only "updated" needs the end request to have gone out, since an endReply counts for
        // nothing earlier. The other cases end from the middle of the transfer.
        QVERIFY(
            f.reach(how == QLatin1String("updated") ? int(State::stateEnd) : int(State::stateData),
                    kImage8.size()));
        if (how == QLatin1String("updated")) {
            f.device.sendReply(MessageType::endReply);
        } else if (how == QLatin1String("cancelled")) {
            f.device.sendReply(MessageType::cancelReply);
        } else if (how == QLatin1String("incomplete")) {
            // Asks for offset 8, the end of the image, while the group at 4 was never sent, so the
            // run ends as incomplete.
            f.device.ask(kImage8.size());
        } else {
            // giveUp() acts only on a stalled run, so the warning has to come first.
            QVERIFY(waitUntil([&] { return !f.stalled.isEmpty(); }));
            f.updater.giveUp();
        }
    }
    QVERIFY(f.endsWith(outcome));

    // Taken after the ending, because the run itself may have sent frames and raised warnings. In
    // the "giveUp" case one warning is already there.
    const int frames = f.device.frameCount();
    const qsizetype warnings = f.stalled.size();
    QTest::qWait(kQuietMs);
    QCOMPARE(f.device.frameCount(), frames);
    QCOMPARE(f.stalled.size(), warnings);
    QCOMPARE(f.outcomes(), QList<Outcome>{outcome});
    QCOMPARE(f.state(), int(State::stateFind));
    QVERIFY(f.updater.isPortOpen());

    // Nothing was sent since the ending, so this reply is unasked. The engine must take it from
    // idle and ask for the version, without another start().
    f.device.sendReply(MessageType::findReply);
    QCOMPARE(f.nextFrame(frames).type(), quint8(MessageType::versionRequest));
    QCOMPARE(f.state(), int(State::stateVersion));
}

// The line stops taking bytes just as the engine answers a request (here its
// descriptor is swapped for one open for reading only). The answer cannot go
// out, and nothing would watch for the device's next: the run ends, saying
// why, rather than waiting for ever.
void TestUpdate::writeRefusedAfterReply()
{
    EngineFixture f(false);
    f.start(f.writeFile(QStringLiteral("fw.vyf"), kImage8));
    QVERIFY(f.reach(int(State::stateStart), kImage8.size()));

    // The engine's own descriptor of the line: the only one in this process
    // that leads to the terminal's node (the device holds the other side).
    const QString node = QFileInfo(f.portName()).canonicalFilePath();
    int engineFd = -1;
    const QDir fds(QStringLiteral("/proc/self/fd"));
    // QDir::System is needed because the entry sought leads to a terminal, a device node, which
    // QDir::Files alone would not list.
    for (const QString &entry : fds.entryList(QDir::Files | QDir::System)) {
        if (QFileInfo(fds.filePath(entry)).symLinkTarget() == node)
            engineFd = entry.toInt();
    }
    // Without a match dup2() would be called with -1 and the test would fail further on for a less
    // obvious reason.
    QVERIFY(engineFd >= 0);
    // O_NOCTTY keeps the terminal from becoming the controlling terminal of the test process.
    const int readOnly = ::open(QFile::encodeName(node).constData(), O_RDONLY | O_NOCTTY);
    QVERIFY(readOnly >= 0);
    // Puts the read-only opening under the number the engine already uses. The engine can still
    // read the request, but its write fails. Closing readOnly afterwards leaves the duplicate
    // open.
    QVERIFY(::dup2(readOnly, engineFd) == engineFd);
    ::close(readOnly);

    const int frames = f.device.frameCount();
    f.device.ask(0);
    QVERIFY(f.endsWith(Outcome::lineLost));
    QCOMPARE(int(f.lastResult().line.kind), int(LineFault::Kind::writeFailed));
    // EBADF is what write() gives for a descriptor not open for writing, so it shows that the
    // fault reported is the one caused here.
    QCOMPARE(f.lastResult().line.error, EBADF);
    QVERIFY(!f.updater.isPortOpen());
    QCOMPARE(f.portClosed.size(), 1);
    QTest::qWait(kQuietMs);
    QCOMPARE(f.outcomes(), QList<Outcome>{Outcome::lineLost});
    QVERIFY(f.stalled.isEmpty());
    // The device got no frame after its request, and with no stalled warning either the lost line
    // was reported at once instead of through a time-out.
    QCOMPARE(f.device.frameCount(), frames);
}

// Runs the tests with a QCoreApplication, so no display is needed. The .moc file has to be
// included after it because the Q_OBJECT class is defined in this source file and not in a header.
QTEST_GUILESS_MAIN(TestUpdate)
#include "tst_update.moc"
