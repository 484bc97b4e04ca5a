// The update engine: finds the device on a serial port, asks its version and
// answers its offset requests with the firmware image taken when the
// transfer started. It keeps the protocol; the line itself is SerialLine's.
// It knows no widget; a face (the dialog, the command line) starts runs and
// shows what the signals report.
#ifndef UPDATER_H
#define UPDATER_H

#include "framing.h"
#include "imagesnapshot.h"
#include "lazytimer.h"
#include "messages.h"
#include "serialflags.h"
#include "serialline.h"
#include "servedgroups.h"
#include "snapshotloader.h"

#include <QByteArray>
#include <QElapsedTimer>
#include <QObject>
#include <QString>

#include <cstdint>
#include <memory>

class Updater : public QObject
{
    Q_OBJECT

public:
    // Probing, version asked, ready, start sent, streaming, end sent.
    enum class State
    {
        stateFind,
        stateVersion,
        stateReady,
        stateStart,
        stateData,
        stateEnd
    };
    Q_ENUM(State)

    enum class Outcome
    {
        updated,        // the device confirmed the end of the image
        noDevice,       // nothing answered the probes within the find time-out
        versionTimeOut, // the device did not answer the version request
        timeOut,        // the device stopped answering during the transfer
        cancelled,      // the device cancelled the transfer
        incomplete,     // the device asked for the end with groups of the image never asked
                        // for (missing says how many bytes)
        lineLost,       // the port went away (detail says how)
        portError,      // the port cannot be opened (detail says why)
        fileVacant,     // the firmware file is missing or empty
        fileNotRegular, // the firmware file is a pipe, a device, a directory
        fileUnopenable, // the firmware file cannot be opened (detail says why)
        fileTooLarge,   // the firmware file is larger than a signed 32-bit offset
        fileUnreadable, // reading the firmware file failed mid-transfer (detail says why)
        fileChanged,    // the firmware file was rewritten during the transfer, or an image
                        // block kept on disk no longer matches what was taken
        badOffset,      // the device asked for an offset that names no byte (a warning)
        stopped         // the face ended the run (stop())
    };
    Q_ENUM(Outcome)

    // What a run came to.
    struct Result
    {
        Outcome outcome = Outcome::updated;
        State state = State::stateFind; // the state the run was in
        qint32 offset = 0;              // the device's last requested offset
        QString detail;                 // the system's reason, where there is one
        qint64 missing = 0;             // incomplete: bytes of the image never asked for
    };

    static constexpr int kBlockSize = ImageSnapshot::kBlockSize; // image block window
    static constexpr int kReadChunk = 1024; // bytes taken per read notification

    explicit Updater(QObject *parent = nullptr);
    ~Updater() override;

    // Every run ends with exactly one finished(): the device confirmed the
    // image, no device answered, the port or the file failed, the line was
    // lost, the device cancelled or asked for the end too early, or the face
    // ended it (stop(), giveUp()). A run that goes on after a warning
    // (silence past the response time, a bad offset refused) reports the
    // warning with stalled(). A silence's warning, and a run that found no
    // device, name in their detail the other programs that have the port
    // open, where the system says.
    //
    // After every ending the engine is idle the same way: no run, no
    // response time pending, stateFind, the port still open (unless it was
    // lost or stop() closed it), and a device that answers unasked begins a
    // new run. The one exception is a face that presses Download itself: a
    // file that cannot be taken leaves it in stateReady, where it may press
    // again.

    // Ends any run on another port, opens portName (or keeps it, when it is
    // the port already open) and starts probing for the device; fileName is
    // the file the next download() takes its image from. A port that will
    // not open ends the run at once (portError).
    void start(const QString &portName, const QString &fileName);
    // The same, but every download() sends image, taken once for a batch of
    // devices: a change of its file on disk does not end the run.
    void start(const QString &portName, std::shared_ptr<const ImageSnapshot> image);
    // In stateReady: takes the image afresh from the file (in the background:
    // stateStart, and the start request goes out once the image is taken) or
    // uses the image given, and starts the transfer; anything else does
    // nothing. A file that cannot be opened ends the run and leaves the
    // engine in stateReady, so another download() starts a new run (with
    // automatic download, idle as after every other ending).
    //
    // The run ends as updated only when the device was sent every group of
    // the image and then asked for the offset at its end (the file's size,
    // or the image's, padded to whole groups). An end asked for with groups
    // never sent ends the run as incomplete, and no end request goes out. A
    // request past the image names no byte: it is refused like a negative
    // one (a badOffset warning) and the run goes on.
    void download();
    // Starts the transfer by itself as soon as the device's version is in,
    // for faces with no one to press a button.
    void setAutoDownload(bool on) { autoDownload = on; }
    // Ends a run that is stalled now (a warning came, and no reply the state
    // takes since) with the outcome of that warning; anything else does nothing.
    void giveUp();
    // Ends whatever runs (finished() with stopped, when a run was on) and
    // closes the port; nothing more is sent.
    void stop();
    // Where the port's driver flags are read and written (low-latency mode
    // at open, put back at close); nullptr, the default: the system's. The
    // object must outlive the port it was used on.
    void setSerialFlags(SerialFlags *flags) { line.setSerialFlags(flags); }
    // Between runs: opens portName (or keeps it, when it is the port already
    // open), probes every kProbeIntervalMs for as long as it takes, and
    // reports each answer with answered() without starting a run (a device
    // that restarts after its update answers, and must not be updated
    // again). start() or stop() ends it; false when the port will not open.
    bool watch(const QString &portName);
    // Gives up probing after ms without an answer (0, the default: never).
    void setFindTimeout(int ms) { findTimeoutMs = ms; }
    // Images taken from a file larger than this stay on disk, checked block
    // by block (ImageSnapshot::kMemoryLimit by default).
    void setMemoryLimit(qint64 bytes) { loader.setMemoryLimit(bytes); }

