// How a station names a port on its tile: short enough to read across the
// room, with what tells two adapters of the same kind apart kept whole.
#ifndef PORTLABEL_H
#define PORTLABEL_H

#include <QString>

// The device node the path leads to, under /dev without the "/dev/"
// (ttyUSB0, pts/3); the path's own name when it leads nowhere known.
QString portShortName(const QString &path);

// What makes the port unique: the adapter's serial number where the system
// knows it, else the serial part of a /dev/serial/by-id name
// (usb-FTDI_FT232R_USB_UART_A10K2ABC-if00-port0 gives A10K2ABC), else empty.
QString portUniquePart(const QString &path, const QString &serialNumber);

#endif // PORTLABEL_H
