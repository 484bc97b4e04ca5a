#ifndef VORBYUPDATE_H
#define VORBYUPDATE_H

#include "lazytimer.h"
#include "updater.h"

#include <QDialog>
#include <QPixmap>
#include <QString>
#include <QStringList>

QT_BEGIN_NAMESPACE
namespace Ui {
class vorbyUpdate;
}
QT_END_NAMESPACE

// The updater dialog: the face of the update engine. It picks the port and
// the file, starts the engine, and shows what the engine reports in its
// status line, progress bar and lamps.
class vorbyUpdate : public QDialog
{
    Q_OBJECT

public:
    static constexpr int kLedFlashMs = 100; // lamp flash

    explicit vorbyUpdate(QWidget *parent = nullptr);
    ~vorbyUpdate() override;

    // Offers ports the system does not list (a pseudo-terminal, a device
    // path given on the command line) and makes the first of them current.
    // They stay in the list whatever the system lists later.
    void addPortNames(const QStringList &names);

    // What "File" does once the picker has given a path: starts a run on
    // the current port with this file.
    void setFirmwareFile(const QString &path);

    // The update state, for the curious (tests, scripts).
    int currentState() const { return int(updater.currentState()); }

protected:
    void changeEvent(QEvent *e) override;
    void showEvent(QShowEvent *e) override;

private slots:
    void on_comboBoxPort_currentIndexChanged(int index);
    void on_pushButtonDownload_clicked();
    void on_pushButtonCancel_clicked();
    void on_pushButtonOK_clicked();
    void disableLed();
    void disableLedBlue();

private:
    void flashTxLed();
    void flashRxLed();
    void refreshPorts();
    void showPortTip();
    void showPortInUse();
    void setStatusLine();
    void setStatus(const QString &text);
    void showState(Updater::State state);
    void showFrameSent(quint8 type, qint32 offset, qint32 fileSize);
    void showResult(const Updater::Result &result);
    static QString withOtherPrograms(const QString &text, const Updater::Result &result);
    void showPortClosed();

    QString fileName;
    QString runPortName;    // the port the current run was started on
    QStringList namedPorts; // ports given by name, kept in the list
    Updater updater;
    QPixmap ledOff;
    QPixmap ledOn;
    // Each lamp goes dark a flash after the last frame that lit it.
    LazyTimer txLampTimer{kLedFlashMs};
    LazyTimer rxLampTimer{kLedFlashMs};
    Ui::vorbyUpdate *ui = nullptr;
};

#endif // VORBYUPDATE_H
