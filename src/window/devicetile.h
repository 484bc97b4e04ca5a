// One board at the station: its port, what tells it apart, the state in a
// word, an icon and a colour, the progress, the time so far and on failure
// the reason (whole in the tooltip), all as the station core has the
// port's board. The grid gives it its size: a few boards get large tiles,
// 64 on a laptop screen small ones that still show all of that. The tile
// takes news as fast as it comes but repaints only when refresh() is
// called, so that a burst of frames costs one paint.
#ifndef DEVICETILE_H
#define DEVICETILE_H

#include "station.h"

#include <QFrame>
#include <QString>

class QLabel;
class TileBar;

class DeviceTile : public QFrame
{
    Q_OBJECT

public:
    // The largest a tile grows: as many boards as fit are shown this size.
    static constexpr int kWidth = 214;
    static constexpr int kHeight = 132;

    enum class State
    {
        waiting,       // no board on the port (yet, or any more): ready for the next board
        finding,       // probing for the device
        updating,      // the device answered; the image is going over
        updated,       // the board confirmed the whole image
        failed,        // the board or its line failed; the reason is shown
        stopped,       // Stop or a signal ended the run: not the board's failure
        answeredAgain, // updated, then answered within the settle time: remove it
        unplugged      // the path went away; the place goes to the next board (the last)
    };

    DeviceTile(const QString &port, const QString &uniquePart, QWidget *parent = nullptr);

    QString port() const { return portPath; }
    State state() const { return current; }
    bool isActive() const { return current == State::finding || current == State::updating; }
    // The word the tile shows for a state.
    static QString stateWord(State state);
    // The state a tile shows for the station's board. A failure stays in
    // view once the port is quiet, until the next board begins (the quiet
    // says the board was taken away, not that anyone saw why it failed), and
    // so does a run the unplugging cut short.
    static State stateOf(const Station::Board &board);

    // What tells the port's adapter apart, once it is known.
    void setUniquePart(const QString &uniquePart);
    // The tile is given to another port's board (this one's path went).
    void reuse(const QString &port, const QString &uniquePart);
    // Takes what the station has of the port's board now: its state, the
    // progress, the run's time, the version and the result's reason. Shown
    // at the next refresh().
    void showBoard(const Station::Board &board);

    // Brings what is shown up to date (and the running clock); at most one
    // repaint however much came since the last call.
    void refresh();

signals:
    // The operator clicked the tile: show its board's history.
    void clicked(const QString &port);

protected:
    void mouseReleaseEvent(QMouseEvent *event) override;
    void resizeEvent(QResizeEvent *event) override;

private:
    void showName();

    QString portPath;
    State current = State::waiting;
    int runs = 0; // the board's runs shown: a new one looks up the device node afresh
    int percent = 0;
    QString version;
    QString message;
    double seconds = -1; // the run's time so far, or its last; -1: none shown

    QLabel *icon;
    QLabel *name;
    QLabel *unique;
    QLabel *stateLabel;
    QLabel *percentLabel;
    QLabel *elapsedLabel;
    TileBar *bar;
    QLabel *messageLabel;
    State shownState = State::waiting;
    bool styled = false;
};

#endif // DEVICETILE_H
