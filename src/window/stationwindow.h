// vorbyupdate-station's window: the set-up (firmware file, what to watch,
// the find time-out, the pinned SHA-256, the trusted keys and the image's
// signature, the results log), a tile per board
// and the totals since Start. Every check of the set-up is made before
// anything starts, so that a wrong file, an unpinned image, an unwritable log
// or a pattern with no folder reaches no device. During a run the set-up
// folds to one line and the tiles have the rest: one look tells which
// boards are done, which failed and why. The station core records each
// result before its tile shows it and keeps the totals and each board's
// history; the window shows them.
#ifndef STATIONWINDOW_H
#define STATIONWINDOW_H

#include "setupform.h"
#include "snapshotloader.h"
#include "station.h"

#include <QSet>
#include <QTimer>
#include <QWidget>

#include <memory>

class DeviceTile;
class QLabel;
class QPushButton;
class QScrollArea;
class TileGrid;

class StationWindow : public QWidget
{
    Q_OBJECT

public:
    static constexpr int kRefreshMs = 100; // a changed tile repaints at most this often

    explicit StationWindow(QWidget *parent = nullptr);
    ~StationWindow() override;

    // The set-up, as the command line gives it.
    void setFile(const QString &fileName);
    void setWatchPattern(const QString &pattern);
    void setPorts(const QStringList &ports); // ticks these, adding the ones not listed
    void setFindTimeoutS(int seconds);
    void setExpectedSha256(const QString &hex);
    // Minisign public key files or keys in base64; the window keeps the
    // last ones a Start accepted in its settings.
    void setTrustedKeys(const QStringList &keys);
    void setSignatureFile(const QString &path); // empty: the firmware file's .minisig
    void setLogFile(const QString &path);

    bool isRunning() const { return station && !station->isDone(); }
    const QList<DeviceTile *> &tiles() const;
    // The station of the last Start; null before.
    const Station *currentStation() const { return station.get(); }

    // Checks the set-up and starts, once the image is taken from the file;
    // false with the reason shown when it does not (a reason found only once
    // the image is in is shown then).
    bool start();
    // Every unfinished run is cut short (stopped, port closed).
    void stop();
    // Stop as the operator asks for it: with boards mid-update, only once
    // the operator has said yes ("Stop 27 boards mid-update?", No by
    // default).
    void askToStop();
    // A signal (SIGTERM, SIGINT, SIGHUP): Stop, and the window closes once
    // every run has its record; nothing is asked.
    void stopAndClose();
    // The board's history in this session, in a window of its own.
    void showHistory(const QString &port);

signals:
    // A station began (Start): the one the window shows until the next.
    void started(const Station *station);
    // The station ended (every ticked port has its result, or Stop).
    void stopped();

protected:
    void closeEvent(QCloseEvent *event) override;
    bool eventFilter(QObject *watched, QEvent *event) override;

private:
    QWidget *makeRunLine();
    void showFile();
    QString fileSha256() const;
    QString hashes() const;
    void showProblem(const QString &text);
    void showNote(const QString &text);
    bool launch();
    void refuse(const QString &text);
    void onImage(std::shared_ptr<const ImageSnapshot> taken);
    void onImageFailed(const QString &why);
    DeviceTile *changed(const QString &port);
    void onAdded(const QString &port);
    void lookUpAdapters();
    void onFinished(const PortReport &report);
    void onGone(const QString &port);
    void onHolding(const QString &why);
    void onDone();
    void refresh();
    void showTotals();
    void showRunLine();
    void setEditable(bool editable);
    void fold(bool folded);
    void showRow(DeviceTile *tile);
    int updatingCount() const;
    bool confirmClose();

    SetUpForm *setUp;
    QWidget *runLine;
    QPushButton *stopButton;
    QPushButton *setUpButton; // after a run: the set-up again
    QLabel *runSummary;
    QScrollArea *scroll;
    TileGrid *grid;
    QLabel *totalsLabel;
    QLabel *messageLabel;

    // The station of the last Start, kept after it is done for its totals.
    std::unique_ptr<Station> station;
    // The image is taken when the file is chosen and again at Start when the
    // file on disk has moved since: every board of a run gets what was taken.
    SnapshotLoader loader;
    std::shared_ptr<const ImageSnapshot> image;
    QString imageProblem;        // why the chosen file cannot be sent
    bool startWhenTaken = false; // Start waits for the image
    bool closeWhenDone = false;  // stopping to close: the window goes once the station is done
    Station::Settings pending;   // the set-up Start checked...
    QList<ImageSignature::Key> pendingKeys; // ...and the keys the image must be signed with
    QTimer refreshTimer;
    QSet<DeviceTile *> dirty; // tiles with news since the last refresh (and running clocks)
    QStringList unnamed;      // new ports whose adapter's serial number is to be looked up
};

#endif // STATIONWINDOW_H
