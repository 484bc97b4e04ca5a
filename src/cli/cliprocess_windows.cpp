#include "cliprocess.h"

#include <cstdio>
#include <cstdlib>

#include <windows.h>

// A process's HANDLEs have no limit of their own to raise (the system's is
// in the millions), and the C library's descriptors are not what a serial
// port or a socket is opened as: there is nothing to raise.
unsigned long long CliProcess::raiseOpenFiles(unsigned long long needed)
{
    return needed;
}

// _exit() on Windows is ExitProcess(), which still runs every library's
// detach code, Qt's destructors of its globals among them, after the other
// threads are stopped wherever they were, a lock held perhaps. Linux's
// _exit() runs nothing; TerminateProcess() is what does the same here.
void CliProcess::exitNow(int status)
{
    std::fflush(stdout);
    std::fflush(stderr);
    ::TerminateProcess(::GetCurrentProcess(), UINT(status));
    // TerminateProcess() on this process does not return.
    std::abort();
}
