#include "updater.h"

#include <utility>

using namespace vorby;

Updater::Updater(QObject *parent) : QObject(parent)
{
    frameDecoderInit(&decoder, kDeviceMarker);
    connect(&timer, &LazyTimer::timeout, this, &Updater::onTimeout);
    connect(&line, &SerialLine::readyRead, this, &Updater::receive);
    connect(&line, &SerialLine::lost, this, &Updater::lineLost);
    connect(&line, &SerialLine::adapterSlow, this, &Updater::adapterSlow);
    connect(&loader, &SnapshotLoader::ready, this, &Updater::onImageTaken);
    connect(&loader, &SnapshotLoader::failed, this, &Updater::onImageFailed);
}

Updater::~Updater() = default;

// --- The rules ----------------------------------------------------------------------

Updater::State Updater::stageOf(Phase phase)
{
    switch (phase) {
    case Phase::idle:
    case Phase::watching:
    case Phase::finding:
        return State::stateFind;
    case Phase::asking:
    case Phase::askingStalled:
        return State::stateVersion;
    case Phase::ready:
    case Phase::readyIdle:
        return State::stateReady;
    case Phase::taking:
    case Phase::starting:
    case Phase::startingStalled:
    case Phase::startingRefused:
        return State::stateStart;
    case Phase::streaming:
    case Phase::streamingStalled:
    case Phase::streamingRefused:
        return State::stateData;
    case Phase::ending:
    case Phase::endingStalled:
        return State::stateEnd;
    }
    return State::stateFind;
}

bool Updater::isRun(Phase phase)
{
    return phase != Phase::idle && phase != Phase::watching && phase != Phase::readyIdle;
}

