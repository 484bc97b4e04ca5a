#include "runmessages.h"

// FTDI's driver keeps the timer with the port's settings, where Device
// Manager shows it; 1 ms is its shortest.
QString RunMessages::latencyFix(const SlowAdapter &adapter)
{
    return QStringLiteral("Device Manager > %1 > Port Settings > Advanced > Latency Timer: 1 ms")
        .arg(adapter.tty);
}
