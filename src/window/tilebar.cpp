/*
 * Paints three flat fills: frame, ground, then the part done.
 */
#include "tilebar.h"

#include <QPainter>

void TileBar::paintEvent(QPaintEvent *)
{
    QPainter painter(this);
    painter.fillRect(rect(), palette().color(QPalette::Mid));
    const qint64 span = qint64(maximum()) - minimum();
    // An empty range would divide by zero below.
    if (span <= 0)
        return;
    const QRect inside = rect().adjusted(1, 1, -1, -1);
    // The 64-bit product cannot overflow: 98 pixels at 50 of 100 give 49.
    const int done = int(qint64(inside.width()) * (qint64(value()) - minimum()) / span);
    painter.fillRect(inside, palette().color(QPalette::Base));
    painter.fillRect(inside.adjusted(0, 0, done - inside.width(), 0),
                     palette().color(QPalette::Highlight));
}