    State currentState() const { return state; }
    bool isPortOpen() const { return line.isOpen(); }
    // Why the port would not open, or why its line was lost, the last time.
    QString lineError() const { return line.errorString(); }
    // The size of the image the device received (the file padded to whole
    // packets) and its SHA-256, both of the image taken: known once the
    // transfer has ended.
    qint64 imageSize() const { return servedSize; }
    QByteArray imageSha256() const { return servedSha256; }

signals:
    void stateChanged(Updater::State state);
    void probing(); // a probe went unanswered; another is out
    void frameSent(quint8 type, qint32 offset, qint32 fileSize);
    void frameReceived(quint8 type); // every reply, whether the state takes it or not
    void versionReceived(const QByteArray &version); // bytes 2..5 of the version reply
    void progressReset(); // a valid request was answered after a bad offset
    // A warning; the run goes on and a late answer is still taken.
    void stalled(const Updater::Result &result);
    // The run is over: once per run.
    void finished(const Updater::Result &result);
    void answered();   // watch(): the device answered a probe
    void portClosed(); // after a loss: the port is closed, a new start() is needed
    // Once per port opened: something about the line that slows updates
    // down, with the fix.
    void adapterNotice(const QString &text);

private:
    bool openPort(const QString &portName);
    void lineLost(const QString &why);
    void sendFrame(std::uint8_t *payload, int length);
    void sendRequest();
    void sendDataStep();
    void receive();
    void handleFrame(const std::uint8_t *frame);
    void acceptReply(std::uint8_t type, const std::uint8_t *payload);
    void takeReply();
    bool namesNoByte(qint32 asked) const;
    void timeout();
    void beginTransfer(std::shared_ptr<const ImageSnapshot> taken);
    void imageFailed(SnapshotLoader::Failure failure, const QString &why);
    bool watchedFileChanged() const;
    bool readBlockFor(qint32 at);
    void setState(State next);
    void stall(Outcome outcome, qint32 at);
    void refuseFile(Outcome outcome, const QString &detail = QString());
    void finishRun(Outcome outcome, const QString &detail = QString());
    void endRun(Outcome outcome, const QString &detail = QString(), qint64 missing = 0);

    SerialLine line;
    // The response time: every frame written starts it afresh, every reply
    // the state takes stops it; in stateFind it paces the probes.
    LazyTimer timer{vorby::kProbeIntervalMs};
    vorby::FrameDecoder decoder = {};
    State state = State::stateFind;
    QString fileName;
    SnapshotLoader loader;
    std::shared_ptr<const ImageSnapshot> batchImage; // given to start(): every download sends it
    std::shared_ptr<const ImageSnapshot> image;      // what the transfer that is on sends
    qint32 fileSize = 0;
    qint32 offset = 0;
    qint32 loaded = 0;
    qint32 readCount = 0;
    std::uint8_t block[kBlockSize] = {};
    ServedGroups served; // what the device of the transfer that is on was sent

    bool running = false;       // a run is on: its finished() has not come yet
    bool autoDownload = false;  // download() as soon as the version is in
    bool watching = false;      // watch(): probes are answered, no run begins
    bool hasStalled = false;    // the run that is on is stalled: a warning, no reply taken since...
    Result lastStall;           // ...this one
    bool offsetRefused = false; // the last request named no byte
    int findTimeoutMs = 0;
    QElapsedTimer findClock;
    qint64 servedSize = 0;
    QByteArray servedSha256;
};

#endif // UPDATER_H
