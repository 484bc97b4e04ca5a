#ifndef PORTBOX_H
#define PORTBOX_H

#include <QComboBox>

// The port selector: says when its list is about to drop down, so that the
// list can be read afresh and an adapter plugged in after the start shows.
// The form keeps the selector narrow; its list drops down as wide as its
// longest name, since /dev/ttyUSB0 and /dev/serial/by-id paths differ at
// their ends.
class PortBox : public QComboBox
{
    Q_OBJECT

public:
    explicit PortBox(QWidget *parent = nullptr);

    void showPopup() override;

signals:
    void aboutToShowPopup();
};

#endif // PORTBOX_H
