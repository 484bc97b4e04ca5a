#include "portusers.h"

#include <QFileInfo>

#include <windows.h>

namespace {

// Closes a process handle when it goes out of scope.
struct ProcessHandle
{
    explicit ProcessHandle(qint64 pid)
        : handle(::OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, DWORD(pid)))
    {
    }
    ~ProcessHandle()
    {
        if (handle)
            ::CloseHandle(handle);
    }
    ProcessHandle(const ProcessHandle &) = delete;
    ProcessHandle &operator=(const ProcessHandle &) = delete;

    HANDLE handle;
};

} // namespace

// The serial library makes no lock file on Windows: the port's own name
// serves.
QString PortUsers::lockableName(const QString &portName)
{
    return portName;
}

// Windows refuses to open a process that is not there with "the parameter
// is incorrect"; one of another user that is alive is refused access.
bool PortUsers::processGone(qint64 pid)
{
    const ProcessHandle process(pid);
    return !process.handle && ::GetLastError() == ERROR_INVALID_PARAMETER;
}

// As Task Manager shows it: the program's file name, without ".exe".
QString PortUsers::programName(qint64 pid)
{
    const ProcessHandle process(pid);
    if (!process.handle)
        return QString();
    wchar_t path[MAX_PATH];
    DWORD size = MAX_PATH;
    if (!::QueryFullProcessImageNameW(process.handle, 0, path, &size))
        return QString();
    return QFileInfo(QString::fromWCharArray(path, int(size))).completeBaseName();
}

// Windows opens a serial port for one handle only: a port another program
// holds fails at the open with ERROR_ACCESS_DENIED, and the system does not
// say which program that is. So no other user is ever seen.
QList<qint64> PortUsers::openersOf(const QString &)
{
    return {};
}

// Windows has no flock(): the open itself is exclusive (above).
qint64 PortUsers::flockHolder(const QString &)
{
    return 0;
}
