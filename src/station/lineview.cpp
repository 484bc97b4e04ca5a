/*
 * Turns the station's boards into display rows and its totals into a line of text. Data goes one
 * way: of() takes the totals and boards from a Station, rowOf() makes a row of each board, and
 * stateOf() picks the state on which the row's words, time and percent depend. The name, word and
 * colour of a state are separate lookups for whoever draws the row. Nothing is kept between calls,
 * so a LineView is a snapshot, and a later change in the station shows only in a new one.
 */
#include "lineview.h"

#include "runmessages.h"

#include <algorithm>

// Depends on its three arguments alone. last counts only when hasResult is true, so a caller with
// no result may pass any value.
LineView::State LineView::stateOf(Station::BoardState board, bool hasResult,
                                  PortReport::Result last)
{
    // The last result, as the socket shows it until the next board begins.
    const auto result = [&] {
        if (!hasResult)
            return State::waiting;
        // Every result but updated and stopped falls through to failed, so a timeout shows as
        // failed, and so would a result newly added to the enum.
        if (last == PortReport::Result::updated)
            return State::updated;
        return last == PortReport::Result::stopped ? State::stopped : State::failed;
    };
    switch (board) {
    case Station::BoardState::finding:
        // An earlier result does not change this state; rowOf() still puts it in the row's last
        // fields.
        return State::waiting;
    case Station::BoardState::updating:
        return State::updating;
    case Station::BoardState::finished:
        return result();
    case Station::BoardState::leftAlone:
        return State::leftAlone;
    case Station::BoardState::held:
        return State::held;
    case Station::BoardState::ready:
        // The quiet says the board was taken out, not that anyone saw why
        // it failed: a failure stays.
        return hasResult && result() != State::updated ? result() : State::empty;
    case Station::BoardState::gone:
        return State::unplugged;
    }
    // Reached only by a value outside the enum. With no default label, a compiler can warn when a
    // new BoardState is not handled here.
    return State::waiting;
}

QString LineView::stateName(State state)
{
    switch (state) {
    case State::empty:
        return QStringLiteral("empty");
    case State::waiting:
        return QStringLiteral("waiting");
    case State::updating:
        return QStringLiteral("updating");
    case State::updated:
        return QStringLiteral("updated");
    case State::failed:
        return QStringLiteral("failed");
    case State::stopped:
        return QStringLiteral("stopped");
    case State::leftAlone:
        return QStringLiteral("left-alone");
    case State::held:
        return QStringLiteral("held");
    case State::unplugged:
        return QStringLiteral("unplugged");
    }
    return QString();
}

QString LineView::stateWord(State state)
{
    switch (state) {
    case State::empty:
        return QStringLiteral("Empty");
    case State::waiting:
        return QStringLiteral("Waiting");
    case State::updating:
        return QStringLiteral("Updating");
    case State::updated:
        return QStringLiteral("Updated");
    case State::failed:
        return QStringLiteral("Failed");
    case State::stopped:
        return QStringLiteral("Stopped");
    case State::leftAlone:
        return QStringLiteral("Left alone");
    case State::held:
        return QStringLiteral("Held");
    case State::unplugged:
        return QStringLiteral("Unplugged");
    }
    return QString();
}

QString LineView::colour(State state)
{
    switch (state) {
    case State::empty:
    case State::unplugged:
        return QStringLiteral("#e4e4e4");
    case State::waiting:
        return QStringLiteral("#fdf1c8");
    case State::updating:
        return QStringLiteral("#d3e5fb");
    case State::updated:
        return QStringLiteral("#cdeccf");
    case State::failed:
        return QStringLiteral("#f8c9c4");
    case State::stopped:
        return QStringLiteral("#ecdcc0");
    case State::leftAlone:
        return QStringLiteral("#ffb347");
    case State::held:
        return QStringLiteral("#d9c8e8");
    }
    return QString();
}

// The order matters: the state and the last-result fields are filled first, because the switch
// builds its words from them.
LineView::Row LineView::rowOf(const Station::Board &board, const QString &holdReason)
{
    Row row;
    row.port = board.port;
    row.name = board.name;
    row.node = board.node;
    row.serial = board.serial;
    row.state = stateOf(board.state, board.hasResult, board.last.result);
    row.seconds = board.seconds;
    // A run under way or just ended is timed; an empty socket is not.
    const State timed[] = {State::updating, State::updated, State::failed, State::stopped};
    // Tests the row's state, not the board's, so a ready socket that still shows its failure keeps
    // its time. The raw seconds are copied in every state.
    if (std::find(std::begin(timed), std::end(timed), row.state) != std::end(timed))
        row.time = RunMessages::runTime(board.seconds);
    row.versionBefore =
        board.version.isEmpty() ? QString() : RunMessages::deviceVersion(board.version);
    if (board.hasResult) {
        row.hasLast = true;
        row.lastResult = PortReport::resultName(board.last.result);
        row.lastWords = RunMessages::resultAt(board.last);
        row.reason = board.last.words;
        row.notLogged = board.last.notLogged;
    }
    switch (row.state) {
    case State::empty:
        // lastWords is an empty string here when the socket has had no result.
        row.words = RunMessages::emptySocket(row.lastWords);
        break;
    case State::waiting:
        row.words = RunMessages::waitingForBoard();
        break;
    case State::updating:
        row.percent = board.percent;
        row.words = RunMessages::updating(board.version, board.percent);
        break;
    case State::updated:
        row.percent = board.percent;
        row.words = RunMessages::updatedIn(row.lastWords, board.last.seconds);
        break;
    case State::failed:
    case State::stopped:
        // How far the board got stays in view with why it went no further.
        row.percent = board.percent;
        row.words = RunMessages::because(row.lastWords, row.reason);
        break;
    case State::leftAlone:
        row.words = board.words;
        break;
    case State::held:
        row.words = RunMessages::held(holdReason);
        break;
    case State::unplugged:
        row.words = RunMessages::unplugged(row.lastWords);
        break;
    }
    // Comes after the switch, which assigns words and would overwrite the addition. While waiting
    // or updating, the words are about the present run, so the warning about the previous result
    // is left out, though row.notLogged stays set.
    if (row.notLogged && row.state != State::updating && row.state != State::waiting)
        row.words += QLatin1Char(' ') + RunMessages::notLogged();
    return row;
}

LineView LineView::of(const Station &station)
{
    LineView view;
    // Taken before the rows, since each rowOf() call needs the hold reason from the totals.
    view.totals = station.totals();
    const QList<Station::Board> boards = station.boards();
    view.rows.reserve(boards.size());
    for (const Station::Board &b : boards)
        view.rows.append(rowOf(b, view.totals.holdReason));
    return view;
}

int LineView::count(State state) const
{
    return int(std::count_if(rows.begin(), rows.end(),
                             [state](const Row &r) { return r.state == state; }));
}

QString LineView::totalsLine(const Station::Totals &t)
{
    // The updated total includes the updates that were not logged, so they are subtracted and
    // passed on their own: with 12 updated, 2 of them not logged, tally() gets 10 and 2, and no
    // board is counted twice.
    return RunMessages::tally(t.updated - t.updatedNotLogged, t.failed, t.stopped, t.leftAlone,
                              t.updatedNotLogged) +
           QStringLiteral("; ") + RunMessages::figures(t.boardsPerHour(), t.firstPassYield());
}
