// The watcher's worker, on its own thread so that a large folder never
// holds up the devices: looks at the matching ports (PortList) when the
// system says they changed and every kPollMs as a fallback (on Windows, the
// only way), and tells which matching paths came, went, or now lead to
// another device. A path that went and came back between two looks is seen
// going and coming, where the system tells of it. A path that leads nowhere
// (a dangling link) is not there: it comes when it leads to something.
#ifndef PORTSCANNER_H
#define PORTSCANNER_H

#include "portidentity.h"
#include "portlist.h"

#include <QByteArray>
#include <QHash>
#include <QObject>
#include <QSet>
#include <QString>
#include <QTimer>

class PortScanner : public QObject
{
    Q_OBJECT

public:
    static constexpr int kPollMs = 300;

    explicit PortScanner(QObject *parent = nullptr);
    ~PortScanner() override;

    // pattern: one that PortList::problem() lets through.
    void start(const QString &pattern);
    void stop();

signals:
    void appeared(const QString &path, const PortIdentity &identity);
    void disappeared(const QString &path);
    // A matching path whose name cannot be told as text: skipped, once.
    void unusable(const QString &path);

private:
    void scan();

    PortList list;
    QTimer timer;
    QHash<QString, PortIdentity> present;
    QSet<QByteArray> unusables; // reported already
};

#endif // PORTSCANNER_H
