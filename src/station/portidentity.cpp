/*
 * Adds the adapter to a name's identity, and compares identities by the fields their kind fills.
 */
#include "portidentity.h"

PortIdentity PortIdentity::of(const QSerialPortInfo &info)
{
    PortIdentity id = of(info.portName());
    // Padded hex keeps the width fixed: vendor 0x403 with product 0x6001 gives 0403:6001.
    if (!info.serialNumber().isEmpty())
        id.adapter = info.serialNumber();
    else if (info.hasVendorIdentifier() && info.hasProductIdentifier())
        id.adapter = QStringLiteral("%1:%2")
                         .arg(info.vendorIdentifier(), 4, 16, QLatin1Char('0'))
                         .arg(info.productIdentifier(), 4, 16, QLatin1Char('0'));
    return id;
}

bool PortIdentity::sameAs(const PortIdentity &o) const
{
    if (kind != o.kind)
        return false;
    // Number and inode stay 0 for these kinds, so comparing them would make all missing ports
    // equal.
    if (kind == Kind::missing || kind == Kind::named)
        return resolved == o.resolved;
    return number == o.number && inode == o.inode;
}
