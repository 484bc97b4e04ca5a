// The host under test: the real dialog, driven as a person would drive it.
// It is handed the image as "File" would hand it, presses "Download" once the device has
// been found, and counts its own CPU time over the transfer.
#ifndef DIALOGHOST_H
#define DIALOGHOST_H

#include "vorbyupdate.h"

#include <QObject>
#include <QString>

class QPushButton;

class DialogHost : public QObject
{
    Q_OBJECT

public:
    DialogHost(const QString &portPath, const QString &imagePath);

    // Starts; the application quits when the transfer is over, with
    // exitCode() telling how it went.
    void start();
    int exitCode() const { return failed ? 1 : 0; }

protected:
    bool eventFilter(QObject *watched, QEvent *event) override;

private:
    void startTransfer();
    void transferOver();
    void fail(const QString &why);

    vorbyUpdate dialog;
    QPushButton *download = nullptr;
    QString imagePath;
    bool started = false;
    bool transferring = false;
    bool failed = false;
    qint64 cpuStartNs = 0;
};

#endif // DIALOGHOST_H
