#include "portusers.h"

#include "portpath.h"

#include <QCoreApplication>
#include <QFile>
#include <QStringList>

namespace {

// Where Qt's serial lock files are: /var/lock is a link to /run/lock on
// current systems, a folder of its own on older ones.
const QStringList kLockFolders = {QStringLiteral("/var/lock"), QStringLiteral("/run/lock")};

// The programs of this tool (the dialog, the command line, the station) are
// named after it; the kernel keeps the first 15 bytes of a program's name.
constexpr char kOurProgramPrefix[] = "vorbyupdate";

} // namespace

// Qt names a port's lock file after the port: ttyUSB0 for /dev/ttyUSB0, the
// whole path for a node elsewhere, slashes as underscores.
QString PortUsers::lockFileName(const QString &portName)
{
    const QString dev = QStringLiteral("/dev/");
    QString path = portPath(portName);
    if (path.startsWith(dev))
        path.remove(0, dev.size());
    return QStringLiteral("LCK..") + path.replace(QLatin1Char('/'), QLatin1Char('_'));
}

// The process a port's lock file names, and the file; 0 when there is none.
// The file starts with the process id as text.
qint64 PortUsers::lockFilePid(const QString &portName, QString *file)
{
    for (const QString &folder : kLockFolders) {
        QFile lock(folder + QLatin1Char('/') + lockFileName(lockableName(portName)));
        if (!lock.open(QIODevice::ReadOnly))
            continue;
        bool ok = false;
        const qint64 pid = lock.readLine().trimmed().toLongLong(&ok);
        *file = lock.fileName();
        return ok && pid > 0 ? pid : 0;
    }
    return 0;
}

PortUser PortUsers::user(qint64 pid)
{
    return PortUser{pid, programName(pid)};
}

// This process, or another program of this tool.
bool PortUsers::isOurs(qint64 pid)
{
    return pid == QCoreApplication::applicationPid() ||
           programName(pid).startsWith(QLatin1String(kOurProgramPrefix));
}