Updater::Step Updater::next(Phase phase, Event event, const Facts &facts)
{
    Step step;
    step.to = phase;
    const bool run = isRun(phase);
    const auto ends = [&](Outcome outcome) {
        step.to = Phase::idle;
        step.ending = Ending::run;
        step.outcome = outcome;
        step.stopTimer = true;
        return step;
    };
    const auto warns = [&](Phase to, Outcome outcome) {
        step.to = to;
        step.report = Report::stalled;
        step.outcome = outcome;
        return step;
    };
    const bool stalled = phase == Phase::askingStalled || phase == Phase::startingStalled ||
                         phase == Phase::startingRefused || phase == Phase::streamingStalled ||
                         phase == Phase::streamingRefused || phase == Phase::endingStalled;
    const bool refused = phase == Phase::startingRefused || phase == Phase::streamingRefused;
    // The device leads the transfer once the start request is out, and until
    // the end request is.
    const bool transfer = stageOf(phase) == State::stateStart || stageOf(phase) == State::stateData;

    switch (event) {
    // Whatever ran before is over, also when the port will not open.
    case Event::start:
    case Event::watch:
        if (run) {
            step.ending = Ending::run;
            step.outcome = Outcome::stopped;
        }
        step.stopTimer = true;
        step.to = event == Event::start ? Phase::finding : Phase::watching;
        step.action = Action::openPort;
        step.send = Send::findRequest;
        return step;
    case Event::portRefused:
        if (phase == Phase::finding)
            return ends(Outcome::portError);
        if (phase == Phase::watching)
            step.to = Phase::idle;
        return step;
    case Event::stop:
        step.stopTimer = true;
        step.action = Action::closePort;
        step.to = Phase::idle;
        if (run) {
            step.ending = Ending::run;
            step.outcome = Outcome::stopped;
        }
        return step;
    // A device that restarts after its update drops the line: that run has
    // ended already and keeps its message.
    case Event::lineLost:
        step.stopTimer = true;
        step.to = Phase::idle;
        step.report = Report::portClosed;
        if (run) {
            step.ending = Ending::run;
            step.outcome = Outcome::lineLost;
        }
        return step;
    case Event::giveUp:
        return stalled ? ends(facts.problem) : step;
    // The transfer begins once the image is taken, at once or off the event
    // loop; nothing goes out before.
    case Event::imageTaken:
        if (phase == Phase::ready || phase == Phase::readyIdle || phase == Phase::taking) {
            step.to = Phase::starting;
            step.action = Action::beginTransfer;
            step.send = Send::startRequest;
        }
        return step;
    default:
        break;
    }

    switch (phase) {
    case Phase::idle:
    case Phase::finding:
        // A device that restarts answers unasked: a new run begins.
        if (event == Event::findReply) {
            step.stopTimer = true;
            step.to = Phase::asking;
            step.send = Send::versionRequest;
            return step;
        }
        if (phase == Phase::finding && event == Event::timeout) {
            if (facts.findExpired)
                return ends(Outcome::noDevice);
            step.send = Send::findRequest;
            step.report = Report::probing;
        }
        return step;
    // Watching between runs: the probes go on, whoever answers them.
    case Phase::watching:
        if (event == Event::findReply)
            step.report = Report::answered;
        if (event == Event::timeout) {
            step.send = Send::findRequest;
            step.report = Report::probing;
        }
        return step;
    case Phase::asking:
    case Phase::askingStalled:
        if (event == Event::versionReply) {
            step.stopTimer = true;
            step.to = Phase::ready;
            step.report = Report::versionReceived;
            step.thenDownload = facts.autoDownload;
            return step;
        }
        // An answer the line holds already came in time, however late this
        // process comes round to it: taking it moved the run on.
        if (event == Event::timeout && !facts.answerWaiting)
            return warns(Phase::askingStalled, Outcome::versionTimeOut);
        return step;
    case Phase::ready:
    case Phase::readyIdle:
        switch (event) {
        case Event::download:
            step.action = Action::takeImage;
            return step;
        case Event::imageLoading:
            step.to = Phase::taking;
            return step;
        // A face that presses Download itself may press again in stateReady;
        // with automatic download nobody would, and the run ends as every other does.
        case Event::fileRefused:
            if (facts.autoDownload) {
                step.to = Phase::idle;
                step.ending = Ending::run;
                step.stopTimer = true;
            } else {
                step.to = Phase::readyIdle;
                step.ending = Ending::here;
            }
            step.outcome = facts.problem;
            return step;
        default:
            return step;
        }
    case Phase::taking:
        if (event == Event::imageFailed)
            return ends(facts.problem);
        return step;
    case Phase::starting:
    case Phase::startingStalled:
    case Phase::startingRefused:
    case Phase::streaming:
    case Phase::streamingStalled:
    case Phase::streamingRefused:
    case Phase::ending:
    case Phase::endingStalled:
        break;
    }

    // From the start request on.
    const bool atStart = stageOf(phase) == State::stateStart;
    switch (event) {
    case Event::dataRequest:
        if (!transfer)
            return step;
        // Nothing is sent for an offset that names no byte, and the run waits
        // as if the request had not come.
        if (facts.namesNoByte)
            return warns(atStart ? Phase::startingRefused : Phase::streamingRefused,
                         Outcome::badOffset);
        step.stopTimer = true;
        step.takeOffset = true;
        if (facts.atEnd) {
            // The file the run took afresh was rewritten: it says so, though
            // what it served is safe either way.
            if (facts.fileChanged)
                return ends(Outcome::fileChanged);
            // The device is told its image is whole only when it is: an end
            // request would have it keep an image with holes.
            if (!facts.whole)
                return ends(Outcome::incomplete);
            step.to = Phase::ending;
            step.send = Send::endRequest;
        } else {
            if (!facts.inWindow && facts.fileChanged)
                return ends(Outcome::fileChanged);
            step.to = Phase::streaming;
            step.send = Send::dataPacket;
        }
        if (refused)
            step.report = Report::progressReset;
        return step;
    case Event::blockUnread:
        return phase == Phase::streaming ? ends(facts.problem) : step;
    case Event::endReply:
        return stageOf(phase) == State::stateEnd ? ends(Outcome::updated) : step;
    // At the end request too: the device refused the image it received.
    case Event::cancelReply:
        return ends(Outcome::cancelled);
    // Reported once: the timer waits for the next frame written, and a late
    // answer is still taken. A refused offset stays on record until a good one.
    case Event::timeout:
        if (facts.answerWaiting)
            return step;
        if (refused)
            return warns(phase, Outcome::timeOut);
        return warns(atStart                              ? Phase::startingStalled
                     : stageOf(phase) == State::stateData ? Phase::streamingStalled
                                                          : Phase::endingStalled,
                     Outcome::timeOut);
    default:
        return step;
    }
}

// --- Runs -----------------------------------------------------------------------

