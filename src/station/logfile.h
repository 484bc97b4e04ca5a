// The results log's file as the system keeps it: opened for appending only,
// written in one call per record, flushed to the disk, cut back after a
// record that came short, and told apart from another file under the same
// name. The rules of the log (ResultsLog) are the same everywhere; only these
// calls differ by system, each in its own file (logfile_posix.cpp,
// logfile_windows.cpp).
#ifndef LOGFILE_H
#define LOGFILE_H

#include <QString>
#include <QtGlobal>

#include <cstdint>
#include <utility>

#include <sys/types.h>

class LogFile
{
public:
#ifdef Q_OS_WIN
    using Handle = void *;                                             // a HANDLE
    static inline const Handle kClosed = reinterpret_cast<Handle>(-1); // INVALID_HANDLE_VALUE
#else
    using Handle = int;
    static constexpr Handle kClosed = -1;
#endif
    // The system's write, which write() goes through: the log's seam for a
    // test to fail, hold or tear a record. On Linux it is called in a child
    // process that shares the log's memory (see outside() in
    // logfile_posix.cpp).
    using WriteCall = ssize_t (*)(Handle file, const void *bytes, size_t count);
    static ssize_t systemWrite(Handle file, const void *bytes, size_t count);

    // What a name or an open file is, as far as the log cares.
    enum class Kind
    {
        missing,
        regular,
        folder,
        fifo,
        socket,
        device,
        other
    };
    // Which file a name or an open file is, and how big it is.
    struct Look
    {
        Kind kind = Kind::missing;
        std::uint64_t volume = 0;
        std::uint64_t file = 0;
        qint64 size = 0;
        // Another user's file is not written to after a rotation; owner
        // names that user in the refusal.
        bool othersFile = false;
        qint64 owner = 0;
        bool seen = true; // false when the system would not tell (lastError())
    };
    enum class Opened
    {
        opened,
        link, // a link at the name, not to be followed
        failed
    };

    // The error of the last call that failed on this thread, and its words.
    static int lastError();
    static QString errorText(int error);
    // The error a record that came short reports (no room left).
    static int noSpaceError();

    // The name followed through links.
    static Look look(const QString &name);
    // Where the link at name leads, as written in it; empty when name is no
    // link.
    static QString linkAt(const QString &name);
    // The last byte of the file name, read through a handle of its own; false
    // with lastError() when it cannot be read.
    static bool lastByte(const QString &name, qint64 size, char *byte);

    LogFile() = default;
    ~LogFile()
    {
        close();
    }
    LogFile(const LogFile &) = delete;
    LogFile &operator=(const LogFile &) = delete;

    // Opens the file name for appending, creating it, without waiting (a FIFO
    // that took its place since it was looked at fails); unless followLink,
    // a link at name is Opened::link. The file open before is closed first.
    Opened open(const QString &name, bool followLink);
    void close();
    bool isOpen() const;
    // The open file.
    Look look() const;
    // Writes count bytes at the end in one call of writeCall; what was
    // written, or -1 with lastError().
    ssize_t write(WriteCall writeCall, const char *bytes, size_t count);
    // Waits until what was written is on the disk.
    bool flush();
    // Where the last write ended; -1 when the system does not say.
    qint64 writtenTo() const;
    // Cuts the file to size bytes.
    bool cut(qint64 size);

    // Trades files with other, which closes the one it is left with.
    void swap(LogFile &other)
    {
        std::swap(handle, other.handle);
    }

private:
    Handle handle = kClosed;
};

#endif // LOGFILE_H
