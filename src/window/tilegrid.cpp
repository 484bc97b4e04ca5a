#include "tilegrid.h"

#include "devicetile.h"

#include <QLayout>
#include <QPainter>

#include <algorithm>

TileGrid::TileGrid(QWidget *parent) : QWidget(parent) {}

DeviceTile *TileGrid::take(const QString &port, const QString &uniquePart)
{
    if (DeviceTile *own = tile(port)) {
        free.removeOne(own);
        return own;
    }
    DeviceTile *t = nullptr;
    if (!free.isEmpty()) {
        t = free.takeFirst();
        byPort.remove(t->port());
        t->reuse(port, uniquePart);
    } else {
        // Made whole before the grid takes it, so that whoever watches the
        // grid's children sees a tile; hidden (setParent) until placed, so
        // that a burst of new boards is laid out once.
        t = new DeviceTile(port, uniquePart);
        t->setParent(this);
        all << t;
    }
    byPort.insert(port, t);
    // A new tile, or another unique part in an old one, may need more room.
    smallest = smallest.expandedTo(t->layout()->minimumSize());
    placeSoon();
    return t;
}

void TileGrid::relabel(const QString &port, const QString &uniquePart)
{
    DeviceTile *t = tile(port);
    if (!t)
        return;
    t->setUniquePart(uniquePart);
    smallest = smallest.expandedTo(t->layout()->minimumSize());
    placeSoon();
}

void TileGrid::placeSoon()
{
    if (placing)
        return;
    placing = true;
    QMetaObject::invokeMethod(this, &TileGrid::place, Qt::QueuedConnection);
}

void TileGrid::release(DeviceTile *tile)
{
    if (!free.contains(tile))
        free << tile;
}

void TileGrid::clear()
{
    qDeleteAll(all);
    all.clear();
    byPort.clear();
    free.clear();
    smallest = QSize();
    place();
}

void TileGrid::setEmptyText(const QString &text)
{
    emptyText = text;
    update();
}

void TileGrid::fit(const QSize &room)
{
    area = room;
    place();
}

// Every tile the same size: as large as the room allows for this many (a
// few boards fill the window), never below what a tile needs. The columns
// are those that give the largest tiles in DeviceTile's proportions.
void TileGrid::place()
{
    placing = false;
    // What was painted before the tiles came (the hint) goes with them.
    update();
    const int count = int(all.size());
    const int width = std::max(area.width(), smallest.width() + 2 * kSpacing);
    if (count == 0) {
        resize(width, area.height());
        return;
    }
    const auto across = [&](int columns) { return (width - (columns + 1) * kSpacing) / columns; };
    const auto down = [&](int rows) { return (area.height() - (rows + 1) * kSpacing) / rows; };
    int bestColumns = 0;
    double bestScale = 0;
    for (int columns = 1; columns <= count; ++columns) {
        const int w = across(columns);
        if (w < smallest.width())
            break;
        const int h = down((count + columns - 1) / columns);
        const double scale =
            std::min(double(w) / DeviceTile::kWidth, double(h) / DeviceTile::kHeight);
        if (h >= smallest.height() && scale > bestScale) {
            bestScale = scale;
            bestColumns = columns;
        }
    }
    int columns = bestColumns;
    QSize size;
    if (columns > 0) {
        size = QSize(across(columns), down((count + columns - 1) / columns));
    } else {
        // Too many to show at once: as many columns as fit, and the rows scroll.
        columns = std::max(1, (width - kSpacing) / (smallest.width() + kSpacing));
        size = QSize(std::max(smallest.width(), across(columns)), smallest.height());
    }
    const int rows = (count + columns - 1) / columns;
    resize(width, std::max(area.height(), kSpacing + rows * (size.height() + kSpacing)));
    for (int i = 0; i < count; ++i) {
        DeviceTile *t = all.at(i);
        t->setGeometry(kSpacing + (i % columns) * (size.width() + kSpacing),
                       kSpacing + (i / columns) * (size.height() + kSpacing), size.width(),
                       size.height());
        t->show();
    }
}

void TileGrid::paintEvent(QPaintEvent *event)
{
    QWidget::paintEvent(event);
    if (!all.isEmpty() || emptyText.isEmpty())
        return;
    QPainter painter(this);
    painter.setPen(palette().color(QPalette::PlaceholderText));
    painter.drawText(rect().adjusted(kSpacing, kSpacing, -kSpacing, -kSpacing),
                     Qt::AlignCenter | Qt::TextWordWrap, emptyText);
}