void Updater::start(const QString &portName, const QString &name)
{
    fileName = name;
    batchImage.reset();
    // A new run may name another file: the next download takes it afresh.
    image.reset();
    Input input;
    input.port = portName;
    take(Event::start, facts, input);
}

void Updater::start(const QString &portName, std::shared_ptr<const ImageSnapshot> taken)
{
    start(portName, QString());
    batchImage = std::move(taken);
}

void Updater::download()
{
    take(Event::download);
}

void Updater::giveUp()
{
    Facts known = facts;
    known.problem = lastStall.outcome;
    take(Event::giveUp, known);
}

bool Updater::watch(const QString &portName)
{
    Input input;
    input.port = portName;
    take(Event::watch, facts, input);
    return phase == Phase::watching;
}

void Updater::stop()
{
    take(Event::stop);
}

void Updater::setStage(State next)
{
    if (stage == next)
        return;
    stage = next;
    emit stateChanged(stage);
}

void Updater::take(Event event, const Facts &known, const Input &input)
{
    carryOut(event, next(phase, event, known), input);
}

Updater::Result Updater::resultOf(Outcome outcome, const Input &input) const
{
    Result result;
    result.outcome = outcome;
    switch (outcome) {
    // A silence may be another program's doing: one that reads the line
    // takes the device's replies.
    case Outcome::noDevice:
    case Outcome::timeOut:
    case Outcome::versionTimeOut:
        result.others = line.otherUsers();
        break;
    case Outcome::portError:
        result.line = line.fault();
        break;
    default:
        result.line = input.line;
        result.file = input.file;
        break;
    }
    return result;
}

// In this order: the timer and the line, the offset taken, the ending of
// the run (in the stage it ended in), the new phase, the port and the image,
// the frame sent, the signal, and a download that follows.
void Updater::carryOut(Event event, const Step &step, const Input &input)
{
    if (step.stopTimer)
        timer.stop();
    if (step.action == Action::closePort)
        line.close();
    if (step.takeOffset) {
        offset = input.asked;
        setStage(State::stateData);
    }
    if (step.ending != Ending::none) {
        const State was = stage;
        // Given up after a warning: the warning's reason is the run's.
        Result result = event == Event::giveUp ? lastStall : resultOf(step.outcome, input);
        result.outcome = step.outcome;
        result.state = was;
        result.offset = offset;
        if (step.outcome == Outcome::incomplete)
            result.missing = served.missing() * kGroupSize;
        if (step.ending == Ending::run)
            loader.cancel();
        phase = step.ending == Ending::run ? Phase::idle : step.to;
        setStage(stageOf(phase));
        emit finished(result);
        // What a face did on the news stands: only start() and watch() go on
        // from the run they ended.
        if (step.to == Phase::idle || step.ending == Ending::here) {
            if (step.report == Report::portClosed)
                emit portClosed();
            return;
        }
    }
    phase = step.to;
    setStage(stageOf(phase));
    switch (step.action) {
    case Action::none:
    case Action::closePort:
        break;
    case Action::openPort: {
        const bool fresh = !line.isOpen() || input.port != line.name();
        if (!line.open(input.port)) {
            take(Event::portRefused);
            return;
        }
        // A fresh line starts with a fresh decoder.
        if (fresh)
            frameDecoderInit(&decoder, kDeviceMarker);
        findClock.start();
        break;
    }
    case Action::takeImage:
        takeImage();
        return;
    case Action::beginTransfer:
        beginTransfer();
        break;
    }
    if (step.send == Send::dataPacket ? !sendPacket() : !send(step.send))
        return;
    switch (step.report) {
    case Report::nothing:
        break;
    case Report::answered:
        emit answered();
        break;
    case Report::probing:
        emit probing();
        break;
    case Report::versionReceived:
        emit versionReceived(
            QByteArray(reinterpret_cast<const char *>(input.payload + kValueByte), kGroupSize));
        break;
    case Report::stalled:
        lastStall = resultOf(step.outcome, Input());
        lastStall.state = stage;
        lastStall.offset = step.outcome == Outcome::badOffset ? input.asked : offset;
        emit stalled(lastStall);
        break;
    case Report::progressReset:
        emit progressReset();
        break;
    case Report::portClosed:
        emit portClosed();
        break;
    }
    if (step.thenDownload)
        download();
}

