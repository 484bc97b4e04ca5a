#include "updater.h"

#include <utility>

using namespace vorby;

Updater::Updater(QObject *parent) : QObject(parent)
{
    frameDecoderInit(&decoder, kDeviceMarker);
    connect(&timer, &LazyTimer::timeout, this, &Updater::timeout);
    connect(&line, &SerialLine::readyRead, this, &Updater::receive);
    connect(&line, &SerialLine::lost, this, &Updater::lineLost);
    connect(&line, &SerialLine::adapterNotice, this, &Updater::adapterNotice);
    connect(&loader, &SnapshotLoader::ready, this, &Updater::beginTransfer);
    connect(&loader, &SnapshotLoader::failed, this, &Updater::imageFailed);
}

Updater::~Updater() = default;

// --- Runs -----------------------------------------------------------------------

void Updater::start(const QString &portName, const QString &name)
{
    // Whatever ran before is over, also when the port will not open.
    if (running)
        endRun(Outcome::stopped);
    timer.stop();
    watching = false;
    setState(State::stateFind);
    fileName = name;
    batchImage.reset();
    // A new run may name another file: the next download takes it afresh.
    image.reset();
    running = true;
    hasStalled = false;
    if (!openPort(portName))
        return;
    findClock.start();
    sendRequest();
}

void Updater::start(const QString &portName, std::shared_ptr<const ImageSnapshot> taken)
{
    start(portName, QString());
    batchImage = std::move(taken);
}

void Updater::download()
{
    if (state != State::stateReady)
        return;
    running = true;
    hasStalled = false;
    if (batchImage) {
        beginTransfer(batchImage);
        return;
    }
    // Every transfer takes the file afresh: it may have been rebuilt since
    // the last one.
    switch (loader.load(fileName)) {
    case FirmwareFile::Problem::none:
        break;
    case FirmwareFile::Problem::vacant:
        refuseFile(Outcome::fileVacant);
        return;
    case FirmwareFile::Problem::notRegular:
        refuseFile(Outcome::fileNotRegular);
        return;
    case FirmwareFile::Problem::cannotOpen:
        refuseFile(Outcome::fileUnopenable, loader.errorString());
        return;
    case FirmwareFile::Problem::tooLarge:
        refuseFile(Outcome::fileTooLarge);
        return;
    }
    // The transfer begins once the image is taken (beginTransfer); nothing
    // goes out before.
    setState(State::stateStart);
}

void Updater::beginTransfer(std::shared_ptr<const ImageSnapshot> taken)
{
    image = std::move(taken);
    fileSize = image->fileSize();
    loaded = 0;
    // An empty window: nothing of an earlier transfer is answered from.
    readCount = 0;
    servedSize = 0;
    servedSha256.clear();
    served.reset(image->imageSize() / kGroupSize);
    offsetRefused = false;
    setState(State::stateStart);
    sendRequest();
}

void Updater::imageFailed(SnapshotLoader::Failure failure, const QString &why)
{
    endRun(failure == SnapshotLoader::Failure::changed ? Outcome::fileChanged
                                                       : Outcome::fileUnreadable,
           why);
}

void Updater::giveUp()
{
    if (running && hasStalled)
        endRun(lastStall.outcome, lastStall.detail);
}

bool Updater::watch(const QString &portName)
{
    if (running)
        endRun(Outcome::stopped);
    timer.stop();
    if (!openPort(portName))
        return false;
    watching = true;
    setState(State::stateFind);
    sendRequest();
    return true;
}

void Updater::stop()
{
    watching = false;
    timer.stop();
    line.close();
    if (running)
        endRun(Outcome::stopped);
    else
        setState(State::stateFind);
}

void Updater::setState(State next)
{
    if (state == next)
        return;
    state = next;
    emit stateChanged(state);
}

// A warning: the run goes on. A silence may be another program's doing: one
// that reads the line takes the device's replies.
void Updater::stall(Outcome outcome, qint32 at)
{
    hasStalled = true;
    const bool silence = outcome == Outcome::timeOut || outcome == Outcome::versionTimeOut;
    lastStall = Result{outcome, state, at, silence ? line.otherUsers() : QString()};
    emit stalled(lastStall);
}

// A file download() cannot take. A face that presses Download itself may
// press again in stateReady; with automatic download nobody would, and the
// run ends as every other does.
void Updater::refuseFile(Outcome outcome, const QString &detail)
{
    if (autoDownload)
        endRun(outcome, detail);
    else
        finishRun(outcome, detail);
}

