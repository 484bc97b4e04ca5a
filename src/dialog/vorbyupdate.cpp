#include "vorbyupdate.h"
#include "ui_vorbyupdate.h"

#include "elidedlabel.h"
#include "plaintooltip.h"
#include "portbox.h"
#include "portdescription.h"
#include "runmessages.h"

#include <QEvent>
#include <QFileDialog>
#include <QLabel>
#include <QSerialPortInfo>
#include <QSignalBlocker>

#include <algorithm>

namespace {

constexpr int kLedSize = 15;
constexpr int kProgressMax = 100;
// A port item's text from the system (portDescription), its tooltip made from it.
constexpr int kDescriptionRole = Qt::UserRole;

const QString kFileNotAvailable = QStringLiteral("file not available");
const QString kInProgress = QStringLiteral("Please wait, in progressing...");

// Setting a label's pixmap repaints it even when the image is the one it
// shows. During a transfer flashes come thousands of times a second and find
// the lamp lit already, so a lamp is only touched when it changes.
void showLamp(QLabel *lamp, const QPixmap &image)
{
    if (lamp->pixmap().cacheKey() != image.cacheKey())
        lamp->setPixmap(image);
}

} // namespace

vorbyUpdate::vorbyUpdate(QWidget *parent)
    : QDialog(parent), ledOff(kLedSize, kLedSize), ledOn(kLedSize, kLedSize),
      ui(new Ui::vorbyUpdate)
{
    ui->setupUi(this);

    refreshPorts();
    setStatusLine();
    ui->pushButtonDownload->setEnabled(false);

    ledOff.fill(Qt::red);
    ledOn.fill(Qt::green);
    ui->label_rx->setPixmap(ledOff);
    ui->label_tx->setPixmap(ledOff);

    ui->progressBarDownload->setValue(0);

    connect(&txLampTimer, &LazyTimer::timeout, this, &vorbyUpdate::disableLed);
    connect(&rxLampTimer, &LazyTimer::timeout, this, &vorbyUpdate::disableLedBlue);
    connect(ui->comboBoxPort, &PortBox::aboutToShowPopup, this, &vorbyUpdate::refreshPorts);
    connect(&updater, &Updater::stateChanged, this, &vorbyUpdate::showState);
    connect(&updater, &Updater::probing, this,
            [this] { setStatus(QStringLiteral("finding device...")); });
    connect(&updater, &Updater::frameSent, this, &vorbyUpdate::showFrameSent);
    connect(&updater, &Updater::frameReceived, this, &vorbyUpdate::flashRxLed);
    connect(&updater, &Updater::progressReset, this, [this] { setStatus(kInProgress); });
    // A warning and an end show alike: the dialog keeps serving after a
    // warning, and a late answer moves it on.
    connect(&updater, &Updater::stalled, this, &vorbyUpdate::showResult);
    connect(&updater, &Updater::finished, this, &vorbyUpdate::showResult);
    connect(&updater, &Updater::portClosed, this, &vorbyUpdate::showPortClosed);
    connect(&updater, &Updater::adapterSlow, this, [this](const SlowAdapter &adapter) {
        ui->labelStatusBar->setNote(ElidedLabel::Note::line, RunMessages::slowAdapter(adapter));
    });
    // The status texts stay as they always were; the version is there for
    // whoever asks (a hover), as the device gave it.
    connect(&updater, &Updater::versionReceived, this, [this](const QByteArray &version) {
        ui->labelStatusBar->setNote(ElidedLabel::Note::device,
                                    QStringLiteral("device version ") +
                                        QString::fromLatin1(version.toHex()));
    });
}

