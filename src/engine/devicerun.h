// One device's update at a station: the engine on that port, driven from the
// first probe to a final result without anyone pressing a button, and the
// result put into plain words with the facts a report needs.
#ifndef DEVICERUN_H
#define DEVICERUN_H

#include "portreport.h"
#include "updater.h"

#include <QByteArray>
#include <QElapsedTimer>
#include <QObject>
#include <QString>

class DeviceRun : public QObject
{
    Q_OBJECT

public:
    DeviceRun(const QString &port, const QString &fileName, int findTimeoutMs,
              QObject *parent = nullptr);

    bool isDone() const { return done; }

    // Opens the port and probes; the download begins as soon as the device
    // has answered the probe and the version request. A port that cannot be
    // opened finishes before this returns.
    void start();
    // Ctrl-C: the port is closed and the run ends as cancelled.
    void interrupt();
    // The port's path went away (station mode): the run ends as lost.
    void lose();

signals:
    void found(const QString &port, const QByteArray &versionHex);
    // Something about the line worth knowing, e.g. a slow adapter, with the fix.
    void noticed(const QString &text);
    // The share of the file sent, in whole percent, each time it moves.
    void progressed(const QString &port, int percent, qint32 offset, qint32 fileSize);
    void finished(const PortReport &report);

private:
    void onVersion(const QByteArray &version);
    void onFrameSent(quint8 type, qint32 offset, qint32 fileSize);
    void onStalled(const Updater::Result &result);
    void onResult(const Updater::Result &result);
    PortReport::Result kindOf(Updater::Outcome outcome) const;
    QString describe(const Updater::Result &result, double seconds) const;
    QString what(const Updater::Result &result, double seconds) const;
    QString stage(Updater::State state) const;
    double elapsedSeconds() const;
    void report(PortReport::Result result, const QString &message, double seconds);

    Updater updater;
    QString portName;
    QString label; // portName as the messages show it
    QString fileName;
    int findTimeoutMs;
    QElapsedTimer clock;
    QByteArray version; // hex
    qint32 offset = 0;  // the last offset answered
    int percent = -1;
    bool badOffsetAsked = false; // the device asked for an offset that names no byte...
    qint32 badOffset = 0;        // ...this one, and has asked for no good one since
    bool lostPath = false;       // lose() stopped the run: its path went away
    bool done = false;
};

#endif // DEVICERUN_H
