// Another program on the machine, such as one that holds a serial line: run
// in a process group of its own and killed whole when the test is done with
// it (also when a check failed first), since what it started keeps what it
// opened.
#ifndef OTHERPROGRAM_H
#define OTHERPROGRAM_H

#include <QProcess>
#include <QString>

class OtherProgram
{
public:
    OtherProgram();
    ~OtherProgram();
    OtherProgram(const OtherProgram &) = delete;
    OtherProgram &operator=(const OtherProgram &) = delete;

    // Starts /usr/bin/flock holding the lock on path, and waits until it has it.
    bool lock(const QString &path);
    // Starts cat reading path as its input, and waits until it has it open.
    bool read(const QString &path);
    qint64 pid() const { return process.processId(); }

    // What the system calls process pid, as /proc shows it.
    static QString programName(qint64 pid);

private:
    QProcess process;
};

#endif // OTHERPROGRAM_H
