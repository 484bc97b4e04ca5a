// What the system tells about a serial port beyond its name, in one line:
// the command line lists it and the dialog shows it as the port's tooltip.
#ifndef PORTDESCRIPTION_H
#define PORTDESCRIPTION_H

#include <QSerialPortInfo>
#include <QString>

// Description, manufacturer, USB VID:PID (four hex digits each) and serial
// number, each only where the system knows it, joined by ", "; empty when
// nothing is known (a built-in UART, a pseudo-terminal).
QString portDescription(const QSerialPortInfo &info);

// What the system lists for port (a name or a path, symbolic links such as
// /dev/serial/by-id/... followed); a null info when it lists nothing there.
QSerialPortInfo portInfo(const QString &port);

#endif // PORTDESCRIPTION_H
