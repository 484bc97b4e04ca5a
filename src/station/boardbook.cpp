#include "boardbook.h"

#include "portlabel.h"
#include "portnews.h"
#include "portpath.h"
#include "runmessages.h"

#include <QFileInfo>

#include <algorithm>
#include <vector>

namespace {

constexpr int kWholePercent = 100;
constexpr double kMsPerSecond = 1000.0;

} // namespace

BoardBook::BoardBook(const PortNews &n, bool w, qint32 file, qint64 image)
    : news(n), watching(w), fileBytes(file), imageBytes(image)
{
}

BoardBook::Entry &BoardBook::entry(const QString &port)
{
    const auto it = entries.find(port);
    if (it != entries.end())
        return it->second;
    Entry &e = entries[port];
    e.board.port = port;
    e.board.label = printablePortName(port);
    // Watching, the path's own name is the one the engineer gave the
    // socket (a udev rule's station-1, or the by-id name); a port given on
    // the command line is named as given.
    e.board.name = watching ? QFileInfo(port).fileName() : port;
    e.board.fileSize = fileBytes;
    e.board.imageSize = imageBytes;
    e.order = nextOrder++;
    keepBounded();
    return e;
}

// A flat station over a shift: past kGoneBoards boards whose path went,
// the one gone longest is forgotten (its records stay in the log). One with
// a record or news still on its way stays until they are through.
void BoardBook::keepBounded()
{
    for (;;) {
        size_t gone = 0;
        auto oldest = entries.end();
        for (auto it = entries.begin(); it != entries.end(); ++it) {
            const Entry &e = it->second;
            if (e.board.state != BoardState::gone)
                continue;
            ++gone;
            if (!news.pending(it->first) &&
                (oldest == entries.end() || e.goneOrder < oldest->second.goneOrder))
                oldest = it;
        }
        if (gone <= size_t(kGoneBoards) || oldest == entries.end())
            return;
        entries.erase(oldest);
    }
}

void BoardBook::started(const QString &port, const QString &node, const QString &adapter,
                        bool first)
{
    Entry &e = entry(port);
    Board &b = e.board;
    b.serial = portUniquePart(port, adapter);
    e.clock.start();
    e.furthest = 0;
    e.firstAttempt = first;
    b.node = node;
    b.state = BoardState::finding;
    b.percent = 0;
    b.offset = 0;
    b.version.clear();
    b.seconds = 0;
    b.words = RunMessages::looking();
    b.events = {Event{QDateTime::currentDateTimeUtc(), RunMessages::looking()}};
    ++b.runs;
}

void BoardBook::addEvent(Board &board, const QDateTime &at, QString what)
{
    // Built by appending, the text may hold twice its room, times the steps
    // of every board kept.
    what.squeeze();
    board.events << Event{at, std::move(what)};
}

void BoardBook::found(const QString &port, const QByteArray &versionHex)
{
    Board &b = entry(port).board;
    b.state = BoardState::updating;
    b.version = versionHex;
    b.words = RunMessages::found(versionHex);
    addEvent(b, QDateTime::currentDateTimeUtc(), RunMessages::found(versionHex));
}

qint32 BoardBook::progressed(const QString &port, int percent, qint32 offset, qint32 fileSize)
{
    Entry &e = entry(port);
    Board &b = e.board;
    if (percent / kEventPercentStep > b.percent / kEventPercentStep)
        addEvent(b, QDateTime::currentDateTimeUtc(),
                 RunMessages::progressStep(
                     percent, RunMessages::pace(offset, fileSize, e.clock.nsecsElapsed())));
    const qint32 beyond = std::max(0, offset - e.furthest);
    e.furthest = std::max(e.furthest, offset);
    b.state = BoardState::updating;
    b.percent = percent;
    b.offset = offset;
    b.fileSize = fileSize;
    return beyond;
}

void BoardBook::ready(const QString &port)
{
    Board &b = entry(port).board;
    b.state = BoardState::ready;
    b.words = RunMessages::readyForNext();
}

void BoardBook::held(const QString &port, const QString &why)
{
    Board &b = entry(port).board;
    b.state = BoardState::held;
    b.words = RunMessages::held(why);
}

void BoardBook::heldFor(const QString &why)
{
    for (auto &[port, e] : entries) {
        if (e.board.state == BoardState::held)
            e.board.words = RunMessages::held(why);
    }
}

void BoardBook::gone(const QString &port)
{
    Entry &e = entry(port);
    e.board.state = BoardState::gone;
    e.goneOrder = nextOrder++;
    // The board has left the line: its records stay, the steps of its
    // last run go, so that a shift of boards each with a name of its own
    // keeps little of each.
    e.board.events = {};
}

bool BoardBook::takeFirstAttempt(const QString &port)
{
    Entry &e = entry(port);
    const bool first = e.firstAttempt;
    e.firstAttempt = false;
    return first;
}

qint32 BoardBook::recorded(const PortReport &report)
{
    Entry &e = entry(report.port);
    Board &b = e.board;
    qint32 lastPacket = 0;
    if (report.ok()) {
        lastPacket = std::max(0, b.fileSize - e.furthest);
        e.furthest = b.fileSize;
        b.percent = kWholePercent;
        b.offset = b.fileSize;
    }
    b.words = report.words;
    // A left-alone record is not a run: the board keeps its run's result.
    if (report.result == PortReport::Result::leftAlone) {
        ++b.leftAlone;
        b.state = BoardState::leftAlone;
    } else {
        b.state = BoardState::finished;
        b.seconds = report.seconds;
        b.hasResult = true;
        b.last = report;
    }
    // The end among the steps, in the same words as the others.
    addEvent(b, report.endedAt, report.words);
    // The run's steps are complete: a shift keeps this session's last boards
    // with theirs, so they hold no room to grow.
    b.events.squeeze();
    results.push_back(report);
    while (results.size() > size_t(kKeptBoards))
        results.pop_front();
    return lastPacket;
}

QList<BoardBook::Board> BoardBook::boards() const
{
    std::vector<const Entry *> sorted;
    for (const auto &[port, e] : entries)
        sorted.push_back(&e);
    // Present first, in the order they appeared; then the last gone first.
    std::sort(sorted.begin(), sorted.end(), [](const Entry *a, const Entry *b) {
        const bool aGone = a->board.state == BoardState::gone;
        const bool bGone = b->board.state == BoardState::gone;
        if (aGone != bGone)
            return bGone;
        return aGone ? a->goneOrder > b->goneOrder : a->order < b->order;
    });
    QList<Board> all;
    for (const Entry *e : sorted)
        all << board(e->board.port);
    return all;
}

BoardBook::Board BoardBook::board(const QString &port) const
{
    const auto it = entries.find(port);
    if (it == entries.end())
        return Board();
    Board b = it->second.board;
    if (b.state == BoardState::finding || b.state == BoardState::updating)
        b.seconds = double(it->second.clock.elapsed()) / kMsPerSecond;
    return b;
}

QList<PortReport> BoardBook::records() const
{
    return QList<PortReport>(results.begin(), results.end());
}

QList<PortReport> BoardBook::history(const QString &port) const
{
    QList<PortReport> mine;
    for (const PortReport &r : results) {
        if (r.port == port)
            mine << r;
    }
    return mine;
}
