/*
 * Builds a one-line label for a serial port by gathering the known facts in a list and joining
 * them last, so a missing one leaves no stray separator.
 */
#include "portdescription.h"

#include <QStringList>

namespace {

constexpr int kIdDigits = 4;
constexpr int kHex = 16;

QString hexId(quint16 id)
{
    // Zero-padded to four lowercase digits, so 0x403 gives 0403.
    return QStringLiteral("%1").arg(id, kIdDigits, kHex, QLatin1Char('0'));
}

} // namespace

QString portDescription(const QSerialPortInfo &info)
{
    QStringList parts;
    if (!info.description().isEmpty())
        parts << info.description();
    if (!info.manufacturer().isEmpty())
        parts << info.manufacturer();
    if (info.hasVendorIdentifier() && info.hasProductIdentifier())
        parts << QStringLiteral("USB %1:%2")
                     .arg(hexId(info.vendorIdentifier()), hexId(info.productIdentifier()));
    if (!info.serialNumber().isEmpty())
        parts << QStringLiteral("serial number %1").arg(info.serialNumber());
    return parts.join(QStringLiteral(", "));
}
