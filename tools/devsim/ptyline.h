// One serial line on a pseudo-terminal: the master side is the device's end,
// the slave's path (/dev/pts/N) is the port the host opens. The line is raw
// 57600 8N1, so every byte passes untouched as on a serial line, and the
// slave is held open, so the master never sees a hang-up between host opens.
#ifndef PTYLINE_H
#define PTYLINE_H

#include <QString>

class PtyLine
{
public:
    PtyLine() = default;
    ~PtyLine();
    PtyLine(const PtyLine &) = delete;
    PtyLine &operator=(const PtyLine &) = delete;

    // Creates the pseudo-terminal (closing any earlier one); false and
    // errorString() when it cannot.
    bool open();
    // Hands the master side to its new owner, who closes it; -1 when none.
    int takeMaster();
    // Closes what is still held: the master, if not taken, and the slave.
    void close();
    // Lets the slave go: once the host has it open, its closing shows on the
    // master as a hang-up.
    void releaseSlave();
    bool holdsSlave() const { return slaveFd >= 0; }
    // The slave's bytes not read yet by whoever opened it (the host); -1 without a line.
    int slaveUnread() const;
    QString slavePath() const { return path; }
    QString errorString() const { return error; }

    // Puts fd, a pseudo-terminal or a real serial port, in raw 57600 8N1
    // without flow control.
    static bool makeRaw(int fd);

private:
    int masterFd = -1;
    int slaveFd = -1;
    QString path;
    QString error;
};

#endif // PTYLINE_H
