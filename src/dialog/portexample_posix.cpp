#include "portexample.h"

// Qt lists no pseudo-terminal, and the simulator plays the device on one.
QString unlistedPortExample()
{
    return QStringLiteral("the pseudo-terminal of vorby-devsim: /dev/pts/3");
}
