#include "serialflags.h"

// Windows keeps no flag word on an open line, and no call on its handle asks
// the driver for low latency: a USB adapter's latency timer (FTDI's, say) is
// a setting of its driver, in the device's properties. What is left on the
// handle, the read time-outs, the serial library sets itself so that a read
// returns at once with what has come. So the line is used as it is, as on a
// pseudo-terminal: no word to read, none written.
std::optional<int> SerialFlags::get(Handle) const
{
    return std::nullopt;
}

bool SerialFlags::set(Handle, int)
{
    return false;
}
