// The host's own costs, as the kernel counts them.
#ifndef HOSTCLOCK_H
#define HOSTCLOCK_H

#include <cstdio>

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

// Peak resident set size of this process image so far, in KiB: VmHWM of
// /proc/self/status. getrusage()'s ru_maxrss would not do for a child: Linux
// carries it across fork and exec, so it starts at the parent's size.
inline long long peakRssKb()
{
    std::FILE *status = std::fopen("/proc/self/status", "r");
    if (!status)
        return -1;
    char line[256];
    long long kb = -1;
    while (std::fgets(line, sizeof line, status))
        if (std::sscanf(line, "VmHWM: %lld kB", &kb) == 1)
            break;
    std::fclose(status);
    return kb;
}

#endif // HOSTCLOCK_H
