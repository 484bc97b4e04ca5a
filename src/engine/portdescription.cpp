#include "portdescription.h"

#include "portpath.h"

#include <QFileInfo>
#include <QStringList>

QString portDescription(const QSerialPortInfo &info)
{
    QStringList parts;
    if (!info.description().isEmpty())
        parts << info.description();
    if (!info.manufacturer().isEmpty())
        parts << info.manufacturer();
    // A vendor without a product (or the reverse) names no device model.
    if (info.hasVendorIdentifier() && info.hasProductIdentifier())
        parts << QStringLiteral("USB %1:%2")
                     .arg(info.vendorIdentifier(), 4, 16, QLatin1Char('0'))
                     .arg(info.productIdentifier(), 4, 16, QLatin1Char('0'));
    if (!info.serialNumber().isEmpty())
        parts << QStringLiteral("serial number ") + info.serialNumber();
    return parts.join(QStringLiteral(", "));
}

QSerialPortInfo portInfo(const QString &port)
{
    const QString node = QFileInfo(portPath(port)).canonicalFilePath();
    if (node.isEmpty())
        return QSerialPortInfo();
    const QList<QSerialPortInfo> ports = QSerialPortInfo::availablePorts();
    for (const QSerialPortInfo &info : ports) {
        if (QFileInfo(info.systemLocation()).canonicalFilePath() == node)
            return info;
    }
    return QSerialPortInfo();
}
