#include "portbox.h"

PortBox::PortBox(QWidget *parent) : QComboBox(parent) {}

void PortBox::showPopup()
{
    emit aboutToShowPopup();
    QComboBox::showPopup();
}
