// One device at the station: its port, what tells it apart, the state in a
// word, an icon and a colour, the progress, the version, the time so far and
// on failure the reason. The tile takes news as fast as it comes but repaints
// only when refresh() is called, so that a burst of frames costs one paint.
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
    static constexpr int kWidth = 214;
    static constexpr int kHeight = 132;

    enum class State
    {
        waiting,  // no device on the port (yet, or any more): ready for the next board
        finding,  // probing for the device
        updating, // the device answered; the image is going over
        updated,
        failed,
        stopped // Stop or a signal ended the run: not the board's failure
    };

    DeviceTile(const QString &port, const QString &uniquePart, QWidget *parent = nullptr);

    QString port() const { return portPath; }
    State state() const { return current; }
    bool isActive() const { return current == State::finding || current == State::updating; }
    // The word the tile shows for a state.
    static QString stateWord(State state);

    // A device run began on the port (again): all that was shown goes.
    void begin();
    void found(const QByteArray &versionHex);
    void progress(int percent);
    // The result stays until the device is unplugged.
    void finish(const PortReport &report, const QString &note);
    // The device went: a result is cleared for the next board, except a run
    // the unplugging cut short, whose failure stays in view until then.
    void gone();
    // The board answered again within the settle time: the same board
    // restarting with its new image, left alone; its result stays.
    void leftAlone();

    // Brings what is shown up to date (and the running clock); at most one
    // repaint however much came since the last call.
    void refresh();

private:
    QString portPath;
    State current = State::waiting;
    PortReport::Result result = PortReport::Result::updated;
    int percent = 0;
    QString version;
    QString message;
    QElapsedTimer clock;
    double finalSeconds = -1; // the run's time once it has a result

    QLabel *icon;
    QLabel *name;
    QLabel *unique;
    QLabel *stateLabel;
    QLabel *versionLabel;
    QLabel *elapsedLabel;
    QProgressBar *bar;
    QLabel *messageLabel;
    State shownState = State::waiting;
    bool styled = false;
};

#endif // DEVICETILE_H
