/*
 * Asks the kernel about stderr's own descriptor, so a redirected stderr is no terminal.
 */
#include "console.h"

#include <sys/ioctl.h>
#include <unistd.h>

bool Console::errIsTerminal()
{
    return ::isatty(STDERR_FILENO) == 1;
}

int Console::errColumns()
{
    winsize size = {};
    return ::ioctl(STDERR_FILENO, TIOCGWINSZ, &size) == 0 ? size.ws_col : 0;
}
