// The driver's flag word of a serial line (Linux: serial_struct::flags, read
// with TIOCGSERIAL and written with TIOCSSERIAL), where low-latency mode
// lives. Updater changes it through this class so that a test can stand in
// for a driver: a pseudo-terminal has no flag word at all.
#ifndef SERIALFLAGS_H
#define SERIALFLAGS_H

#include <optional>

class SerialFlags
{
public:
    // ASYNC_LOW_LATENCY: the driver hands received bytes on at once.
    static constexpr int kLowLatency = 1 << 13;

    virtual ~SerialFlags() = default;

    // The line's flag word, or none when its driver has none (or the
    // system does not say).
    virtual std::optional<int> get(int fd) const;
    // Writes the flag word and leaves the line's other settings alone;
    // false when the driver refused.
    virtual bool set(int fd, int flags);
};

#endif // SERIALFLAGS_H
