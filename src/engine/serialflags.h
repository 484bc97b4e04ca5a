// The driver's flag word of a serial line (Linux: serial_struct::flags, read
// with TIOCGSERIAL and written with TIOCSSERIAL), where low-latency mode
// lives. Updater changes it through this class so that a test can stand in
// for a driver: a pseudo-terminal has no flag word at all. Each system's
// side is its own file (serialflags_posix.cpp, serialflags_windows.cpp).
#ifndef SERIALFLAGS_H
#define SERIALFLAGS_H

#include <QSerialPort>

#include <optional>
#include <utility>

class SerialFlags
{
public:
    // ASYNC_LOW_LATENCY: the driver hands received bytes on at once.
    static constexpr int kLowLatency = 1 << 13;

    // The open line's own: a file descriptor on Unix, a HANDLE on Windows
    // (QSerialPort names the type, but privately).
    using Handle = decltype(std::declval<const QSerialPort &>().handle());

    virtual ~SerialFlags() = default;

    // The line's flag word, or none when its driver has none (or the
    // system does not say).
    virtual std::optional<int> get(Handle line) const;
    // Writes the flag word and leaves the line's other settings alone;
    // false when the driver refused.
    virtual bool set(Handle line, int flags);
};

#endif // SERIALFLAGS_H
