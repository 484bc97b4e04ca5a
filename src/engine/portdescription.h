// What the system tells about a serial port beyond its name, in one line:
// the command line lists it and the dialog shows it as the port's tooltip.
#ifndef PORTDESCRIPTION_H
#define PORTDESCRIPTION_H

#include <QSerialPortInfo>
#include <QString>
#include <QStringList>

// Where udev keeps one stable name per USB serial adapter, made of its
// maker, model and serial number: what tells two alike adapters apart.
inline const QString kSerialByIdFolder = QStringLiteral("/dev/serial/by-id");

// Description, manufacturer, USB VID:PID (four hex digits each) and serial
// number, each only where the system knows it, joined by ", "; empty when
// nothing is known (a built-in UART, a pseudo-terminal).
QString portDescription(const QSerialPortInfo &info);

// The links in folder that lead to the device node systemLocation, as full
// paths in name order; none when the folder is missing (no USB adapter is
// plugged in).
QStringList portByIdNames(const QString &systemLocation, const QString &folder = kSerialByIdFolder);

// port (a name or a path, symbolic links followed) is a pseudo-terminal
// (the simulator's, a test's): there is no adapter behind it, and the
// system lists none.
bool isPseudoTerminal(const QString &port);

// What the system lists for port (a name or a path, symbolic links such as
// /dev/serial/by-id/... followed); a null info when it lists nothing there.
// Calls in quick succession share one reading of the system's list; call it
// from one thread only.
QSerialPortInfo portInfo(const QString &port);

#endif // PORTDESCRIPTION_H
