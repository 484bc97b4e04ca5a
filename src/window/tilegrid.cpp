#include "tilegrid.h"

#include "devicetile.h"

#include <QResizeEvent>

#include <algorithm>

TileGrid::TileGrid(QWidget *parent) : QWidget(parent)
{
    QSizePolicy policy(QSizePolicy::Preferred, QSizePolicy::Preferred);
    policy.setHeightForWidth(true);
    setSizePolicy(policy);
}

int TileGrid::columnsFor(int width) const
{
    return std::max(1, (width - kSpacing) / (DeviceTile::kWidth + kSpacing));
}

int TileGrid::heightForWidth(int width) const
{
    const int columns = columnsFor(width);
    const int rows = (int(all.size()) + columns - 1) / columns;
    return kSpacing + rows * (DeviceTile::kHeight + kSpacing);
}

QSize TileGrid::sizeHint() const
{
    const int width = kSpacing + 4 * (DeviceTile::kWidth + kSpacing);
    return QSize(width, heightForWidth(width));
}

QSize TileGrid::minimumSizeHint() const
{
    return QSize(DeviceTile::kWidth + 2 * kSpacing, heightForWidth(width()));
}

void TileGrid::add(DeviceTile *tile)
{
    tile->setParent(this);
    all << tile;
    place();
    tile->show();
    updateGeometry();
}

void TileGrid::clear()
{
    qDeleteAll(all);
    all.clear();
    updateGeometry();
}

void TileGrid::resizeEvent(QResizeEvent *event)
{
    QWidget::resizeEvent(event);
    place();
}

void TileGrid::place()
{
    const int columns = columnsFor(width());
    for (int i = 0; i < all.size(); ++i)
        all.at(i)->move(kSpacing + (i % columns) * (DeviceTile::kWidth + kSpacing),
                        kSpacing + (i / columns) * (DeviceTile::kHeight + kSpacing));
}
