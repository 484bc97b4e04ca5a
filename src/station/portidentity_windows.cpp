#include "portidentity.h"

#include <QFile>

PortIdentity PortIdentity::of(const QString &name)
{
    // Windows names a serial port once, whatever the case it is typed in:
    // com3 and COM3 are one port, and no other name leads to it.
    PortIdentity id;
    id.kind = Kind::named;
    id.resolved = name.toUpper();
    return id;
}

PortIdentity PortIdentity::ofPath(const QByteArray &path)
{
    return of(QFile::decodeName(path));
}