// The batch's image begins the transfer at once; a file is taken afresh for
// every transfer (it may have been rebuilt since the last one), in the
// background.
void Updater::takeImage()
{
    if (batchImage) {
        pending = batchImage;
        take(Event::imageTaken);
        return;
    }
    Facts known = facts;
    switch (loader.load(fileName)) {
    case FirmwareFile::Problem::none:
        take(Event::imageLoading);
        return;
    case FirmwareFile::Problem::vacant:
        known.problem = Outcome::fileVacant;
        break;
    case FirmwareFile::Problem::notRegular:
        known.problem = Outcome::fileNotRegular;
        break;
    case FirmwareFile::Problem::cannotOpen: {
        known.problem = Outcome::fileUnopenable;
        Input input;
        input.file = loader.fault();
        take(Event::fileRefused, known, input);
        return;
    }
    case FirmwareFile::Problem::tooLarge:
        known.problem = Outcome::fileTooLarge;
        break;
    }
    take(Event::fileRefused, known);
}

void Updater::onImageTaken(std::shared_ptr<const ImageSnapshot> taken)
{
    pending = std::move(taken);
    take(Event::imageTaken);
}

void Updater::onImageFailed(SnapshotLoader::Failure failure, const FileFault &why)
{
    Facts known = facts;
    known.problem = failure == SnapshotLoader::Failure::changed ? Outcome::fileChanged
                                                                : Outcome::fileUnreadable;
    Input input;
    input.file = why;
    take(Event::imageFailed, known, input);
}

void Updater::beginTransfer()
{
    image = std::move(pending);
    fileSize = image->fileSize();
    loaded = 0;
    // An empty window: nothing of an earlier transfer is answered from.
    readCount = 0;
    servedSize = 0;
    servedSha256.clear();
    served.reset(image->imageSize() / kGroupSize);
}

// --- Serial line ------------------------------------------------------------------

// The line failed under a read or a write; it is closed already.
void Updater::lineLost(const LineFault &why)
{
    Input input;
    input.line = why;
    take(Event::lineLost, facts, input);
}

// Every frame either goes to the line and starts the response time, or ends
// the run (false): nothing is left waiting for an answer that no timer watches.
bool Updater::sendFrame(std::uint8_t *payload, int length)
{
    std::uint8_t wire[kWireMax];
    const int count = frameEncode(kHostMarker, payload, length, wire);
    if (!line.write(reinterpret_cast<const char *>(wire), count)) {
        lineLost(line.fault());
        return false;
    }
    ++framesSent;
    // The response time starts with the write, not after whatever a face
    // does with the news. A probe goes out again every interval whatever
    // happened; an answer the device owes is not missed for a pause of ours.
    timer.restart(stage == State::stateFind ? LazyTimer::Pause::counted
                                            : LazyTimer::Pause::forgiven);
    emit frameSent(payload[kTypeByte], offset, fileSize);
    return true;
}

void Updater::receive()
{
    char buffer[kReadChunk];
    const qint64 count = line.read(buffer, sizeof buffer);
    for (qint64 i = 0; i < count; ++i) {
        if (!frameDecoderPut(&decoder, static_cast<std::uint8_t>(buffer[i])))
            continue;
        handleFrame(decoder.rxFrame);
        if (!line.isOpen())
            return;
    }
    // readyRead comes only for new bytes: what a full read left behind would
    // wait for the device's next frame, which it will not send.
    if (line.isOpen() && line.bytesAvailable() > 0)
        QMetaObject::invokeMethod(this, &Updater::receive, Qt::QueuedConnection);
}

// --- Update state machine -------------------------------------------------------

// False when the line was lost under the write: the run has ended.
bool Updater::send(Send what)
{
    std::uint8_t payload[kPayloadSize] = {kMessageTag};
    switch (what) {
    case Send::nothing:
    case Send::dataPacket:
        return true;
    case Send::findRequest:
        payload[kTypeByte] = typeByte(MessageType::findRequest);
        break;
    case Send::versionRequest:
        payload[kTypeByte] = typeByte(MessageType::versionRequest);
        break;
    case Send::startRequest:
        payload[kTypeByte] = typeByte(MessageType::startRequest);
        break;
    case Send::endRequest:
        // Of the image taken, not of the file as it is now.
        servedSize = image->imageSize();
        servedSha256 = image->sha256();
        payload[kTypeByte] = typeByte(MessageType::endRequest);
        break;
    }
    return sendFrame(payload, kPayloadSize);
}

