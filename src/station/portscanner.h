// The watcher's worker, on its own thread so that a large folder never
// holds up the devices: lists the watched folder when the system says it
// changed (inotify) and every kPollMs as a fallback, and tells which
// matching paths came, went, or now lead to another device. A path that
// went and came back between two looks is seen going and coming, from the
// change notifications. A path that leads nowhere (a dangling link) is not
// there: it comes when it leads to something.
#ifndef PORTSCANNER_H
#define PORTSCANNER_H

#include "portidentity.h"

#include <QByteArray>
#include <QHash>
#include <QObject>
#include <QSet>
#include <QSocketNotifier>
#include <QString>
#include <QTimer>

#include <memory>

class PortScanner : public QObject
{
    Q_OBJECT

public:
    static constexpr int kPollMs = 300;

    explicit PortScanner(QObject *parent = nullptr);
    ~PortScanner() override;

    // directory and pattern as the system spells them; prefix + entry name
    // is a path.
    void start(const QByteArray &directory, const QByteArray &prefix, const QByteArray &pattern);
    void stop();

signals:
    void appeared(const QString &path, const PortIdentity &identity);
    void disappeared(const QString &path);
    // A matching path whose name cannot be told as text: skipped, once.
    void unusable(const QString &path);

private:
    void watchDirectory();
    void onNotified();
    void scan();

    QByteArray directory;
    QByteArray prefix;
    QByteArray pattern;
    QTimer timer;
    int inotifyFd = -1;
    int watchId = -1;
    std::unique_ptr<QSocketNotifier> notifier;
    QHash<QString, PortIdentity> present;
    QSet<QString> went;         // removed or renamed away since the last look
    QSet<QByteArray> unusables; // reported already
};

#endif // PORTSCANNER_H
