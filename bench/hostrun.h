// One measured host on the device's side: a DeviceSim on a fresh
// pseudo-terminal in this process, the host in a child process started on its
// slave side. Collects the host turnaround of every dataRequest, checks every
// image the device received, and reports what the child measured of itself.
#ifndef HOSTRUN_H
#define HOSTRUN_H

#include "devicesim.h"

#include <QByteArray>
#include <QObject>
#include <QProcess>
#include <QStringList>

#include <vector>

struct HostReport
{
    bool ok = false;
    QString error;
    std::vector<qint64> turnaroundNs; // one per MessageType::dataRequest
    qint64 transferNs = 0;            // MessageType::startRequest to MessageType::endRequest
    qint64 requests = 0;              // dataRequests answered
    int runs = 0;                     // transfers the device saw complete
    qint64 hostCpuNs = 0;             // the child's own count, transfers only
    qint64 hostPeakRssKb = 0;         // the child's peak resident set

    // Folds in another run's figures; the peak is the higher one.
    void add(const HostReport &other);
};

class HostRun : public QObject
{
    Q_OBJECT

public:
    // Starts the child as "program args... <pty path>" against a device that
    // expects image (checked after each transfer when checkImage is set).
    HostRun(const QString &program, const QStringList &args, const QByteArray &image,
            bool checkImage, QObject *parent = nullptr);

    // Runs the child to its end (or the time limit) and returns the figures.
    HostReport exec(int limitMs);

private:
    void onFrame(const HostFrame &frame);
    void onEnd();

    DeviceSim device;
    QProcess child;
    QString program;
    QStringList args;
    QByteArray image;
    bool checkImage;
    HostReport report;
    qint64 runStartNs = -1;
};

#endif // HOSTRUN_H
