#include "vorbyupdate.h"
#include "ui_vorbyupdate.h"

#include <QEvent>
#include <QFileDialog>
#include <QLabel>
#include <QPixmap>

#include <algorithm>
#include <limits>

namespace {

constexpr int kLedSize = 15;
constexpr int kProgressMax = 100;

const QString kFileNotAvailable = QStringLiteral("file not available");

// Setting a label's pixmap repaints it even when the image is the one it
// shows. During a transfer flashes and their time-outs come thousands of
// times a second and many find the lamp as they would leave it, so a lamp is
// only touched when it changes.
void showLamp(QLabel *lamp, const QPixmap &image)
{
    if (lamp->pixmap().cacheKey() != image.cacheKey())
        lamp->setPixmap(image);
}

} // namespace

vorbyUpdate::vorbyUpdate(QWidget *parent) : QDialog(parent), ui(new Ui::vorbyUpdate)
{
    ui->setupUi(this);

    ports = QSerialPortInfo::availablePorts();
    for (const QSerialPortInfo &info : std::as_const(ports))
        ui->comboBoxPort->addItem(info.portName());

    setStatusLine();
    ui->pushButtonDownload->setEnabled(false);
    state = stateFind;

    ledOff = new QPixmap(kLedSize, kLedSize);
    ledOn = new QPixmap(kLedSize, kLedSize);
    ledOff->fill(Qt::red);
    ledOn->fill(Qt::green);
    ui->label_rx->setPixmap(*ledOff);
    ui->label_tx->setPixmap(*ledOff);

    ui->progressBarDownload->setValue(0);
    offset = 0;
    frameDecoderInit(&decoder, kDeviceMarker);
}

vorbyUpdate::~vorbyUpdate()
{
    delete ui;
    delete ledOn;
    delete ledOff;
}

void vorbyUpdate::changeEvent(QEvent *e)
{
    QDialog::changeEvent(e);
    if (e->type() != QEvent::LanguageChange)
        return;
    // The form's texts include placeholders for the status line and the
    // lamps; a new language must not wipe what they show.
    const QString status = ui->labelStatusBar->text();
    const QPixmap tx = ui->label_tx->pixmap();
    const QPixmap rx = ui->label_rx->pixmap();
    ui->retranslateUi(this);
    setStatus(status);
    ui->label_tx->setPixmap(tx);
    ui->label_rx->setPixmap(rx);
}

void vorbyUpdate::setStatusLine()
{
    setStatus(ui->comboBoxPort->currentText() + QStringLiteral("  ") +
              (fileName.isEmpty() ? kFileNotAvailable : fileName));
}

void vorbyUpdate::setStatus(const QString &text)
{
    ui->labelStatusBar->setText(text);
}

void vorbyUpdate::addPortNames(const QStringList &names)
{
    if (names.isEmpty())
        return;
    const int first = ui->comboBoxPort->count();
    ui->comboBoxPort->addItems(names);
    ui->comboBoxPort->setCurrentIndex(first);
}

void vorbyUpdate::on_comboBoxPort_currentIndexChanged(int)
{
    setStatusLine();
}

void vorbyUpdate::on_pushButtonCancel_clicked()
{
    done(1);
}

// --- Lamps ------------------------------------------------------------------

void vorbyUpdate::flashTxLed()
{
    showLamp(ui->label_tx, *ledOn);
    QTimer::singleShot(kLedFlashMs, this, &vorbyUpdate::disableLed);
}

void vorbyUpdate::flashRxLed()
{
    showLamp(ui->label_rx, *ledOn);
    QTimer::singleShot(kLedFlashMs, this, &vorbyUpdate::disableLedBlue);
}

void vorbyUpdate::disableLed()
{
    showLamp(ui->label_tx, *ledOff);
}

void vorbyUpdate::disableLedBlue()
{
    showLamp(ui->label_rx, *ledOff);
}

// --- Serial line --------------------------------------------------------------

bool vorbyUpdate::openPort()
{
    openedPortName = ui->comboBoxPort->currentText();
    if (openedPortName.isEmpty()) {
        setStatus(QStringLiteral("cannot open : no serial port chosen"));
        ui->pushButtonOK->setEnabled(true);
        return false;
    }
    port.setPortName(openedPortName);
    if (!port.open(QIODevice::ReadWrite)) {
        setStatus(QStringLiteral("cannot open %1: %2").arg(openedPortName, port.errorString()));
        ui->pushButtonOK->setEnabled(true);
        return false;
    }
    port.setBaudRate(kBaudRate);
    port.setFlowControl(QSerialPort::NoFlowControl);
    port.setParity(QSerialPort::NoParity);
    port.setDataBits(QSerialPort::Data8);
    port.setStopBits(QSerialPort::OneStop);

    // A fresh line starts with a fresh decoder; the connections are made once
    // however often "File" is pressed after a lost port.
    frameDecoderInit(&decoder, kDeviceMarker);
    connect(&port, &QSerialPort::readyRead, this, &vorbyUpdate::receive, Qt::UniqueConnection);
    connect(&port, &QSerialPort::errorOccurred, this, &vorbyUpdate::portError,
            Qt::UniqueConnection);
    return true;
}

