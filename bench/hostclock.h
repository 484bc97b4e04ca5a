// The host's own costs, as the kernel counts them.
#ifndef HOSTCLOCK_H
#define HOSTCLOCK_H

#include <sys/resource.h>

// User and system CPU time of this process so far, in nanoseconds.
inline long long processCpuNs()
{
    rusage usage = {};
    getrusage(RUSAGE_SELF, &usage);
    const auto ns = [](const timeval &t) {
        return static_cast<long long>(t.tv_sec) * 1000000000LL +
               static_cast<long long>(t.tv_usec) * 1000LL;
    };
    return ns(usage.ru_utime) + ns(usage.ru_stime);
}

// Peak resident set size of this process so far, in KiB.
inline long long peakRssKb()
{
    rusage usage = {};
    getrusage(RUSAGE_SELF, &usage);
    return usage.ru_maxrss;
}

#endif // HOSTCLOCK_H
