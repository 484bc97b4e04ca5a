#include "portbox.h"

#include <QAbstractItemView>
#include <QStyle>

PortBox::PortBox(QWidget *parent) : QComboBox(parent) {}

void PortBox::showPopup()
{
    emit aboutToShowPopup();
    QAbstractItemView *list = view();
    // What the names need, with the list's frame and, where the list
    // scrolls, its scroll bar.
    int width = list->sizeHintForColumn(0) + 2 * list->frameWidth();
    if (count() > maxVisibleItems())
        width += style()->pixelMetric(QStyle::PM_ScrollBarExtent);
    list->setMinimumWidth(width);
    QComboBox::showPopup();
}
