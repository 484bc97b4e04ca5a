// The real dialog on a real pseudo-terminal with a real file: what the
// update tests share. The device side is DeviceSim; the fixture picks the
// file through the dialog's own file picker and watches what the host does.
#ifndef UPDATEFIXTURE_H
#define UPDATEFIXTURE_H

#include "devicesim.h"
#include "firmwareimage.h"
#include "vorbyupdate.h"

#include <QByteArray>
#include <QComboBox>
#include <QLabel>
#include <QList>
#include <QObject>
#include <QProgressBar>
#include <QPushButton>
#include <QString>
#include <QTemporaryDir>

// What the dialog showed when the device read a host frame.
struct Snapshot
{
    HostFrame frame;
    int state = -1;
    QString status;
    int progress = -1;
    bool downloadEnabled = false;
    bool fileEnabled = false;
};

class UpdateFixture : public QObject
{
    Q_OBJECT

public:
    // autoReply: the device answers by itself; otherwise the test scripts it.
    explicit UpdateFixture(bool autoReply = true);
    ~UpdateFixture() override;

    static constexpr int kWaitMs = 20000; // generous: the machines are shared

    QString writeFile(const QString &name, const QByteArray &content);
    static QByteArray bytes(std::initializer_list<int> list);

    // Appends port (the pty by default) to the selector, makes it current,
    // presses "File" and picks path in the file dialog (an empty path cancels).
    void chooseFile(const QString &path, const QString &port = QString());

    // Waits until the device has been found, then presses "Download".
    bool downloadWhenReady(int ms = kWaitMs);
    // Waits until the device has seen count host frames.
    bool waitFrames(int count, int ms = kWaitMs);
    // Waits for the next host frame after index from and returns it, or an
    // empty frame on time-out.
    HostFrame nextFrame(int from, int ms = kWaitMs);
    // Waits until the host has read and handled everything the device wrote.
    bool settle(int ms = kWaitMs);
    // The device sends bytes as they stand and waits until the host handled them.
    bool sendRawSettled(const QByteArray &wire);

    // Scripted device (autoReply off): drives the run to the given state with
    // the file already chosen; the file's size decides the end request offset.
    bool reach(int state, qint64 fileSize);

    int state() const { return dialog.currentState(); }
    QString status() const;
    int progress() const;
    bool downloadEnabled() const;
    bool fileEnabled() const;
    QString portName() const { return device.slavePath(); }
    QString statusLine(const QString &path) const
    {
        return portName() + QStringLiteral("  ") + path;
    }

    int rxFlashes() const { return rxLit; } // receive lamp turned on, as seen between events
    bool rxLampLit() const;
    // Waits until the receive lamp is dark again, so that the next flash counts.
    bool waitRxLampIdle(int ms = kWaitMs);
    int hostReads() const { return reads; } // read notifications the host's port handled

    const QList<Snapshot> &snapshots() const { return shots; }
    // Long runs keep no record of each frame, in the fixture or the device.
    void setRecording(bool on)
    {
        recording = on;
        device.setRecording(on);
    }

    QTemporaryDir dir;
    DeviceSim device;
    vorbyUpdate dialog;
    QComboBox *portBox = nullptr;
    QLabel *statusLabel = nullptr;
    QProgressBar *bar = nullptr;
    QPushButton *fileButton = nullptr;
    QPushButton *downloadButton = nullptr;
    QLabel *rxLamp = nullptr;

protected:
    bool eventFilter(QObject *watched, QEvent *event) override;

private:
    QList<Snapshot> shots;
    bool recording = true;
    qint64 idleLampKey = 0;
    bool rxWasLit = false;
    int rxLit = 0;
    int reads = 0;
};

#endif // UPDATEFIXTURE_H
