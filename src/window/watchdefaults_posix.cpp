#include "watchdefaults.h"

#include "portdescription.h"

#include <QCoreApplication>
#include <QFileInfo>

QString WatchDefaults::pattern()
{
    return kSerialByIdFolder + QStringLiteral("/*");
}

// The by-id folder is there while a USB serial adapter is plugged in; where
// there is none, the system's ports it is.
bool WatchDefaults::watchFirst()
{
    return QFileInfo(kSerialByIdFolder).isDir();
}

QString WatchDefaults::missing(const QString &pattern)
{
    const QString folder = QFileInfo(pattern).absolutePath();
    if (QFileInfo(folder).isDir())
        return QString();
    return QCoreApplication::translate(
               "SetUpForm", "The folder %1 does not exist (is any USB serial adapter plugged in?).")
        .arg(folder);
}

QString WatchDefaults::help()
{
    return QStringLiteral("Watch for ports whose path matches the glob pattern (default '%1' "
                          "where that folder exists).")
        .arg(pattern());
}
