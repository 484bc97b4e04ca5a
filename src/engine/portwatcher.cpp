/*
 * Polls one directory and reports the matching paths that come and go. start() splits the pattern
 * into a directory to list and a prefix for its entries, then polls at once and sets the timer
 * going. Each poll compares the fresh matches with those of the previous one and emits a signal
 * for each difference.
 */
#include "portwatcher.h"

#include <QDir>
#include <QFile>
#include <QRegularExpression>

#include <utility>

#include <fnmatch.h>

PortWatcher::PortWatcher(QObject *parent) : QObject(parent)
{
    timer.setInterval(kPollMs);
    connect(&timer, &QTimer::timeout, this, &PortWatcher::poll);
}

QString PortWatcher::patternProblem(const QString &pattern)
{
    static const QRegularExpression wildcard(QStringLiteral("[*?\\[]"));
    const qsizetype slash = pattern.lastIndexOf(QLatin1Char('/'));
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
    const qsizetype slash = glob.lastIndexOf(QLatin1Char('/'));
    if (slash < 0) {
        directory = QStringLiteral(".");
        prefix.clear();
    } else {
        // For /dev/ttyUSB* the prefix is /dev/ and the directory /dev; for /tty* both are /, since
        // cutting at the slash would leave the directory empty.
        prefix = glob.left(slash + 1);
        directory = slash == 0 ? QStringLiteral("/") : glob.left(slash);
    }
    pattern = QFile::encodeName(glob);
    // Forgetting the old matches makes the first poll announce every path already there.
    present.clear();
    poll();
    timer.start();
}

void PortWatcher::stop()
{
    timer.stop();
}

void PortWatcher::poll()
{
    // A missing directory lists nothing: /dev/serial/by-id itself goes away
    // with the last USB serial adapter.
    const QStringList names = QDir(directory).entryList(
        QDir::AllEntries | QDir::System | QDir::Hidden | QDir::NoDotAndDotDot, QDir::Name);
    QStringList now;
    for (const QString &name : names) {
        const QString path = prefix + name;
        // Hidden entries are listed too, but FNM_PERIOD lets a leading dot match only a dot
        // written in the pattern.
        if (::fnmatch(pattern.constData(), QFile::encodeName(path).constData(),
                      FNM_PATHNAME | FNM_PERIOD) == 0)
            now << path;
    }
    // The new state is stored before any signal goes out, and the loops walk local lists, so a
    // slot that calls start() does not disturb them.
    const QStringList before = present;
    present = now;
    for (const QString &path : before) {
        if (!now.contains(path))
            emit disappeared(path);
    }
    for (const QString &path : std::as_const(now)) {
        if (!before.contains(path))
            emit appeared(path);
    }
}
