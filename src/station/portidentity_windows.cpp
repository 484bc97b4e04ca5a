#include "portidentity.h"

#include <QFile>
#include <QSerialPortInfo>

#include <algorithm>

PortIdentity PortIdentity::of(const QString &name)
{
    // Windows names a serial port once, whatever the case it is typed in:
    // com3 and COM3 are one port, and no other name leads to it.
    PortIdentity id;
    id.kind = Kind::named;
    id.resolved = name.toUpper();
    return id;
}

bool PortIdentity::isThere(const QString &name)
{
    const QList<QSerialPortInfo> ports = QSerialPortInfo::availablePorts();
    return std::any_of(ports.cbegin(), ports.cend(), [&name](const QSerialPortInfo &info) {
        return info.portName().compare(name, Qt::CaseInsensitive) == 0;
    });
}

PortIdentity PortIdentity::ofPath(const QByteArray &path)
{
    return of(QFile::decodeName(path));
}
