#include "signalwatcher.h"

#include <QMetaObject>
#include <QMutex>

#include <atomic>

#include <windows.h>

// The console's control handler. The system runs it on a thread of its own,
// so it only queues the interruption to the watcher's thread, once for the
// events that come before the watcher's event loop takes it.
struct SignalWatcher::Hook
{
    static BOOL WINAPI onControl(DWORD event);

    // The watcher the handler reaches, and the lock that keeps it from
    // going away while the handler queues to it.
    static inline QMutex guard;
    static inline SignalWatcher *watcher = nullptr;

    std::atomic_bool pending = false;
};

namespace {

// Windows ends the process as soon as the handler returns from these: the
// console window was closed, the user logs off, the system shuts down. (A
// program that has loaded the window library, as Qt does, is told of the
// last two by its windows instead.)
bool endsProcess(DWORD event)
{
    return event == CTRL_CLOSE_EVENT || event == CTRL_LOGOFF_EVENT || event == CTRL_SHUTDOWN_EVENT;
}

} // namespace

BOOL WINAPI SignalWatcher::Hook::onControl(DWORD event)
{
    {
        const QMutexLocker locked(&guard);
        if (!watcher)
            return FALSE; // the system's own handling: the process ends
        SignalWatcher *const to = watcher;
        if (!to->hook->pending.exchange(true)) {
            QMetaObject::invokeMethod(
                to,
                [to] {
                    to->hook->pending = false;
                    emit to->interrupted();
                },
                Qt::QueuedConnection);
        }
    }
    // The event loop closes the ports and writes the summaries, then the
    // program returns from main and ends; the system ends it anyway after
    // its own time-out. This thread is the system's, not the event loop's.
    if (endsProcess(event))
        ::Sleep(INFINITE);
    return TRUE;
}

SignalWatcher::SignalWatcher(QObject *parent) : QObject(parent), hook(std::make_unique<Hook>())
{
    {
        const QMutexLocker locked(&Hook::guard);
        Hook::watcher = this;
    }
    if (!::SetConsoleCtrlHandler(&Hook::onControl, TRUE))
        error = qt_error_string(int(::GetLastError()));
}

SignalWatcher::~SignalWatcher()
{
    ::SetConsoleCtrlHandler(&Hook::onControl, FALSE);
    const QMutexLocker locked(&Hook::guard);
    Hook::watcher = nullptr;
}