// The run is over where it stands (the state stays, so stateReady can start
// another with download()).
void Updater::finishRun(Outcome outcome, const QString &detail)
{
    if (!running)
        return;
    running = false;
    emit finished(Result{outcome, state, offset, detail});
}

// The run is over: no more requests, the response timer is stopped, and only
// a new probe answer or a new start() begins another.
void Updater::endRun(Outcome outcome, const QString &detail, qint64 missing)
{
    if (!running)
        return;
    timer.stop();
    loader.cancel();
    running = false;
    hasStalled = false;
    const State was = state;
    setState(State::stateFind);
    emit finished(Result{outcome, was, offset, detail, missing});
}

// --- Serial line ------------------------------------------------------------------

bool Updater::openPort(const QString &portName)
{
    const bool fresh = !line.isOpen() || portName != line.name();
    if (!line.open(portName)) {
        endRun(Outcome::portError, line.errorString());
        return false;
    }
    // A fresh line starts with a fresh decoder.
    if (fresh)
        frameDecoderInit(&decoder, kDeviceMarker);
    return true;
}

// The line failed under a read or a write; it is closed already.
void Updater::lineLost(const QString &why)
{
    timer.stop();
    watching = false;
    // A device that restarts after its update drops the line: that run has
    // ended already and keeps its message.
    if (running)
        endRun(Outcome::lineLost, why);
    else
        setState(State::stateFind);
    emit portClosed();
}

