/*
 * Reads and writes the driver's flag word by ioctl on Linux; elsewhere get() gives none and set()
 * fails.
 */
#include "serialflags.h"

#include <QtGlobal>

#ifdef Q_OS_LINUX
#include <linux/serial.h>
#include <sys/ioctl.h>

// The header's constant must equal the kernel's bit, or the build stops.
static_assert(SerialFlags::kLowLatency == ASYNC_LOW_LATENCY);
#endif

std::optional<int> SerialFlags::get([[maybe_unused]] Handle line) const
{
#ifdef Q_OS_LINUX
    serial_struct serial = {};
    if (::ioctl(line, TIOCGSERIAL, &serial) == 0)
        return serial.flags;
#endif
    return std::nullopt;
}

bool SerialFlags::set([[maybe_unused]] Handle line, [[maybe_unused]] int flags)
{
#ifdef Q_OS_LINUX
    // TIOCSSERIAL writes the whole structure: start from what the line has.
    serial_struct serial = {};
    if (::ioctl(line, TIOCGSERIAL, &serial) != 0)
        return false;
    // Replaces the whole word: callers must merge their bit into what get() returned.
    serial.flags = flags;
    return ::ioctl(line, TIOCSSERIAL, &serial) == 0;
#else
    return false;
#endif
}
