// The update engine: finds the device on a serial port, asks its version and
// answers its offset requests with the firmware image taken when the
// transfer started. It keeps the protocol; the line itself is SerialLine's.
// It knows no widget; a face (the dialog, the command line) starts runs and
// shows what the signals report.
#ifndef UPDATER_H
#define UPDATER_H

#include "filefault.h"
#include "framing.h"
#include "imagesnapshot.h"
#include "lazytimer.h"
#include "linefault.h"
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

    // What a run came to, as facts: a face words them.
    struct Result
    {
        Outcome outcome = Outcome::updated;
        State state = State::stateFind; // the state the run was in
        qint32 offset = 0;              // the device's last requested offset
        qint64 missing = 0;             // incomplete: bytes of the image never asked for
        LineFault line;                 // portError, lineLost: what the system said
        QList<PortUser> others;         // a silence: the other programs with the port open
        FileFault file;                 // fileUnopenable, fileUnreadable: what the system said
    };

    static constexpr int kBlockSize = ImageSnapshot::kBlockSize; // image block window
    static constexpr int kReadChunk = 1024; // bytes taken per read notification

    // Where the engine is: the protocol's stage (State) and the run around
    // it, in one. Every rule that moves it is in next().
    enum class Phase
    {
        idle,             // no run: a device that answers unasked begins one
        watching,         // watch(): probes are answered, no run begins
        finding,          // a run probes for the device
        asking,           // the version request is out
        askingStalled,    // ...and went unanswered (a warning); a late answer is taken
        ready,            // the version is in: download() starts the transfer
        readyIdle,        // a file download() could not take ended the run; it may press again
        taking,           // the image is being taken from the file: nothing is out
        starting,         // the start request is out
        startingStalled,  // ...and went unanswered
        startingRefused,  // ...and the device asked for an offset that names no byte
        streaming,        // each good request is answered with a packet
        streamingStalled, // a packet went unanswered
        streamingRefused, // the last request named no byte (a silence may have come since)
        ending,           // the end request is out
        endingStalled     // ...and went unanswered
    };
    Q_ENUM(Phase)

    enum class Event
    {
        start,        // start()
        watch,        // watch()
        portRefused,  // the port start() or watch() named will not open
        download,     // download()
        imageLoading, // the file is being taken in the background
        imageTaken,   // the image is at hand (taken, or the batch's)
        fileRefused,  // the file cannot be taken (Facts::problem says why)
        imageFailed,  // taking the file failed (Facts::problem)
        blockUnread,  // an image block could not be read for a packet (Facts::problem)
        giveUp,       // giveUp()
        stop,         // stop()
        lineLost,     // the line failed under a read or a write
        timeout,      // the response time ran out
        findReply,
        versionReply,
        dataRequest,
        endReply,
        cancelReply,
        otherReply // a reply of no type the protocol knows
    };
    Q_ENUM(Event)

    // What goes to the device.
    enum class Send
    {
        nothing,
        findRequest,
        versionRequest,
        startRequest,
        dataPacket, // the packet for the offset asked (the block read first if it is not held)
        endRequest
    };
    Q_ENUM(Send)

    enum class Ending
    {
        none,
        run,  // the run is over: finished(), the timer stopped, back to stateFind
        here, // the run is over where it stands: finished(), the stage stays
    };
    Q_ENUM(Ending)

    // What is done to the port and the image.
    enum class Action
    {
        none,
        openPort,      // the port start() or watch() named (portRefused when it will not open)
        closePort,     // the line closes before the run's ending
        takeImage,     // the batch's image or the file (imageTaken, imageLoading or fileRefused)
        beginTransfer, // a new transfer of the image taken: nothing of the last is kept
    };
    Q_ENUM(Action)

    // The signal a step gives besides stateChanged() and finished().
    enum class Report
    {
        nothing,
        answered,        // watching: the device answered a probe
        probing,         // a probe went unanswered; another is out
        versionReceived, // the version reply's bytes
        stalled,         // a warning with Step::outcome
        progressReset,   // a good request after a refused one
        portClosed       // the line was lost
    };
    Q_ENUM(Report)

    // What the rules look at besides the phase and the event.
    struct Facts
    {
        bool autoDownload = false;  // setAutoDownload(): the transfer starts with the version
        bool findExpired = false;   // timeout: probing has lasted the find time-out
        bool answerWaiting = false; // timeout: an answer the line held moved the run on
        bool namesNoByte = false;   // dataRequest: a negative offset, or one past the image
        bool atEnd = false;         // dataRequest: the offset at the end of the file or image
        bool inWindow = false;      // dataRequest: the block held has the offset
        bool fileChanged = false;   // the file taken was rewritten since (looked at only
                                    // for a request at the end or past the block held)
        bool whole = false;         // every group of the image was sent
        Outcome problem = Outcome::stopped; // fileRefused, imageFailed, blockUnread: what
                                            // failed; giveUp: the warning's outcome
    };

    struct Step
    {
        Phase to = Phase::idle;
        Ending ending = Ending::none;
        Outcome outcome = Outcome::stopped; // of the ending or the warning
        Action action = Action::none;
        Send send = Send::nothing;
        Report report = Report::nothing;
        bool stopTimer = false;    // the reply the response time waited for is in
        bool takeOffset = false;   // the offset asked becomes the run's, in stateData
        bool thenDownload = false; // download() follows at once
    };

    // Every rule of the engine: where event takes it from phase, and what it
    // does on the way. Pure: the engine only carries out the step.
    static Step next(Phase phase, Event event, const Facts &facts);
    // The protocol's stage of a phase.
    static State stageOf(Phase phase);
    // A run is on in phase: its finished() has not come yet.
    static bool isRun(Phase phase);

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
    void setAutoDownload(bool on) { facts.autoDownload = on; }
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

    State currentState() const { return stage; }
    Phase currentPhase() const { return phase; }
    bool isPortOpen() const { return line.isOpen(); }
    // Why the port would not open, or why its line was lost, the last time.
    LineFault lineFault() const { return line.fault(); }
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
    // Once per port opened whose adapter slows updates down.
    void adapterSlow(const SlowAdapter &adapter);

