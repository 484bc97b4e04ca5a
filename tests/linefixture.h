// A simulated device on a real pseudo-terminal and real files in a temporary
// folder: what the engine's tests and the dialog's tests share. A face (the
// engine alone, or the dialog) derives from it and says how it presses
// Download and what state its run is in; the fixture counts the host's reads
// and scripts the device.
#ifndef LINEFIXTURE_H
#define LINEFIXTURE_H

#include "devicesim.h"
#include "eventwait.h"
#include "firmwareimage.h"

#include <QByteArray>
#include <QObject>
#include <QString>
#include <QTemporaryDir>

#include <initializer_list>

// Long enough for the 200 ms response timer to fire twice.
constexpr int kQuietMs = 5 * vorby::kProbeIntervalMs / 2;

class LineFixture : public QObject
{
    Q_OBJECT

public:
    // autoReply: the device answers by itself; otherwise the test scripts it.
    explicit LineFixture(bool autoReply);
    ~LineFixture() override;

    QString writeFile(const QString &name, const QByteArray &content);
    static QByteArray bytes(std::initializer_list<int> list);

    // Waits until the device has seen count host frames.
    bool waitFrames(int count, int ms = kEventWaitMs);
    // Waits for the next host frame after index from and returns it, or an
    // empty frame on time-out.
    HostFrame nextFrame(int from, int ms = kEventWaitMs);
    // Waits until the host has read and handled everything the device wrote.
    bool settle(int ms = kEventWaitMs);
    // The device sends bytes as they stand and waits until the host handled them.
    bool sendRawSettled(const QByteArray &wire);

    // Scripted device (autoReply off): drives the run, started with its file,
    // to the given Updater::State; the file's size decides the end request
    // offset. To reach stateEnd the device asks for every group of the file
    // in turn.
    bool reach(int state, qint64 fileSize);

    virtual int state() const = 0;
    QString portName() const { return device.slavePath(); }
    int hostReads() const { return reads; } // read notifications the host's port handled

    QTemporaryDir dir;
    DeviceSim device;

protected:
    // What the face does when its user asks for the transfer.
    virtual void pressDownload() = 0;
    bool eventFilter(QObject *watched, QEvent *event) override;

private:
    int reads = 0;
};

#endif // LINEFIXTURE_H
