#include "portidentity.h"

bool PortIdentity::sameAs(const PortIdentity &o) const
{
    if (kind != o.kind)
        return false;
    if (kind == Kind::missing || kind == Kind::named)
        return resolved == o.resolved;
    return number == o.number && inode == o.inode;
}
