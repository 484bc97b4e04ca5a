// The host under test without a face: the update engine alone, starting the
// transfer by itself as the station does, and counting its own CPU time over
// the transfer. Set beside the dialog host, it shows what the dialog adds.
#ifndef ENGINEHOST_H
#define ENGINEHOST_H

#include "updater.h"

#include <QObject>
#include <QString>

class EngineHost : public QObject
{
    Q_OBJECT

public:
    EngineHost(const QString &portPath, const QString &imagePath);

    // Starts; the application quits when the run is over, with exitCode()
    // telling how it went.
    void start();
    int exitCode() const { return failed ? 1 : 0; }

private:
    void onVersion();
    void onFinished(const Updater::Result &result);

    Updater updater;
    QString portPath;
    QString imagePath;
    bool failed = false;
    qint64 cpuStartNs = 0;
};

#endif // ENGINEHOST_H
