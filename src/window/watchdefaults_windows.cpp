#include "watchdefaults.h"

QString WatchDefaults::pattern()
{
    return QStringLiteral("COM*");
}

// Every COM port matches the pattern, the computer's own among them: only
// the ports the operator ticks are probed until a narrower pattern is asked
// for.
bool WatchDefaults::watchFirst()
{
    return false;
}

// The ports are the ones the system lists: no folder has to be there.
QString WatchDefaults::missing(const QString &)
{
    return QString();
}

QString WatchDefaults::help()
{
    return QStringLiteral("Watch for ports whose name matches the glob pattern, such as '%1' "
                          "(in any case).")
        .arg(pattern());
}