void vorbyUpdate::portError(QSerialPort::SerialPortError error)
{
    const bool lineLost = error == QSerialPort::ResourceError || error == QSerialPort::ReadError ||
                          error == QSerialPort::WriteError;
    if (!lineLost || !port.isOpen())
        return;
    // Qt keeps raising the error until the port is closed, so close it now.
    setStatus(QStringLiteral("lost %1: %2").arg(openedPortName, port.errorString()));
    stopRun();
    port.close();
    ui->pushButtonOK->setEnabled(true);
}

void vorbyUpdate::stopRun()
{
    timer.stop();
    state = stateFind;
    ui->pushButtonDownload->setEnabled(false);
}

void vorbyUpdate::sendFrame(std::uint8_t *payload, int length)
{
    if (length < 1 || !port.isOpen())
        return;
    std::uint8_t head[2];
    port.write(reinterpret_cast<const char *>(head), frameHeader(kHostMarker, head));
    length = frameSeal(payload, length);
    std::uint8_t stuffed[kStuffedMax];
    const int count = frameStuff(payload, length, stuffed);
    if (count > 0)
        port.write(reinterpret_cast<const char *>(stuffed), count);
    // Hand the bytes to the line now rather than on the next event-loop turn:
    // the device is waiting for them.
    port.flush();
    if (!port.isOpen())
        return;

    flashTxLed();
    const qint64 progress = fileSize > 0 ? qint64(offset) * kProgressMax / fileSize : 0;
    ui->progressBarDownload->setValue(int(std::clamp<qint64>(progress, 0, kProgressMax)));
    timer.start(kProbeIntervalMs);
}

void vorbyUpdate::receive()
{
    char buffer[kReadChunk];
    const qint64 count = port.read(buffer, sizeof buffer);
    for (qint64 i = 0; i < count; ++i) {
        if (!frameDecoderPut(&decoder, static_cast<std::uint8_t>(buffer[i])))
            continue;
        handleFrame(decoder.rxFrame);
        if (!port.isOpen())
            return;
    }
    // readyRead comes only for new bytes: what a full read left behind would
    // wait for the device's next frame, which it will not send.
    if (port.isOpen() && port.bytesAvailable() > 0)
        QMetaObject::invokeMethod(this, &vorbyUpdate::receive, Qt::QueuedConnection);
}

// --- Update state machine -----------------------------------------------------

void vorbyUpdate::on_pushButtonOK_clicked()
{
    fileName = QFileDialog::getOpenFileName(this, tr("Open firmware"), QStringLiteral("*.vyf"),
                                            tr("Vorby Files (*.vyf)"));
    if (fileName.isEmpty())
        return;
    setStatusLine();
    ui->pushButtonOK->setEnabled(false);
    // A new run may name another file: the next Download opens and measures it.
    file.close();
    if (!openPort())
        return;
    timer.setInterval(kProbeIntervalMs);
    connect(&timer, &QTimer::timeout, this, &vorbyUpdate::timeout, Qt::UniqueConnection);
    state = stateFind;
    sendRequest();
}

void vorbyUpdate::sendRequest()
{
    std::uint8_t payload[kPayloadSize] = {kMessageTag};
    switch (state) {
    case stateFind:
        payload[kTypeByte] = findRequest;
        break;
    case stateVersion:
        payload[kTypeByte] = versionRequest;
        break;
    case stateStart:
        payload[kTypeByte] = startRequest;
        break;
    case stateData:
        sendDataStep();
        return;
    case stateEnd:
        payload[kTypeByte] = endRequest;
        break;
    default:
        return;
    }
    sendFrame(payload, kPayloadSize);
}

