// The station core: one engine per device, all in one event loop and all at
// the same time, so that one device's failure never stops or slows another.
// Given a list of ports, it ends when every port has its result; given a
// watch pattern, it updates each device whose path appears and runs until
// stop(). A device is known by what it is, not by its path: two watched
// paths that lead to one device make one run. After a run the port stays
// watched (DeviceRun): a board that restarts within the settle time is left
// alone, the next board after it is updated. Faces (the command line, the
// station window) show what its signals report.
#ifndef STATION_H
#define STATION_H

#include "devicerun.h"
#include "portreport.h"
#include "portwatcher.h"

#include <QByteArray>
#include <QObject>
#include <QString>
#include <QStringList>

#include <map>
#include <memory>

class Station : public QObject
{
    Q_OBJECT

public:
    struct Settings
    {
        // Taken once: every device gets this image, whatever the file on disk
        // becomes meanwhile.
        std::shared_ptr<const ImageSnapshot> image;
        QStringList ports;    // update these, in order; or...
        QString watchPattern; // ...watch for paths matching this (station mode)
        int findTimeoutMs = 0;
        int settleMs = kDefaultSettleMs; // station mode: silence that makes a board removed
    };

    static constexpr int kDefaultSettleMs = 2000;

    explicit Station(const Settings &settings, QObject *parent = nullptr);

    // Starts every port, or the watch. done() may come before this returns
    // (every port failed to open).
    void start();
    // Every unfinished run is stopped (reported as cancelled, port closed);
    // the station is done.
    void stop();

    // No device is started from now on (watching: paths that appear are left
    // alone); runs under way go on. For a face that can no longer record
    // results: a board is never updated without its record.
    void holdNewDevices();

    bool isWatching() const { return !settings.watchPattern.isEmpty(); }
    // Runs started that have no result yet.
    int unfinishedCount() const;
    int updatedCount() const { return updated; }
    int failedCount() const { return failed; }

signals:
    void deviceAdded(const QString &port);
    void deviceFound(const QString &port, const QByteArray &versionHex);
    void deviceProgress(const QString &port, int percent, qint32 offset, qint32 fileSize);
    // Something worth knowing, e.g. a slow adapter with the fix, or the file
    // on disk no longer being the image the devices get.
    void notice(const QString &text);
    void deviceFinished(const PortReport &report);
    // Station mode: the board on port answered again within the settle
    // time; the same board restarting, left alone.
    void deviceLeftAlone(const QString &port);
    // Station mode: port has been silent for the settle time; the next
    // board that answers on it is updated.
    void deviceReady(const QString &port);
    // Watching: the path of a device the station ran went away (after its
    // result, or cutting its run short); a board there again is a new one.
    void deviceGone(const QString &port);
    // Once: every port has its result, or stop() was called.
    void done();

private:
    struct Slot
    {
        std::unique_ptr<DeviceRun> run;
        PortIdentity identity;
        bool pathGone = false; // settling after an update while its path is away
    };

    DeviceRun &add(const QString &port, const PortIdentity &identity);
    void onAppeared(const QString &path, const PortIdentity &identity);
    void onDisappeared(const QString &path);
    void onUnusable(const QString &path);
    void onReady(const QString &port);
    void onFinished(const PortReport &report);
    void checkFile();
    void end();

    Settings settings;
    PortWatcher watcher;
    // A run stays with its port after its result (station mode: until its
    // path goes), so that a board still plugged in is not updated twice.
    std::map<QString, Slot> runs;
    // Watched paths that lead to a device another path's run serves.
    std::map<QString, QString> aliases;
    int updated = 0;
    int failed = 0;
    bool fileMoved = false; // the file on disk is no longer the image taken: said once
    bool ended = false;
    bool holding = false;
};

#endif // STATION_H
