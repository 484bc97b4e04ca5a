/*
 * Occupies a serial line from a separate process, by lock or by open descriptor, and returns true
 * only once the hold is seen. The setsid in the child makes its pid a group id as well, which the
 * destructor's kill relies on.
 */
#include "otherprogram.h"

#include "eventwait.h"
#include "outsideprograms.h"

#include <QFile>

#include <csignal>

#include <unistd.h>

OtherProgram::OtherProgram()
{
    process.setChildProcessModifier([] { ::setsid(); });
}

OtherProgram::~OtherProgram()
{
    // A pid of 0 means nothing is running, and kill with 0 would signal the test's own group.
    if (pid() <= 0)
        return;
    ::kill(-pid_t(pid()), SIGKILL);
    process.waitForFinished();
}

bool OtherProgram::lock(const QString &path)
{
    process.start(QString::fromLocal8Bit(outside::kFlock),
                  {path, QStringLiteral("sh"), QStringLiteral("-c"),
                   QStringLiteral("echo locked; exec sleep 600")});
    // Output is gathered across reads, as the word may arrive in pieces.
    QByteArray said;
    return waitUntil([&] { return (said += process.readAllStandardOutput()).contains("locked"); });
}

bool OtherProgram::read(const QString &path)
{
    process.start(QString::fromLocal8Bit(outside::kSh),
                  {QStringLiteral("-c"), QStringLiteral("exec cat < \"$0\""), path});
    // The shell opens the line before it becomes cat.
    return process.waitForStarted() &&
           waitUntil([this] { return programName(pid()) == QLatin1String("cat"); });
}

QString OtherProgram::programName(qint64 pid)
{
    QFile comm(QStringLiteral("/proc/%1/comm").arg(pid));
    return comm.open(QIODevice::ReadOnly) ? QString::fromLocal8Bit(comm.readAll().trimmed())
                                          : QString();
}
