// One socket of the line: its name as the engineer gave it, in large type,
// what tells its adapter apart and the device node, the state in a word and
// the core's colour, the progress, the run's time, the version as the
// device says it, and the core's words for the state (the reason of a
// failure in full, wrapped). All of it is the core's row for the port
// (LineView); the tile words and colours nothing itself. The grid gives it
// its size: a few boards get large tiles with large type, 64 on a laptop
// screen small ones that still show all of that. The tile takes news as
// fast as it comes but repaints only when refresh() is called, so that a
// burst of frames costs one paint.
#ifndef DEVICETILE_H
#define DEVICETILE_H

#include "lineview.h"

#include <QFont>
#include <QFrame>
#include <QSize>
#include <QString>

class QLabel;
class TileBar;

class DeviceTile : public QFrame
{
    Q_OBJECT

public:
    // The size the tile's type is made for: larger tiles get larger type.
    static constexpr int kWidth = 214;
    static constexpr int kHeight = 132;

    DeviceTile(const QString &port, const QString &uniquePart, QWidget *parent = nullptr);

    QString port() const { return portPath; }
    LineView::State state() const { return row.state; }
    bool isActive() const
    {
        return row.state == LineView::State::waiting || row.state == LineView::State::updating;
    }

    // What tells the port's adapter apart, once it is known.
    void setUniquePart(const QString &uniquePart);
    // The tile is given to another port's board (this one's path went).
    void reuse(const QString &port, const QString &uniquePart);
    // Takes the core's row for the port. Shown at the next refresh().
    void showRow(const LineView::Row &row);

    // Brings what is shown up to date (and the running clock); at most one
    // repaint however much came since the last call.
    void refresh();

signals:
    // The operator clicked the tile: show its board's history.
    void clicked(const QString &port);

protected:
    bool eventFilter(QObject *watched, QEvent *event) override;
    void mouseReleaseEvent(QMouseEvent *event) override;
    void resizeEvent(QResizeEvent *event) override;

private:
    void scaleType();
    void showTitle();
    void showWords();
    void showUnique(const QString &text);

    QString portPath;
    QString uniqueFromWindow; // the adapter's serial the window looked up
    LineView::Row row;

    QLabel *icon;
    QLabel *name;
    QLabel *unique;
    QLabel *node;
    QLabel *stateLabel;
    QLabel *percentLabel;
    QLabel *versionLabel;
    QLabel *elapsedLabel;
    TileBar *bar;
    QLabel *messageLabel;
    LineView::State shownState = LineView::State::waiting;
    bool styled = false;
    double scale = 0;   // of the type now, against the tile's base size
    QFont titleFont;    // the name's at this scale, when it fits
    QString wordsShown; // the words the message shows, cut to...
    QSize wordsRoom;    // ...this room
};

#endif // DEVICETILE_H
