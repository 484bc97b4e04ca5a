// What the system says about a serial line, kept as facts: why it would not
// open, why it was lost, which other programs have it. The engine and the
// line make no words of these; the faces word them where they show them.
#ifndef LINEFAULT_H
#define LINEFAULT_H

#include <QList>
#include <QString>

// A process the system says has a port open or locked.
struct PortUser
{
    qint64 pid = 0;
    QString program; // its program's name, as ps and fuser show it; empty when not told

    bool operator==(const PortUser &other) const
    {
        return pid == other.pid && program == other.program;
    }
};

struct LineFault
{
    enum class Kind
    {
        none,            // nothing went wrong
        noPortChosen,    // opened without a name
        noSuchPort,      // the name leads to nothing
        lockNameTooLong, // no name of the port makes a lock file's name that fits (nameBytes)
        tooManyFiles,    // this process is out of file descriptors
        staleLock,       // lockFile names a process that no longer runs (holder.pid)
        busy,            // another update holds the port (in this process or another)
        heldBy,          // another program holds the port: holder (pid 0: the system does not say)
        noPermission,    // this user may not open the port (systemText: the library's words)
        notOpen,         // written to with the port closed
        writeFailed,     // the system refused a write (error)
        hungUp,          // the line was hung up
        gone,            // the port's device went away
        system           // another reason: error, or the serial library's systemText
    };

    Kind kind = Kind::none;
    int error = 0;      // the system's error number (errno), where it gave one
    QString systemText; // the serial library's own words, where it gave no number
    PortUser holder;    // heldBy, staleLock: the process
    QString lockFile;   // staleLock: the file left behind
    int nameBytes = 0;  // lockNameTooLong: the lock file's name would be this long...
    int nameMax = 0;    // ...over this many bytes a file name may have

    bool operator==(const LineFault &other) const
    {
        return kind == other.kind && error == other.error && systemText == other.systemText &&
               holder == other.holder && lockFile == other.lockFile &&
               nameBytes == other.nameBytes && nameMax == other.nameMax;
    }
};

#endif // LINEFAULT_H
