/*
 * Runs one transfer through the real dialog by reacting to its download button alone. start()
 * shows the dialog and sets the image; the button becoming enabled queues startTransfer(), which
 * clicks it, and its next disabling runs transferOver(), which judges the result by the status
 * label's text. After success or failure the event loop is asked to quit.
 */
#include "dialoghost.h"
#include "hostclock.h"

#include <QApplication>
#include <QEvent>
#include <QLabel>
#include <QPushButton>

#include <cstdio>

namespace {

const QString kUpdated = QStringLiteral("Firmware is updated");

} // namespace

DialogHost::DialogHost(const QString &portPath, const QString &imagePath) : imagePath(imagePath)
{
    dialog.addPortNames({portPath});
    download = dialog.findChild<QPushButton *>(QStringLiteral("pushButtonDownload"));
    // "Download" is enabled when the device has been found and disabled when
    // a transfer is over: the two moments this driver acts on.
    download->installEventFilter(this);
}

void DialogHost::start()
{
    dialog.show();
    dialog.setFirmwareFile(imagePath);
}

bool DialogHost::eventFilter(QObject *watched, QEvent *event)
{
    if (watched == download && event->type() == QEvent::EnabledChange) {
        // Act after the dialog's own handler has returned.
        if (download->isEnabled() && !started)
            QMetaObject::invokeMethod(this, &DialogHost::startTransfer, Qt::QueuedConnection);
        else if (!download->isEnabled() && transferring)
            transferOver();
    }
    return QObject::eventFilter(watched, event);
}

void DialogHost::startTransfer()
{
    // Both flags and the clock are set before click(), because click() runs the dialog's handler
    // at once: a button disabled inside it must already find transferring true, or the end would
    // be missed.
    started = true;
    transferring = true;
    cpuStartNs = processCpuNs();
    download->click();
}

void DialogHost::transferOver()
{
    const qint64 cpuNs = processCpuNs() - cpuStartNs;
    transferring = false;
    const QString status = dialog.findChild<QLabel *>(QStringLiteral("labelStatusBar"))->text();
    if (status != kUpdated) {
        fail(QStringLiteral("the transfer ended with \"%1\"").arg(status));
        return;
    }
    std::printf("cpu_ns %lld peak_rss_kb %lld\n", static_cast<long long>(cpuNs),
                static_cast<long long>(peakRssKb()));
    std::fflush(stdout);
    // Queued, since this runs inside the button's change event and the code that disabled it has
    // yet to return.
    QMetaObject::invokeMethod(qApp, &QCoreApplication::quit, Qt::QueuedConnection);
}

void DialogHost::fail(const QString &why)
{
    std::fprintf(stderr, "dialog host: %s\n", qPrintable(why));
    failed = true;
    QMetaObject::invokeMethod(qApp, &QCoreApplication::quit, Qt::QueuedConnection);
}
