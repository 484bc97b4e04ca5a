// What the command line asks of the system about its own process: room for
// the files every port holds open, and an end that waits for no thread.
// Each system's side is its own file (cliprocess_posix.cpp,
// cliprocess_windows.cpp).
#ifndef CLIPROCESS_H
#define CLIPROCESS_H

class CliProcess
{
public:
    // Raises the process's limit of open files to needed, or as far as it
    // may: needed when it holds that many now (or there is no limit), else
    // the limit as it was found.
    static unsigned long long raiseOpenFiles(unsigned long long needed);
    // Ends the process with status at once: no object's destructor runs and
    // no thread is waited for (one may be stuck in a write to a disk that
    // went away). The standard streams are flushed first.
    [[noreturn]] static void exitNow(int status);
};

#endif // CLIPROCESS_H