vorbyUpdate::~vorbyUpdate()
{
    delete ui;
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

void vorbyUpdate::showEvent(QShowEvent *e)
{
    QDialog::showEvent(e);
    refreshPorts();
}

// Reads the system's ports afresh: new ones appear, vanished ones go; the
// current choice and the ports given by name stay. A run keeps its own port
// whatever the list shows.
void vorbyUpdate::refreshPorts()
{
    QComboBox *box = ui->comboBoxPort;
    const QString current = box->currentText();
    QStringList names;
    QStringList tips;
    for (const QSerialPortInfo &info : QSerialPortInfo::availablePorts()) {
        names << info.portName();
        tips << portDescription(info);
    }
    for (const QString &name : namedPorts + QStringList(current)) {
        if (!name.isEmpty() && !names.contains(name)) {
            names << name;
            tips << QString();
        }
    }
    QStringList shown;
    for (int i = 0; i < box->count(); ++i)
        shown << box->itemText(i);
    if (names != shown) {
        const QSignalBlocker quiet(box);
        box->clear();
        box->addItems(names);
        box->setCurrentIndex(std::max(0, int(names.indexOf(current))));
    }
    for (int i = 0; i < names.size(); ++i) {
        box->setItemData(i, tips.at(i), kDescriptionRole);
        box->setItemData(i, plainToolTip(tips.at(i)), Qt::ToolTipRole);
    }
    showPortTip();
    if (box->currentText() != current)
        setStatusLine();
}

// The selector is narrower than most port names: its tooltip has the whole
// name and what the system says the port is.
void vorbyUpdate::showPortTip()
{
    QComboBox *box = ui->comboBoxPort;
    const QString description = box->currentData(kDescriptionRole).toString();
    box->setToolTip(plainToolTip(description.isEmpty()
                                     ? box->currentText()
                                     : box->currentText() + QLatin1Char('\n') + description));
}

// The port open for a run is the one the selector shows: the dialog never
// reopens a port, so the choice waits until the port is closed (it could
// not be opened, or the line was lost).
void vorbyUpdate::showPortInUse()
{
    ui->comboBoxPort->setEnabled(!updater.isPortOpen());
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
    namedPorts += names;
    const int first = ui->comboBoxPort->count();
    ui->comboBoxPort->addItems(names);
    ui->comboBoxPort->setCurrentIndex(first);
}

void vorbyUpdate::on_comboBoxPort_currentIndexChanged(int)
{
    showPortTip();
    setStatusLine();
}

void vorbyUpdate::on_pushButtonCancel_clicked()
{
    done(1);
}

void vorbyUpdate::on_pushButtonOK_clicked()
{
    const QString path = QFileDialog::getOpenFileName(
        this, tr("Open firmware"), QStringLiteral("*.vyf"), tr("Vorby Files (*.vyf)"));
    if (!path.isEmpty())
        setFirmwareFile(path);
}

void vorbyUpdate::setFirmwareFile(const QString &path)
{
    fileName = path;
    setStatusLine();
    ui->pushButtonOK->setEnabled(false);
    runPortName = ui->comboBoxPort->currentText();
    ui->labelStatusBar->setNote(ElidedLabel::Note::device, QString());
    updater.start(runPortName, fileName);
    showPortInUse();
}

void vorbyUpdate::on_pushButtonDownload_clicked()
{
    updater.download();
}

// --- What the engine reports -------------------------------------------------------

void vorbyUpdate::showState(Updater::State state)
{
    switch (state) {
    case Updater::State::stateVersion:
        setStatus(QStringLiteral("get Version Info"));
        break;
    case Updater::State::stateReady:
        ui->pushButtonDownload->setEnabled(true);
        setStatus(QStringLiteral("device found, please click Download button"));
        break;
    case Updater::State::stateStart:
        setStatus(kInProgress);
        break;
    case Updater::State::stateFind:
    case Updater::State::stateData:
    case Updater::State::stateEnd:
        break;
    }
}

void vorbyUpdate::showFrameSent(quint8, qint32 offset, qint32 fileSize)
{
    flashTxLed();
    const qint64 progress = fileSize > 0 ? qint64(offset) * kProgressMax / fileSize : 0;
    ui->progressBarDownload->setValue(int(std::clamp<qint64>(progress, 0, kProgressMax)));
}

void vorbyUpdate::showResult(const Updater::Result &result)
{
    using Outcome = Updater::Outcome;
    bool downloadOff = true;
    bool fileOn = false;
    QString text;
    switch (result.outcome) {
    case Outcome::updated:
        text = QStringLiteral("Firmware is updated");
        break;
    case Outcome::noDevice:
        text =
            withOtherPrograms(QStringLiteral("no device answers on %1").arg(runPortName), result);
        fileOn = true;
        break;
    case Outcome::versionTimeOut:
        text = withOtherPrograms(QStringLiteral("Get device version failed"), result);
        downloadOff = false;
        break;
    case Outcome::timeOut:
        text = withOtherPrograms(QStringLiteral("device time out, re-start this program"), result);
        break;
    case Outcome::cancelled:
        text = QStringLiteral("Device canncelled, please retry");
        break;
    case Outcome::incomplete:
        text = QStringLiteral("update incomplete: device never asked for %1 bytes")
                   .arg(result.missing);
        break;
    case Outcome::lineLost:
        text = QStringLiteral("lost %1: %2").arg(runPortName, RunMessages::lineFault(result.line));
        break;
    case Outcome::portError:
        text = QStringLiteral("cannot open %1: %2")
                   .arg(runPortName, RunMessages::lineFault(result.line));
        fileOn = true;
        break;
    case Outcome::fileVacant:
        text = QStringLiteral("File is Vacant");
        downloadOff = false;
        break;
    case Outcome::fileNotRegular:
        text = QStringLiteral("cannot open file: not a regular file");
        downloadOff = false;
        fileOn = true;
        break;
    case Outcome::fileUnopenable:
        text = QStringLiteral("cannot open file: ") + RunMessages::fileFault(result.file);
        downloadOff = false;
        break;
    case Outcome::fileTooLarge:
        text = QStringLiteral("File is too large");
        downloadOff = false;
        break;
    case Outcome::fileUnreadable:
        text = QStringLiteral("cannot read file: ") + RunMessages::fileFault(result.file);
        break;
    case Outcome::fileChanged:
        text = QStringLiteral("the file changed during the download");
        fileOn = true;
        break;
    case Outcome::badOffset:
        text = QStringLiteral("device asked for a bad offset");
        downloadOff = false;
        break;
    case Outcome::stopped: // a new run replaces it; its own texts follow
        return;
    }
    setStatus(text);
    if (downloadOff)
        ui->pushButtonDownload->setEnabled(false);
    if (fileOn)
        ui->pushButtonOK->setEnabled(true);
    showPortInUse();
}

// A silence may be another program's doing: the engine names the programs
// that have the port open, and the text says so after its own words.
QString vorbyUpdate::withOtherPrograms(const QString &text, const Updater::Result &result)
{
    return result.others.isEmpty()
               ? text
               : text + QStringLiteral("; ") + RunMessages::otherPrograms(result.others);
}

void vorbyUpdate::showPortClosed()
{
    ui->pushButtonDownload->setEnabled(false);
    ui->pushButtonOK->setEnabled(true);
    showPortInUse();
}

// --- Lamps ------------------------------------------------------------------

void vorbyUpdate::flashTxLed()
{
    showLamp(ui->label_tx, ledOn);
    txLampTimer.restart();
}

void vorbyUpdate::flashRxLed()
{
    showLamp(ui->label_rx, ledOn);
    rxLampTimer.restart();
}

void vorbyUpdate::disableLed()
{
    showLamp(ui->label_tx, ledOff);
}

void vorbyUpdate::disableLedBlue()
{
    showLamp(ui->label_rx, ledOff);
}