void vorbyUpdate::handleFrame(const std::uint8_t *frame)
{
    const std::uint8_t *payload = frame + 2;
    if (frame[1] != kDeviceMarker || payload[kTagByte] != kMessageTag)
        return;
    timer.stop();

    switch (payload[kTypeByte]) {
    case findReply:
        if (state == stateFind) {
            state = stateVersion;
            setStatus(QStringLiteral("get Version Info"));
            sendRequest();
        }
        break;
    case versionReply:
        if (state == stateVersion) {
            state = stateReady;
            ui->pushButtonDownload->setEnabled(true);
            setStatus(QStringLiteral("device found, please click Download button"));
        }
        break;
    case dataRequest:
        if (state == stateStart || state == stateData) {
            offset = static_cast<qint32>(getLe32(payload + kValueByte));
            // Offsets are signed on the wire: a negative one names no file
            // byte. Nothing is sent and the run waits, in the same state, for
            // a request it can answer.
            if (offset < 0) {
                setStatus(QStringLiteral("device asked for a bad offset"));
                break;
            }
            state = stateData;
            sendRequest();
        }
        break;
    case endReply:
        if (state == stateEnd) {
            setStatus(QStringLiteral("Firmware is updated"));
            state = stateFind;
            ui->pushButtonDownload->setEnabled(false);
        }
        break;
    case cancelReply:
        if (state == stateStart || state == stateData) {
            setStatus(QStringLiteral("Device canncelled, please retry"));
            state = stateFind;
            ui->pushButtonDownload->setEnabled(false);
        }
        break;
    default:
        break;
    }
    flashRxLed();
}

void vorbyUpdate::timeout()
{
    switch (state) {
    case stateFind:
        sendRequest();
        setStatus(QStringLiteral("finding device..."));
        break;
    case stateVersion:
        setStatus(QStringLiteral("Get device version failed"));
        break;
    case stateStart:
    case stateData:
    case stateEnd:
        setStatus(QStringLiteral("device time out, re-start this program"));
        ui->pushButtonDownload->setEnabled(false);
        break;
    default:
        break;
    }
}

// --- Firmware image streaming ---------------------------------------------------

void vorbyUpdate::on_pushButtonDownload_clicked()
{
    if (state != stateReady)
        return;
    if (file.isOpen()) {
        file.seek(0);
    } else {
        file.setFileName(fileName);
        if (!file.open(QIODevice::ReadOnly)) {
            // A missing or empty file is vacant; one with content that will
            // not open says why.
            if (!file.exists() || file.size() == 0)
                setStatus(QStringLiteral("File is Vacant"));
            else
                setStatus(QStringLiteral("cannot open file: ") + file.errorString());
            return;
        }
        const qint64 size = file.size();
        if (size > std::numeric_limits<qint32>::max()) {
            setStatus(QStringLiteral("File is too large"));
            file.close();
            return;
        }
        fileSize = static_cast<qint32>(size);
    }
    if (file.size() == 0) {
        setStatus(QStringLiteral("File is Vacant"));
        file.close();
        return;
    }
    setStatus(QStringLiteral("Please wait, in progressing..."));
    state = stateStart;
    loaded = 0;
    // An empty window: nothing of an earlier transfer is answered from.
    readCount = 0;
    sendRequest();
}

void vorbyUpdate::failRead(const QString &reason)
{
    setStatus(QStringLiteral("cannot read file: ") + reason);
    stopRun();
}

bool vorbyUpdate::readBlockFor(qint32 at)
{
    const qint32 start = at & ~qint32(kBlockSize - 1);
    if (file.pos() != start && !file.seek(start)) {
        failRead(file.errorString());
        return false;
    }
    const qint64 count = file.read(reinterpret_cast<char *>(block), kBlockSize);
    if (count < 0) {
        failRead(file.errorString());
        return false;
    }
    readCount = static_cast<qint32>(count);
    loaded = start + readCount;
    if (at >= loaded) {
        failRead(QStringLiteral("the file is shorter than when the download started"));
        return false;
    }
    return true;
}

void vorbyUpdate::sendDataStep()
{
    if (offset >= fileSize) {
        state = stateEnd;
        sendRequest();
        return;
    }
    // The window holds the file's bytes [loaded - readCount, loaded). A
    // request outside it reads the 1024-byte block that holds the offset.
    if ((offset < loaded - readCount || offset >= loaded) && !readBlockFor(offset))
        return;

    const qint32 windowStart = loaded - readCount;
    const qint32 group = offset & ~qint32(kGroupSize - 1);
    std::uint8_t payload[kPayloadSize] = {kMessageTag, dataPacket};
    for (int i = 0; i < kGroupSize; ++i) {
        const qint32 at = group + i;
        payload[kValueByte + i] = at < loaded ? block[at - windowStart] : kErased;
    }
    payload[kOffsetLowByte] = static_cast<std::uint8_t>(offset & 0xFF);
    sendFrame(payload, kPayloadSize);
}
