// Station mode's eyes: which ports match a glob pattern, and the ports that
// came, went, or now lead to another device. On Linux wildcards may stand in
// the last component only (/dev/serial/by-id/usb-FTDI*): that directory is
// watched (the system's change notifications, and a look every kPollMs as a
// fallback), symbolic links included, and each entry's full path is matched
// as a shell would (fnmatch with FNM_PATHNAME | FNM_PERIOD). On Windows the
// pattern is one of COM port names (COM*), matched in any case against the
// ports the system lists, every kPollMs (PortList). The looking is done on a
// thread of its own (PortScanner); the signals come in the thread that owns
// the watcher.
#ifndef PORTWATCHER_H
#define PORTWATCHER_H

#include "portidentity.h"
#include "portscanner.h"

#include <QObject>
#include <QString>
#include <QThread>

class PortWatcher : public QObject
{
    Q_OBJECT

public:
    static constexpr int kPollMs = PortScanner::kPollMs;

    explicit PortWatcher(QObject *parent = nullptr);
    ~PortWatcher() override;

    // Why pattern cannot be watched, or an empty string when it can.
    static QString patternProblem(const QString &pattern);

    // Looks at once, then on every change: paths already there appear first.
    void start(const QString &pattern);
    void stop();

signals:
    void appeared(const QString &path, const PortIdentity &identity);
    void disappeared(const QString &path);
    // A matching path whose name is not valid UTF-8: skipped, told once.
    void unusable(const QString &path);

private:
    QThread thread;
    PortScanner *scanner; // lives in thread, deleted when it ends
};

#endif // PORTWATCHER_H
