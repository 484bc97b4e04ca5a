// The tiles, all in view where they can be: the grid sizes them to the area
// it is given, from tiles that fill it for a few boards down to the smallest
// that still shows all a tile shows (64 boards fit a 1366x768 screen), and
// only past that do the rows scroll. A tile keeps its place; a place whose board
// is gone is given to the next board, so that a whole shift of boards
// passing through takes no more tiles than were ever plugged in at once.
#ifndef TILEGRID_H
#define TILEGRID_H

#include <QHash>
#include <QList>
#include <QSize>
#include <QString>
#include <QWidget>

class DeviceTile;

class TileGrid : public QWidget
{
    Q_OBJECT

public:
    static constexpr int kSpacing = 4;

    explicit TileGrid(QWidget *parent = nullptr);

    // The port's tile, or null: found in constant time.
    DeviceTile *tile(const QString &port) const { return byPort.value(port); }
    // The port's tile: its own, else the place of the longest-free tile (a
    // board whose path went), else a new one after the others.
    DeviceTile *take(const QString &port, const QString &uniquePart);
    // The port's tile shows uniquePart as what tells its adapter apart.
    void relabel(const QString &port, const QString &uniquePart);
    // The tile's port went away: its place may go to the next board.
    void release(DeviceTile *tile);
    // Deletes every tile.
    void clear();
    const QList<DeviceTile *> &tiles() const { return all; }

    // What the grid says while it has no tile.
    void setEmptyText(const QString &text);
    // The room the grid has (its scroll area's viewport): the tiles are sized
    // to fit it; the grid grows taller only when they cannot.
    void fit(const QSize &room);

protected:
    void paintEvent(QPaintEvent *event) override;

private:
    void place();
    void placeSoon();

    QList<DeviceTile *> all;
    QHash<QString, DeviceTile *> byPort;
    QList<DeviceTile *> free; // released, the longest free first
    QString emptyText;
    QSize area;
    QSize smallest;       // the least every tile needs, as its layout says
    bool placing = false; // a place() is on its way
};

#endif // TILEGRID_H