// Every frame either goes to the line and starts the response time, or ends
// the run: nothing is left waiting for an answer that no timer watches.
void Updater::sendFrame(std::uint8_t *payload, int length)
{
    std::uint8_t wire[kWireMax];
    const int count = frameEncode(kHostMarker, payload, length, wire);
    if (!line.write(reinterpret_cast<const char *>(wire), count)) {
        lineLost(line.errorString());
        return;
    }
    // The response time starts with the write, not after whatever a face
    // does with the news. A probe goes out again every interval whatever
    // happened; an answer the device owes is not missed for a pause of ours.
    timer.restart(state == State::stateFind ? LazyTimer::Pause::counted
                                            : LazyTimer::Pause::forgiven);
    emit frameSent(payload[kTypeByte], offset, fileSize);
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

void Updater::sendRequest()
{
    std::uint8_t payload[kPayloadSize] = {kMessageTag};
    switch (state) {
    case State::stateFind:
        payload[kTypeByte] = typeByte(MessageType::findRequest);
        break;
    case State::stateVersion:
        payload[kTypeByte] = typeByte(MessageType::versionRequest);
        break;
    case State::stateStart:
        payload[kTypeByte] = typeByte(MessageType::startRequest);
        break;
    case State::stateData:
        sendDataStep();
        return;
    case State::stateEnd:
        payload[kTypeByte] = typeByte(MessageType::endRequest);
        break;
    case State::stateReady:
        return;
    }
    sendFrame(payload, kPayloadSize);
}

void Updater::handleFrame(const std::uint8_t *frame)
{
    // The decoder completes only frames that carry the device's marker.
    const std::uint8_t *payload = frame + 2;
    if (payload[kTagByte] != kMessageTag)
        return;
    const std::uint8_t type = payload[kTypeByte];
    acceptReply(type, payload);
    emit frameReceived(type);
}

// Acts on a reply the current state takes and stops the response timer for
// it. Any other reply changes nothing: the timer runs on from the last frame
// sent, so a stray reply cannot silence a time-out.
void Updater::acceptReply(std::uint8_t type, const std::uint8_t *payload)
{
    // While the image is being taken, the start request has not gone out:
    // nothing the device says can belong to the transfer yet.
    const bool transfer =
        (state == State::stateStart || state == State::stateData) && !loader.isLoading();
    switch (MessageType(type)) {
    case MessageType::findReply:
        if (state != State::stateFind)
            return;
        // Watching between runs: the probes go on, whoever answers them.
        if (watching) {
            emit answered();
            return;
        }
        takeReply();
        // A device that restarts answers unasked: a new run begins.
        running = true;
        setState(State::stateVersion);
        sendRequest();
        return;
    case MessageType::versionReply:
        if (state != State::stateVersion)
            return;
        takeReply();
        setState(State::stateReady);
        emit versionReceived(
            QByteArray(reinterpret_cast<const char *>(payload + kValueByte), kGroupSize));
        if (autoDownload)
            download();
        return;
    case MessageType::dataRequest: {
        if (!transfer)
            return;
        // Nothing is sent for an offset that names no byte, and the run waits
        // as if the request had not come.
        const auto asked = static_cast<qint32>(getLe32(payload + kValueByte));
        if (namesNoByte(asked)) {
            offsetRefused = true;
            stall(Outcome::badOffset, asked);
            return;
        }
        takeReply();
        offset = asked;
        setState(State::stateData);
        sendRequest();
        if (offsetRefused && state != State::stateFind) {
            offsetRefused = false;
            emit progressReset();
        }
        return;
    }
    case MessageType::endReply:
        if (state != State::stateEnd)
            return;
        endRun(Outcome::updated);
        return;
    case MessageType::cancelReply:
        // At the end request too: the device refused the image it received.
        if (!transfer && state != State::stateEnd)
            return;
        endRun(Outcome::cancelled);
        return;
    default:
        break;
    }
}

// A reply the state takes: the response time it answers is over, and so is
// any stall; giveUp() has nothing to end until the next silence.
void Updater::takeReply()
{
    timer.stop();
    hasStalled = false;
}

// Offsets are signed on the wire: a negative one names no byte, nor does one
// past the image. The offset at the end of the file or of the padded image
// asks for the end. A device sends no checksum with its requests, so a
// corrupted offset is one of these as often as not.
bool Updater::namesNoByte(qint32 asked) const
{
    return asked < 0 || asked > image->imageSize();
}

void Updater::timeout()
{
    switch (state) {
    case State::stateFind:
        if (!watching && findTimeoutMs > 0 && findClock.hasExpired(findTimeoutMs)) {
            endRun(Outcome::noDevice, line.otherUsers());
            return;
        }
        sendRequest();
        emit probing();
        break;
    case State::stateVersion:
    case State::stateStart:
    case State::stateData:
    case State::stateEnd:
        // An answer the line holds already came in time, however late this
        // process comes round to it: taking it moves the run on.
        if (const State was = state;
            line.readPending() && (timer.isPending() || !running || state != was))
            return;
        // Reported once: the timer waits for the next frame written, and a
        // late answer is still taken.
        stall(state == State::stateVersion ? Outcome::versionTimeOut : Outcome::timeOut, offset);
        break;
    case State::stateReady:
        break;
    }
}

// --- Firmware image streaming ------------------------------------------------------

// Only a file the dialog names is watched for changes: the run that takes
// it afresh at each download ends and says so, though what it serves is safe
// either way. A batch image stays what it was taken as.
bool Updater::watchedFileChanged() const
{
    return !batchImage && image->fileChanged();
}

bool Updater::readBlockFor(qint32 at)
{
    if (watchedFileChanged()) {
        endRun(Outcome::fileChanged);
        return false;
    }
    const qint32 index = at / kBlockSize;
    qint32 count = 0;
    QString why;
    switch (image->readBlock(index, reinterpret_cast<char *>(block), &count, &why)) {
    case ImageSnapshot::Read::ok:
        break;
    case ImageSnapshot::Read::changed:
        readCount = 0;
        loaded = 0;
        endRun(Outcome::fileChanged);
        return false;
    case ImageSnapshot::Read::failed:
        readCount = 0;
        loaded = 0;
        endRun(Outcome::fileUnreadable, why);
        return false;
    }
    readCount = count;
    loaded = index * kBlockSize + count;
    return true;
}

void Updater::sendDataStep()
{
    if (offset >= fileSize) {
        if (watchedFileChanged()) {
            endRun(Outcome::fileChanged);
            return;
        }
        // The device is told its image is whole only when it is: an end
        // request would have it keep an image with holes.
        if (!served.complete()) {
            endRun(Outcome::incomplete, QString(), served.missing() * kGroupSize);
            return;
        }
        // Of the image taken, not of the file as it is now.
        servedSize = image->imageSize();
        servedSha256 = image->sha256();
        setState(State::stateEnd);
        sendRequest();
        return;
    }
    // The window holds the file's bytes [loaded - readCount, loaded). A
    // request outside it reads the 1024-byte block that holds the offset.
    if ((offset < loaded - readCount || offset >= loaded) && !readBlockFor(offset))
        return;

    const qint32 windowStart = loaded - readCount;
    const qint32 group = offset & ~qint32(kGroupSize - 1);
    std::uint8_t payload[kPayloadSize] = {kMessageTag, typeByte(MessageType::dataPacket)};
    for (int i = 0; i < kGroupSize; ++i) {
        const qint32 at = group + i;
        payload[kValueByte + i] = at < loaded ? block[at - windowStart] : kErased;
    }
    payload[kOffsetLowByte] = static_cast<std::uint8_t>(offset & 0xFF);
    served.mark(group / kGroupSize);
    sendFrame(payload, kPayloadSize);
}
