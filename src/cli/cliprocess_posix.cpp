/*
 * Raises the soft limit of open files no further than the hard one, and ends the process without
 * running atexit handlers.
 */
#include "cliprocess.h"

#include <algorithm>
#include <cstdio>

#include <sys/resource.h>
#include <unistd.h>

unsigned long long CliProcess::raiseOpenFiles(unsigned long long needed)
{
    rlimit limit = {};
    if (::getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur >= needed)
        return needed;
    rlimit raised = limit;
    // setrlimit() refuses a soft limit above the hard one: needed 1232, hard 1024, asks for 1024.
    raised.rlim_cur = std::min(rlim_t(needed), limit.rlim_max);
    if (::setrlimit(RLIMIT_NOFILE, &raised) == 0 && raised.rlim_cur >= needed)
        return needed;
    return limit.rlim_cur;
}

void CliProcess::exitNow(int status)
{
    std::fflush(stdout);
    std::fflush(stderr);
    ::_exit(status);
}