// The decoder completes only frames that carry the device's marker. A reply
// the phase takes stops the response timer; any other changes nothing: the
// timer runs on from the last frame sent, so a stray reply cannot silence a
// time-out.
void Updater::handleFrame(const std::uint8_t *frame)
{
    const std::uint8_t *payload = frame + 2;
    if (payload[kTagByte] != kMessageTag)
        return;
    const std::uint8_t type = payload[kTypeByte];
    Input input;
    input.payload = payload;
    Facts known = facts;
    Event event = Event::otherReply;
    switch (MessageType(type)) {
    case MessageType::findReply:
        event = Event::findReply;
        break;
    case MessageType::versionReply:
        event = Event::versionReply;
        break;
    case MessageType::dataRequest:
        event = Event::dataRequest;
        input.asked = static_cast<qint32>(getLe32(payload + kValueByte));
        // Looked at only in a transfer, which has an image to measure the
        // offset against.
        if (phase != Phase::taking &&
            (stageOf(phase) == State::stateStart || stageOf(phase) == State::stateData)) {
            // Offsets are signed on the wire: a negative one names no byte,
            // nor does one past the image. The offset at the end of the file
            // or of the padded image asks for the end. A device sends no
            // checksum with its requests, so a corrupted offset is one of
            // these as often as not.
            known.namesNoByte = input.asked < 0 || input.asked > image->imageSize();
            known.atEnd = input.asked >= fileSize;
            known.inWindow = input.asked >= loaded - readCount && input.asked < loaded;
            known.whole = served.complete();
            // A look at the disk: only where the run reads or ends.
            if (!known.namesNoByte && (known.atEnd || !known.inWindow))
                known.fileChanged = watchedFileChanged();
        }
        break;
    case MessageType::endReply:
        event = Event::endReply;
        break;
    case MessageType::cancelReply:
        event = Event::cancelReply;
        break;
    default:
        break;
    }
    take(event, known, input);
    emit frameReceived(type);
}

void Updater::onTimeout()
{
    Facts known = facts;
    known.findExpired = findTimeoutMs > 0 && findClock.hasExpired(findTimeoutMs);
    if (stageOf(phase) != State::stateFind && stageOf(phase) != State::stateReady) {
        // An answer the line holds already came in time, however late this
        // process comes round to it: taking it moves the run on.
        const Phase was = phase;
        const quint64 sent = framesSent;
        known.answerWaiting = line.readPending() && (framesSent != sent || !isRun(phase) ||
                                                     stageOf(phase) != stageOf(was));
    }
    take(Event::timeout, known);
}

// --- Firmware image streaming ------------------------------------------------------

// Only a file the dialog names is watched for changes: the run that takes
// it afresh at each download ends and says so, though what it serves is safe
// either way. A batch image stays what it was taken as.
bool Updater::watchedFileChanged() const
{
    return !batchImage && image->fileChanged();
}

// The packet for the offset asked, the block that holds it read first when
// the window does not. False when the block could not be read: the run has
// ended.
bool Updater::sendPacket()
{
    // The window holds the file's bytes [loaded - readCount, loaded).
    if (offset < loaded - readCount || offset >= loaded) {
        const qint32 index = offset / kBlockSize;
        qint32 count = 0;
        Input input;
        const ImageSnapshot::Read read =
            image->readBlock(index, reinterpret_cast<char *>(block), &count, &input.file);
        if (read != ImageSnapshot::Read::ok) {
            readCount = 0;
            loaded = 0;
            Facts known = facts;
            known.problem = read == ImageSnapshot::Read::changed ? Outcome::fileChanged
                                                                 : Outcome::fileUnreadable;
            take(Event::blockUnread, known, input);
            return false;
        }
        readCount = count;
        loaded = index * kBlockSize + count;
    }
    const qint32 windowStart = loaded - readCount;
    const qint32 group = offset & ~qint32(kGroupSize - 1);
    std::uint8_t payload[kPayloadSize] = {kMessageTag, typeByte(MessageType::dataPacket)};
    for (int i = 0; i < kGroupSize; ++i) {
        const qint32 at = group + i;
        payload[kValueByte + i] = at < loaded ? block[at - windowStart] : kErased;
    }
    payload[kOffsetLowByte] = static_cast<std::uint8_t>(offset & 0xFF);
    served.mark(group / kGroupSize);
    return sendFrame(payload, kPayloadSize);
}
