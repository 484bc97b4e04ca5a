#include "dialoghost.h"
#include "hostclock.h"

#include <QApplication>
#include <QComboBox>
#include <QEvent>
#include <QFileDialog>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QTimer>

#include <cstdio>

namespace {

constexpr int kPickerPollMs = 20;
const QString kUpdated = QStringLiteral("Firmware is updated");

} // namespace

DialogHost::DialogHost(const QString &portPath, const QString &imagePath) : imagePath(imagePath)
{
    auto *ports = dialog.findChild<QComboBox *>(QStringLiteral("comboBoxPort"));
    ports->addItem(portPath);
    ports->setCurrentIndex(ports->count() - 1);
    download = dialog.findChild<QPushButton *>(QStringLiteral("pushButtonDownload"));
    // "Download" is enabled when the device has been found and disabled when
    // a transfer is over: the two moments this driver acts on.
    download->installEventFilter(this);
}

void DialogHost::start()
{
    dialog.show();
    pickFile();
}

void DialogHost::pickFile()
{
    // The file picker is modal: answer it from inside its own event loop.
    auto *poll = new QTimer(this);
    poll->setInterval(kPickerPollMs);
    connect(poll, &QTimer::timeout, this, [this, poll] {
        auto *picker = qobject_cast<QFileDialog *>(QApplication::activeModalWidget());
        if (!picker)
            return;
        poll->deleteLater();
        poll->stop();
        // selectFile() leaves the name field alone while it has the focus, and
        // then the "*.vyf" the picker opened with would be accepted.
        picker->selectFile(imagePath);
        if (auto *name = picker->findChild<QLineEdit *>(QStringLiteral("fileNameEdit")))
            name->setText(imagePath);
        static_cast<QDialog *>(picker)->accept(); // QFileDialog hides accept()
    });
    poll->start();
    QMetaObject::invokeMethod(dialog.findChild<QPushButton *>(QStringLiteral("pushButtonOK")),
                              &QPushButton::click, Qt::QueuedConnection);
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
    QMetaObject::invokeMethod(qApp, &QCoreApplication::quit, Qt::QueuedConnection);
}

void DialogHost::fail(const QString &why)
{
    std::fprintf(stderr, "dialog host: %s\n", qPrintable(why));
    failed = true;
    QMetaObject::invokeMethod(qApp, &QCoreApplication::quit, Qt::QueuedConnection);
}
