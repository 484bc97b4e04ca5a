// Who else uses a serial port, as the system tells it: the process a
// port's lock file names, the one that holds the flock() on its node (from
// /proc/locks), and the processes that have the node open (one look
// through /proc, as fuser finds them). What the system keeps from this user
// is not seen. Each system's side is its own file (portusers_posix.cpp,
// portusers_windows.cpp); Windows has no lock files, no flock() and no
// /proc.
#ifndef PORTUSERS_H
#define PORTUSERS_H

#include "linefault.h"

#include <QList>
#include <QString>

class PortUsers
{
public:
    // The name of the lock file the serial library makes for a port opened
    // by portName: ttyUSB0 for /dev/ttyUSB0, the whole path for a node
    // elsewhere, slashes as underscores.
    static QString lockFileName(const QString &portName);
    // The name the serial library opens the port by: the port's own, or,
    // where that would make a lock file name longer than a file name may be
    // (a long link name), the device node it leads to. Empty when no name
    // that fits can be had.
    static QString lockableName(const QString &portName);
    // The process a port's lock file names, and the file; 0 when there is none.
    static qint64 lockFilePid(const QString &portName, QString *file);
    // A process that is gone (one of another user that is alive is not).
    static bool processGone(qint64 pid);
    // A process's program's name, as ps and fuser show it; empty when the
    // system does not say.
    static QString programName(qint64 pid);
    // A process with its program's name.
    static PortUser user(qint64 pid);
    // This process, or another program of this tool.
    static bool isOurs(qint64 pid);
    // The other processes with the character device node path names open,
    // sorted; the device's end of a pseudo-terminal is not one of them.
    static QList<qint64> openersOf(const QString &path);
    // The process that holds the flock() on the node path names; 0 when the
    // system does not say.
    static qint64 flockHolder(const QString &path);
};

#endif // PORTUSERS_H
