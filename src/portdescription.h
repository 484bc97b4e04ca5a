#ifndef PORTDESCRIPTION_H
#define PORTDESCRIPTION_H

#include <QSerialPortInfo>
#include <QString>

// What the system knows of a port, for people choosing one: description,
// manufacturer, USB VID:PID and serial number, each only where known,
// separated by ", "; empty when nothing is known.
QString portDescription(const QSerialPortInfo &info);

#endif // PORTDESCRIPTION_H
