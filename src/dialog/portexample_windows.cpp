#include "portexample.h"

// A COM port that the system does not list yet, or one of a driver that
// does not announce its ports.
QString unlistedPortExample()
{
    return QStringLiteral("COM10");
}
