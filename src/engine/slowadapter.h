// An adapter that holds what it receives before handing it on, as the
// system tells it: every 4-byte round of an update waits for it. The fix is
// the adapter's latency timer, which the words of this name.
#ifndef SLOWADAPTER_H
#define SLOWADAPTER_H

#include <QString>

struct SlowAdapter
{
    QString tty;       // the adapter's port: its tty, as /sys/class/tty names it (ttyUSB0); COM3
    int latencyMs = 0; // how long it holds replies
    int slower = 0;    // about how many times slower an update runs for it
};

#endif // SLOWADAPTER_H
