// The line as every face shows it: a row per socket, named as the engineer
// named it, in one state of a small set with the words for it, and the
// station's figures. The window's tiles, the web page, /api/status and the
// command line's totals render this and nothing else, so that the faces say
// the same thing about the same board at the same moment.
//
// A failed board stays failed, with its reason, until the next board on its
// socket begins; a socket whose board was taken out is empty and shows its
// last result; a board whose own name went away is unplugged and shows its
// last result, among at most BoardBook::kGoneBoards such.
#ifndef LINEVIEW_H
#define LINEVIEW_H

#include "portreport.h"
#include "station.h"

#include <QList>
#include <QString>

class LineView
{
public:
    enum class State
    {
        empty,     // no board in the socket; the last result beside it
        waiting,   // the port is probed: waiting for a board to answer
        updating,  // the board answered; the image is going over
        updated,   // the board confirmed the whole image, and is still in
        failed,    // the last board failed (the reason beside it), until the next begins
        stopped,   // Stop or a signal cut the run short: not the board's failure
        leftAlone, // answered within the settle time after its update: not updated again
        held,      // the station starts no new board (why beside it)
        unplugged  // the socket's name went away (a board with a name of its own)
    };
    static constexpr State kStates[] = {State::empty,     State::waiting, State::updating,
                                        State::updated,   State::failed,  State::stopped,
                                        State::leftAlone, State::held,    State::unplugged};

    struct Row
    {
        QString port;   // the station's name for the port: the key
        QString name;   // as the engineer named the socket
        QString node;   // the device node it leads to (ttyUSB0); empty before its first run
        QString serial; // what tells its adapter apart (Board::serial); empty when unknown
        State state = State::waiting;
        QString words;          // the state in a line, without the name
        int percent = 0;        // of the file sent; updating, or 100 once updated
        QString versionBefore;  // the device's version as X.Y before its update; empty: unknown
        double seconds = 0;     // of the run under way, or of the last run...
        QString time;           // ...as shown: "8.1 s", "1:02"; empty when no run is to time
        bool hasLast = false;   // a run on this socket has a result...
        QString lastResult;     // ...its name (updated, timeout...),
        QString lastWords;      // ..."updated 12:04:31",
        QString reason;         // ...and its whole line, without the name
        bool notLogged = false; // ...which is NOT in the results log
    };

    // The state a row shows for the core's board: a pure function, one
    // rule for every face.
    static State stateOf(Station::BoardState board, bool hasResult, PortReport::Result last);
    // The state's name in JSON and in the page's classes: empty, waiting...
    static QString stateName(State state);
    // The word a tile shows in large type: "Empty", "Waiting"...
    static QString stateWord(State state);
    // The state's colour, as #rrggbb, behind the tile or the table cell.
    static QString colour(State state);

    static Row rowOf(const Station::Board &board, const QString &holdReason);
    // The line of station now: its rows (Station::boards()' order) and totals.
    static LineView of(const Station &station);

    int count(State state) const;
    // The totals and figures in one line, as the window and the command line
    // show them: "updated 12, failed 1, stopped 0; boards per hour 240,
    // first-pass yield 92.3 %".
    static QString totalsLine(const Station::Totals &totals);

    QList<Row> rows;
    Station::Totals totals;
};

#endif // LINEVIEW_H
