// What the station's tests look at: simulated devices on pseudo-terminals,
// how many updates each was asked to begin, and the results log's records.
#ifndef STATIONFIXTURE_H
#define STATIONFIXTURE_H

#include "devicefaults.h"
#include "devicesim.h"

#include <QByteArray>
#include <QJsonObject>
#include <QList>
#include <QString>
#include <QTemporaryDir>

#include <memory>

// A temporary folder with the firmware, a by-id folder to watch (where
// devices appear as links, as /dev/serial/by-id entries do) and the place
// of the results log.
struct StationBench
{
    QTemporaryDir dir;
    QString file = dir.filePath(QStringLiteral("fw.vyf"));
    QString byId = dir.filePath(QStringLiteral("by-id"));
    QString log = dir.filePath(QStringLiteral("results.jsonl"));
    QByteArray content;

    // Writes a random firmware file of size bytes and makes the by-id folder.
    bool make(int size);
    // The by-id path of an adapter with this serial number.
    QString link(const QString &serial) const;
    // The pattern that watches every such path.
    QString pattern() const { return byId + QStringLiteral("/usb-*"); }
};

// A device on a fresh pseudo-terminal; null when none could be opened.
std::unique_ptr<DeviceSim> openDevice(const DeviceFaults &faults = DeviceFaults());
// The start requests the device received: the updates it was asked to begin.
int startRequests(const DeviceSim &device);
// Counts the probes a device receives: silence between runs is counted in
// them.
struct ProbeCount
{
    int probes = 0;
    explicit ProbeCount(DeviceSim &device);
    // Runs the event loop until count more probes have come; false when they
    // did not.
    bool more(int count);
};

// The log's records, one object per line; empty when there is no log.
QList<QJsonObject> logRecords(const QString &path);

#endif // STATIONFIXTURE_H
