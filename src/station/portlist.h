// The system's side of the port watcher: which ports match a watched
// pattern now, and word that the list may have changed, each system in its
// own file. On Linux (portlist_posix.cpp) the ports are the entries of the
// pattern's folder, symbolic links included, matched by full path as a shell
// would (fnmatch with FNM_PATHNAME | FNM_PERIOD), and the folder is watched
// with inotify, which also tells of a path that went and came back between
// two looks. Windows (portlist_windows.cpp) has no such folder and no such
// notifications: the ports are the COM ports the system lists
// (QSerialPortInfo), matched by name without regard to case as Windows
// names are, and looked at every PortScanner::kPollMs.
#ifndef PORTLIST_H
#define PORTLIST_H

#include "portidentity.h"

#include <QByteArray>
#include <QHash>
#include <QList>
#include <QObject>
#include <QSet>
#include <QString>

#include <memory>

class PortList : public QObject
{
    Q_OBJECT

public:
    // What one look found.
    struct Listing
    {
        QHash<QString, PortIdentity> ports; // the matching ports there now
        QSet<QString> went;                 // seen going since the last look (back or not)
        QList<QByteArray> unusable;         // matching names that are not text, as spelled
    };

    explicit PortList(QObject *parent = nullptr);
    ~PortList() override;

    // Why pattern cannot be watched, or an empty string when it can.
    static QString problem(const QString &pattern);
    // Whether the port name matches pattern, as this system's names do.
    static bool matches(const QString &pattern, const QString &name);

    // Watches for ports that match pattern (one that problem() lets
    // through); started again, lets go of what it watched before.
    void start(const QString &pattern);
    void stop();
    Listing look();

signals:
    // The system said the list changed: time for a look.
    void changed();

private:
    // What the system keeps of the watch, and how it lists the ports: in
    // the file of each system.
    struct System;
    struct Release
    {
        void operator()(System *system) const;
    };
    static void list(System &system, Listing &listing);

    std::unique_ptr<System, Release> system;
};

#endif // PORTLIST_H
