// The real dialog on a real pseudo-terminal with a real file: what the
// dialog's update tests share. The device side is DeviceSim; the fixture gives the
// dialog its file as the picker would (or cancels the real picker) and
// watches what the host does.
#ifndef UPDATEFIXTURE_H
#define UPDATEFIXTURE_H

#include "linefixture.h"
#include "vorbyupdate.h"

#include <QByteArray>
#include <QComboBox>
#include <QLabel>
#include <QList>
#include <QObject>
#include <QProgressBar>
#include <QPushButton>
#include <QString>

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

class UpdateFixture : public LineFixture
{
    Q_OBJECT

public:
    explicit UpdateFixture(bool autoReply = true);

    // Appends port (the pty by default) to the selector, makes it current and
    // hands path to the dialog as its picker does; an empty path presses
    // "File" and cancels the picker.
    void chooseFile(const QString &path, const QString &port = QString());

    // Waits until the device has been found, then presses "Download".
    bool downloadWhenReady(int ms = kEventWaitMs);

    int state() const override { return dialog.currentState(); }
    QString status() const;
    int progress() const;
    bool downloadEnabled() const;
    bool fileEnabled() const;
    QString statusLine(const QString &path) const
    {
        return portName() + QStringLiteral("  ") + path;
    }

    int rxFlashes() const { return rxLit; } // receive lamp turned on, as seen between events
    bool rxLampLit() const;
    // Waits until the receive lamp is dark again, so that the next flash counts.
    bool waitRxLampIdle(int ms = kEventWaitMs);

    const QList<Snapshot> &snapshots() const { return shots; }
    // Long runs keep no record of each frame, in the fixture or the device.
    void setRecording(bool on)
    {
        recording = on;
        device.setRecording(on);
    }

    // Set before the dialog is made: its construction passes the event filter.
    QComboBox *portBox = nullptr;
    QLabel *statusLabel = nullptr;
    QProgressBar *bar = nullptr;
    QPushButton *fileButton = nullptr;
    QPushButton *downloadButton = nullptr;
    QLabel *rxLamp = nullptr;
    vorbyUpdate dialog;

protected:
    void pressDownload() override { downloadButton->click(); }
    bool eventFilter(QObject *watched, QEvent *event) override;

private:
    QList<Snapshot> shots;
    bool recording = true;
    qint64 idleLampKey = 0;
    bool rxWasLit = false;
    int rxLit = 0;
};

#endif // UPDATEFIXTURE_H
