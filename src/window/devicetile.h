// One board at the station: its port, what tells it apart, the state in a
// word, an icon and a colour, the progress, the time so far and on failure
// the reason (whole in the tooltip). The grid gives it its size: a few
// boards get large tiles, 64 on a laptop screen small ones that still show
// all of that. The tile takes news as fast as it comes but repaints only
// when refresh() is called, so that a burst of frames costs one paint.
#ifndef DEVICETILE_H
#define DEVICETILE_H

#include "portreport.h"

#include <QElapsedTimer>
#include <QFrame>
#include <QString>

class QLabel;
class QProgressBar;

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
    // The port's path went and no run is on: the place may go to another board.
    bool isFree() const { return pathGone && !isActive(); }
    // The word the tile shows for a state.
    static QString stateWord(State state);

    // What tells the port's adapter apart, once it is known.
    void setUniquePart(const QString &uniquePart);
    // The tile is given to another port's board (this one's path went).
    void reuse(const QString &port, const QString &uniquePart);
    // A device run began on the port (again): all that was shown goes, and
    // the port's device node is looked up afresh (a board plugged back in
    // may be on another tty).
    void begin();
    void found(const QByteArray &versionHex);
    void progress(int percent);
    // The result stays until the board is taken away.
    void finish(const PortReport &report, const QString &note);
    // The port has been silent long enough: ready for the next board. A
    // failure stays shown until the next board begins.
    void ready();
    // The port's path went: a result is cleared, except a run the unplugging
    // cut short, whose failure stays in view until the place is needed.
    void gone();
    // The board answered again within settleMs after its update: the same
    // board restarting, or a new one plugged in too soon. Not updated; the
    // operator removes it and waits for Ready.
    void answeredAgain(int settleMs);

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
    void clear();
    void showName();

    QString portPath;
    State current = State::waiting;
    PortReport::Result result = PortReport::Result::updated;
    bool pathGone = false;
    int percent = 0;
    QString version;
    QString message;
    QElapsedTimer clock;
    double finalSeconds = -1; // the run's time once it has a result

    QLabel *icon;
    QLabel *name;
    QLabel *unique;
    QLabel *stateLabel;
    QLabel *percentLabel;
    QLabel *elapsedLabel;
    QProgressBar *bar;
    QLabel *messageLabel;
    State shownState = State::waiting;
    bool styled = false;
};

#endif // DEVICETILE_H
