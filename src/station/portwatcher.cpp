/*
 * Splits a glob into folder and pattern and passes them to a scanner running on another thread.
 * Calls and signals both cross as queued events, so start() and stop() return before the scanner
 * has acted. start() relies on patternProblem() having accepted the glob.
 */
#include "portwatcher.h"

#include <QFile>
#include <QRegularExpression>

PortWatcher::PortWatcher(QObject *parent) : QObject(parent), scanner(new PortScanner)
{
    qRegisterMetaType<PortIdentity>();
    // Needs a scanner without a parent; its timer, being its child, moves with it.
    scanner->moveToThread(&thread);
    connect(&thread, &QThread::finished, scanner, &QObject::deleteLater);
    connect(scanner, &PortScanner::appeared, this, &PortWatcher::appeared);
    connect(scanner, &PortScanner::disappeared, this, &PortWatcher::disappeared);
    connect(scanner, &PortScanner::unusable, this, &PortWatcher::unusable);
    thread.start();
}

PortWatcher::~PortWatcher()
{
    // quit() may end the event loop before this queued call runs; the scanner's destructor then
    // does the stopping.
    stop();
    thread.quit();
    thread.wait();
}

QString PortWatcher::patternProblem(const QString &pattern)
{
    static const QRegularExpression wildcard(QStringLiteral("[*?\\[]"));
    const qsizetype slash = pattern.lastIndexOf(QLatin1Char('/'));
    // Catches a pattern naming no entry: "/dev/" has its slash at 4, size 5.
    if (pattern.isEmpty() || slash == pattern.size() - 1)
        return QStringLiteral("--watch wants a pattern of paths, e.g. '/dev/serial/by-id/usb-*'");
    // A relative pattern would match names in whatever folder the program
    // was started from, and a name is not a path to open.
    if (!pattern.startsWith(QLatin1Char('/')))
        return QStringLiteral("--watch wants a pattern of full paths, starting with '/', not '%1'")
            .arg(pattern);
    if (slash > 0 && pattern.left(slash).contains(wildcard))
        return QStringLiteral("--watch takes wildcards in the last part of the path only, "
                              "not in '%1'")
            .arg(pattern.left(slash));
    return QString();
}

void PortWatcher::start(const QString &glob)
{
    // patternProblem() lets full paths only through: there is a slash.
    const qsizetype slash = glob.lastIndexOf(QLatin1Char('/'));
    // "/dev/ttyUSB*" gives prefix "/dev/" and directory "/dev"; for "/tty*" both are "/".
    const QByteArray prefix = QFile::encodeName(glob.left(slash + 1));
    const QByteArray directory =
        slash == 0 ? QByteArrayLiteral("/") : QFile::encodeName(glob.left(slash));
    const QByteArray pattern = QFile::encodeName(glob);
    // Captured by value, as the lambda outlives this call.
    QMetaObject::invokeMethod(scanner, [s = scanner, directory, prefix, pattern] {
        s->start(directory, prefix, pattern);
    });
}

void PortWatcher::stop()
{
    QMetaObject::invokeMethod(scanner, &PortScanner::stop);
}
