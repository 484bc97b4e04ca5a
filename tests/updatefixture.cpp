/*
 * Drives the update dialog through its own widgets and records what it shows while DeviceSim plays
 * the device. The constructor finds the widgets by object name, and the helpers press or read
 * them. While recording is on, a host frame reported by the device adds a Snapshot, taken before
 * the simulated device answers. The event filter counts receive-lamp flashes by comparing pixmaps.
 */
#include "updatefixture.h"

#include <QApplication>
#include <QComboBox>
#include <QFileDialog>
#include <QLabel>
#include <QProgressBar>
#include <QPushButton>
#include <QTimer>

namespace {

constexpr int kDialogPollMs = 10;

// Finds the modal file dialog the "File" slot opens and cancels it, as a
// person would.
void cancelFileDialog()
{
    // On the heap because it must outlast this function; it polls until a picker turns up, then
    // deletes itself.
    auto *poll = new QTimer;
    poll->setInterval(kDialogPollMs);
    QObject::connect(poll, &QTimer::timeout, poll, [poll] {
        auto *picker = qobject_cast<QFileDialog *>(QApplication::activeModalWidget());
        if (!picker)
            return;
        poll->stop();
        poll->deleteLater();
        picker->reject();
    });
    poll->start();
}

} // namespace

UpdateFixture::UpdateFixture(bool autoReply) : LineFixture(autoReply)
{
    // Offscreen has no native picker; make it explicit so the Qt one is used.
    QCoreApplication::setAttribute(Qt::AA_DontUseNativeDialogs);
    portBox = dialog.findChild<QComboBox *>(QStringLiteral("comboBoxPort"));
    statusLabel = dialog.findChild<QLabel *>(QStringLiteral("labelStatusBar"));
    bar = dialog.findChild<QProgressBar *>(QStringLiteral("progressBarDownload"));
    fileButton = dialog.findChild<QPushButton *>(QStringLiteral("pushButtonOK"));
    downloadButton = dialog.findChild<QPushButton *>(QStringLiteral("pushButtonDownload"));
    rxLamp = dialog.findChild<QLabel *>(QStringLiteral("label_rx"));
    if (!portBox || !statusLabel || !bar || !fileButton || !downloadButton || !rxLamp)
        qFatal("the dialog's form lacks a widget the tests use");
    // Whatever the lamp shows now counts as dark; a pixmap with another key counts as lit.
    idleLampKey = rxLamp->pixmap().cacheKey();

    connect(&device, &DeviceSim::hostFrameReceived, this, [this](const HostFrame &frame) {
        if (recording)
            shots.append(
                Snapshot{frame, state(), status(), progress(), downloadEnabled(), fileEnabled()});
    });
}

// The lamp is looked at before anything (its own 100 ms reset included) runs.
bool UpdateFixture::eventFilter(QObject *watched, QEvent *event)
{
    // The dialog's own construction sends events before the lamp is known.
    if (rxLamp) {
        const bool lit = rxLampLit();
        // Only the change from dark to lit counts, so a lamp lit across many events is one flash.
        if (lit && !rxWasLit)
            ++rxLit;
        rxWasLit = lit;
    }
    return LineFixture::eventFilter(watched, event);
}

bool UpdateFixture::rxLampLit() const
{
    return rxLamp->pixmap().cacheKey() != idleLampKey;
}

bool UpdateFixture::waitRxLampIdle(int ms)
{
    return waitUntil([this] { return !rxLampLit(); }, ms);
}

void UpdateFixture::chooseFile(const QString &path, const QString &port)
{
    portBox->addItem(port.isEmpty() ? portName() : port);
    // Picked by index, so an older entry with the same text is not taken instead.
    portBox->setCurrentIndex(portBox->count() - 1);
    if (!path.isEmpty()) {
        dialog.setFirmwareFile(path);
        return;
    }
    // Armed before the click: a modal picker can hold click() in its own event loop until
    // something closes it.
    cancelFileDialog();
    fileButton->click();
}

bool UpdateFixture::downloadWhenReady(int ms)
{
    if (!waitUntil([this] { return downloadEnabled(); }, ms))
        return false;
    downloadButton->click();
    return true;
}

QString UpdateFixture::status() const
{
    return statusLabel->text();
}

int UpdateFixture::progress() const
{
    return bar->value();
}

bool UpdateFixture::downloadEnabled() const
{
    return downloadButton->isEnabled();
}

bool UpdateFixture::fileEnabled() const
{
    return fileButton->isEnabled();
}
