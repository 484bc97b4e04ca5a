#include "runmessages.h"

// The kernel's FTDI driver shows the timer in sysfs, in milliseconds; 1 is
// its shortest.
QString RunMessages::latencyFix(const SlowAdapter &adapter)
{
    return QStringLiteral("echo 1 | sudo tee /sys/class/tty/%1/device/latency_timer")
        .arg(adapter.tty);
}