private:
    // What an event brings besides the facts: the offset asked, the port
    // named, the reply, the system's reason.
    struct Input
    {
        qint32 asked = 0;
        QString port;
        const std::uint8_t *payload = nullptr; // the reply's
        LineFault line;
        FileFault file;
    };

    void take(Event event, const Facts &known, const Input &input);
    void take(Event event, const Facts &known) { take(event, known, Input()); }
    void take(Event event) { take(event, facts); }
    void carryOut(Event event, const Step &step, const Input &input);
    // outcome with the system's reason where it has one; the caller says
    // where the run was.
    Result resultOf(Outcome outcome, const Input &input) const;
    void lineLost(const LineFault &why);
    bool sendFrame(std::uint8_t *payload, int length);
    bool send(Send what);
    bool sendPacket();
    void receive();
    void handleFrame(const std::uint8_t *frame);
    void onTimeout();
    void onImageTaken(std::shared_ptr<const ImageSnapshot> taken);
    void onImageFailed(SnapshotLoader::Failure failure, const FileFault &why);
    void takeImage();
    void beginTransfer();
    bool watchedFileChanged() const;
    void setStage(State next);

    SerialLine line;
    // The response time: every frame written starts it afresh, every reply
    // the state takes stops it; in stateFind it paces the probes.
    LazyTimer timer{vorby::kProbeIntervalMs};
    vorby::FrameDecoder decoder = {};
    Phase phase = Phase::idle;
    State stage = State::stateFind; // the stage last told with stateChanged()
    Facts facts;
    QString fileName;
    SnapshotLoader loader;
    std::shared_ptr<const ImageSnapshot> batchImage; // given to start(): every download sends it
    std::shared_ptr<const ImageSnapshot> pending;    // taken, its transfer not begun yet
    std::shared_ptr<const ImageSnapshot> image;      // what the transfer that is on sends
    qint32 fileSize = 0;
    qint32 offset = 0;
    qint32 loaded = 0;
    qint32 readCount = 0;
    std::uint8_t block[kBlockSize] = {};
    ServedGroups served; // what the device of the transfer that is on was sent
    Result lastStall;    // the warning a stalled phase gives up with
    quint64 framesSent = 0;
    int findTimeoutMs = 0;
    QElapsedTimer findClock;
    qint64 servedSize = 0;
    QByteArray servedSha256;
};

#endif // UPDATER_H
