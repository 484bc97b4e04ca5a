// A tile's progress: a thin flat bar. The style's own progress bar draws
// gradients and rounded corners on every repaint; with 64 tiles moving ten
// times a second that was most of what painting the window cost, for a
// strip six pixels tall.
#ifndef TILEBAR_H
#define TILEBAR_H

#include <QProgressBar>

class TileBar : public QProgressBar
{
    Q_OBJECT

public:
    using QProgressBar::QProgressBar;

protected:
    void paintEvent(QPaintEvent *event) override;
};

#endif // TILEBAR_H
