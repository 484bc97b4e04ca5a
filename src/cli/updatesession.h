// The command line's whole run: one engine per port, all in one event loop
// and all at the same time, so that one device's failure never stops or slows
// another. With --port the session ends when every port has its result; in
// station mode (--watch) it updates each port that appears until Ctrl-C.
#ifndef UPDATESESSION_H
#define UPDATESESSION_H

#include "clioptions.h"
#include "portreport.h"
#include "portrun.h"
#include "portwatcher.h"
#include "reporter.h"

#include <QObject>
#include <QString>

#include <map>
#include <memory>

class UpdateSession : public QObject
{
    Q_OBJECT

public:
    explicit UpdateSession(const CliOptions &options, QObject *parent = nullptr);

    // Starts every --port, or the watch. done() may come before this returns
    // (every port failed to open).
    void start();
    // Ctrl-C or SIGTERM: every unfinished port is closed and reported as
    // cancelled; the session is done.
    void interrupt();

signals:
    // 0 every device updated (station mode: none failed), 1 otherwise.
    void done(int status);

private:
    PortRun &add(const QString &port);
    void onAppeared(const QString &path);
    void onDisappeared(const QString &path);
    void onFinished(const PortReport &report);
    void end();

    CliOptions options;
    Reporter reporter;
    PortWatcher watcher;
    // Station mode keeps a finished port's run until its path goes, so that
    // a board still plugged in is not updated twice.
    std::map<QString, std::unique_ptr<PortRun>> runs;
    int updated = 0;
    int failed = 0;
    bool ended = false;
};

#endif // UPDATESESSION_H
