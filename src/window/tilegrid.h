// The tiles in rows as wide as the window allows, the rows as many as it
// takes: inside a scroll area, the grid reflows when the window is resized
// and scrolls past what does not fit.
#ifndef TILEGRID_H
#define TILEGRID_H

#include <QList>
#include <QWidget>

class DeviceTile;

class TileGrid : public QWidget
{
    Q_OBJECT

public:
    static constexpr int kSpacing = 6;

    explicit TileGrid(QWidget *parent = nullptr);

    // Takes the tile, placed after the others.
    void add(DeviceTile *tile);
    // Deletes every tile.
    void clear();
    const QList<DeviceTile *> &tiles() const { return all; }

    bool hasHeightForWidth() const override { return true; }
    int heightForWidth(int width) const override;
    QSize sizeHint() const override;
    QSize minimumSizeHint() const override;

protected:
    void resizeEvent(QResizeEvent *event) override;

private:
    int columnsFor(int width) const;
    void place();

    QList<DeviceTile *> all;
};

#endif // TILEGRID_H
