#ifndef VORBYUPDATE_H
#define VORBYUPDATE_H

#include "framing.h"
#include "messages.h"

#include <QDialog>
#include <QFile>
#include <QList>
#include <QSerialPort>
#include <QSerialPortInfo>
#include <QString>
#include <QStringList>
#include <QTimer>

#include <cstdint>

QT_BEGIN_NAMESPACE
class QPixmap;
namespace Ui {
class vorbyUpdate;
}
QT_END_NAMESPACE

// The updater dialog: finds the device on the chosen serial port, asks its
// version and answers its offset requests with the firmware file's bytes.
class vorbyUpdate : public QDialog
{
    Q_OBJECT

public:
    // Update states: probing, version asked, ready, start sent, streaming, end sent.
    enum State
    {
        stateFind,
        stateVersion,
        stateReady,
        stateStart,
        stateData,
        stateEnd
    };

    static constexpr int kLedFlashMs = 100; // lamp flash
    static constexpr int kBlockSize = 1024; // file block window
    static constexpr int kReadChunk = 1024; // bytes taken per read notification

    explicit vorbyUpdate(QWidget *parent = nullptr);
    ~vorbyUpdate() override;

    // Offers ports the system does not list (a pseudo-terminal, a device
    // path given on the command line) and makes the first of them current.
    void addPortNames(const QStringList &names);

    // The update state, for the curious (tests, scripts).
    int currentState() const { return state; }

protected:
    void changeEvent(QEvent *e) override;

private slots:
    void on_comboBoxPort_currentIndexChanged(int index);
    void on_pushButtonDownload_clicked();
    void on_pushButtonCancel_clicked();
    void on_pushButtonOK_clicked();
    void receive();
    void timeout();
    void disableLed();
    void disableLedBlue();

private:
    bool openPort();
    void sendFrame(std::uint8_t *payload, int length);
    void sendRequest();
    void sendDataStep();
    void handleFrame(const std::uint8_t *frame);
    void flashTxLed();
    void flashRxLed();
    void setStatusLine();
    void setStatus(const QString &text);
    void portError(QSerialPort::SerialPortError error);
    void stopRun();
    bool readBlockFor(qint32 at);
    void failRead(const QString &reason);

    QString fileName;
    QList<QSerialPortInfo> ports;
    QSerialPort port;
    QFile file;
    qint32 fileSize = 0;
    qint32 readCount = 0;
    std::uint8_t block[kBlockSize] = {};
    qint32 offset = 0;
    qint32 loaded = 0;
    QTimer timer;
    QPixmap *ledOff = nullptr;
    QPixmap *ledOn = nullptr;
    int state = stateFind;
    Ui::vorbyUpdate *ui = nullptr;
    FrameDecoder decoder = {};
    QString openedPortName;
};

#endif // VORBYUPDATE_H
