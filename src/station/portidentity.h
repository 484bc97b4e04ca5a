// What a port is, rather than how it is spelled: /dev/pts/0, /dev//pts/0, a
// by-id link and /dev/../dev/pts/0 are one device. A character device is
// known by its device number; anything else (a missing path, a plain file
// matched by mistake) by the file it resolves to. Windows names a port once
// (COM3, com3): it is known by its name, upper-cased. Each system's side is
// its own file (portidentity_posix.cpp, portidentity_windows.cpp).
#ifndef PORTIDENTITY_H
#define PORTIDENTITY_H

#include <QByteArray>
#include <QMetaType>
#include <QSerialPortInfo>
#include <QString>

#include <cstdint>

struct PortIdentity
{
    enum class Kind
    {
        missing, // nothing there (or a link that leads nowhere)
        device,  // a character device: number is its device number
        other,   // something else: number and inode say which file
        named    // known by its name alone (a COM port): resolved is the name
    };

    Kind kind = Kind::missing;
    std::uint64_t number = 0;
    std::uint64_t inode = 0;
    QString resolved; // the path with links and dots resolved; the cleaned path when missing;
                      // the upper-cased name of a named port
    // What tells the adapter behind the port apart, where the port list has
    // it from the system (Windows, which has no /dev/serial/by-id names):
    // its serial number, else its USB VID:PID; empty otherwise.
    QString adapter;

    // The identity of the port name (a bare name lives in /dev).
    static PortIdentity of(const QString &name);
    // The same, for a path as the system spells it (no decoding).
    static PortIdentity ofPath(const QByteArray &path);
    // The identity of a port the system lists, with its adapter.
    static PortIdentity of(const QSerialPortInfo &info);
    // Whether the port name is there now: a path that exists, a COM port the
    // system lists.
    static bool isThere(const QString &name);

    // The same device: for missing paths and named ports, the same resolved
    // name.
    bool sameAs(const PortIdentity &other) const;
};

Q_DECLARE_METATYPE(PortIdentity)

#endif // PORTIDENTITY_H
