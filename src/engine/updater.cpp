#include "updater.h"

#include "portpath.h"

#include <QFile>
#include <QFileInfo>
#include <QStringList>

#include <algorithm>

#ifdef Q_OS_UNIX
#include <cerrno>
#include <csignal>
#include <cstring>

#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
#include <unistd.h>
#endif

using namespace vorby;

#ifdef Q_OS_UNIX
namespace {

// An adapter that holds replies longer than this is worth a word: each 4-byte
// round of the update waits for it.
constexpr int kLatencyWarnMs = 2;

// Where Qt's serial lock files are: /var/lock is a link to /run/lock on
// current systems, a folder of its own on older ones.
const QStringList kLockFolders = {QStringLiteral("/var/lock"), QStringLiteral("/run/lock")};

// Qt names a port's lock file after the port: ttyUSB0 for /dev/ttyUSB0, the
// whole path for a node elsewhere, slashes as underscores.
QString lockFileName(const QString &portName)
{
    const QString dev = QStringLiteral("/dev/");
    QString path = portPath(portName);
    if (path.startsWith(dev))
        path.remove(0, dev.size());
    return QStringLiteral("LCK..") + path.replace(QLatin1Char('/'), QLatin1Char('_'));
}

// The lock file of portName when the process it names no longer runs (it
// was killed, or the machine lost power), else an empty string. The file
// starts with the process id as text; a process of another user is still
// alive (EPERM), only ESRCH says it is gone.
QString staleLockFile(const QString &portName)
{
    for (const QString &folder : kLockFolders) {
        QFile lock(folder + QLatin1Char('/') + lockFileName(portName));
        if (!lock.open(QIODevice::ReadOnly))
            continue;
        bool ok = false;
        const qint64 pid = lock.readLine().trimmed().toLongLong(&ok);
        if (ok && pid > 0 && ::kill(pid_t(pid), 0) != 0 && errno == ESRCH)
            return lock.fileName();
        return QString();
    }
    return QString();
}

// A port another run (in this process or another) or program has open.
constexpr char kBusy[] = "busy (held by another update)";

// No descriptor can be had: an open failed for want of one, whatever the
// serial library calls it.
bool outOfDescriptors()
{
    const int fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    if (fd >= 0) {
        ::close(fd);
        return false;
    }
    return errno == EMFILE || errno == ENFILE;
}

} // namespace
#endif

Updater::Updater(QObject *parent) : QObject(parent)
{
    frameDecoderInit(&decoder, kDeviceMarker);
    connect(&timer, &LazyTimer::timeout, this, &Updater::timeout);
    connect(&port, &QSerialPort::readyRead, this, &Updater::receive);
    connect(&port, &QSerialPort::errorOccurred, this, &Updater::portError);
    connect(&loader, &SnapshotLoader::ready, this, &Updater::beginTransfer);
    connect(&loader, &SnapshotLoader::failed, this, &Updater::imageFailed);
}

Updater::~Updater()
{
    closePort();
}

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
        finishRun(Outcome::fileVacant);
        return;
    case FirmwareFile::Problem::notRegular:
        finishRun(Outcome::fileNotRegular);
        return;
    case FirmwareFile::Problem::cannotOpen:
        finishRun(Outcome::fileUnopenable, loader.errorString());
        return;
    case FirmwareFile::Problem::tooLarge:
        finishRun(Outcome::fileTooLarge);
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
    closePort();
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

// A warning: the run goes on.
void Updater::stall(Outcome outcome, qint32 at)
{
    hasStalled = true;
    lastStall = Result{outcome, state, at, QString()};
    emit stalled(lastStall);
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
void Updater::endRun(Outcome outcome, const QString &detail)
{
    if (!running)
        return;
    timer.stop();
    loader.cancel();
    running = false;
    const State was = state;
    setState(State::stateFind);
    emit finished(Result{outcome, was, offset, detail});
}

// --- Serial line ------------------------------------------------------------------

bool Updater::openPort(const QString &portName)
{
    if (port.isOpen() && portName == openedPortName)
        return true;
    closePort();
    if (portName.isEmpty()) {
        endRun(Outcome::portError, QStringLiteral("no serial port chosen"));
        return false;
    }
    openedPortName = portName;
    port.setPortName(portName);
    if (!port.open(QIODevice::ReadWrite)) {
        endRun(Outcome::portError, openError());
        return false;
    }
#ifdef Q_OS_UNIX
    // The serial library's exclusive open does not hold for root, and two
    // spellings of one port are two names to it: the lock on the open tty
    // itself holds across processes whatever the name and the user.
    if (::flock(port.handle(), LOCK_EX | LOCK_NB) != 0) {
        const QString why = errno == EWOULDBLOCK ? QString::fromLatin1(kBusy)
                                                 : QString::fromLocal8Bit(std::strerror(errno));
        port.close();
        endRun(Outcome::portError, why);
        return false;
    }
#endif
    port.setBaudRate(kBaudRate);
    port.setFlowControl(QSerialPort::NoFlowControl);
    port.setParity(QSerialPort::NoParity);
    port.setDataBits(QSerialPort::Data8);
    port.setStopBits(QSerialPort::OneStop);
    setLowLatency();
    checkAdapterLatency();
    // A fresh line starts with a fresh decoder.
    frameDecoderInit(&decoder, kDeviceMarker);
    return true;
}

// Qt's reason, with the fix where the reason alone does not help.
QString Updater::openError() const
{
    QString why = port.errorString();
#ifdef Q_OS_UNIX
    // Out of descriptors, the serial library reports whatever failed first
    // (often its lock file, as a permission error): the real reason counts.
    if (outOfDescriptors())
        return QStringLiteral("too many open files (raise the limit: ulimit -n)");
    if (port.error() == QSerialPort::PermissionError) {
        // A lock file left by a process that is gone, which this user may
        // not remove: nobody uses the port, and no group would help.
        const QString stale = staleLockFile(openedPortName);
        // Root and members of the port's group may open it: when we could,
        // someone else has it (Qt's lock file or an exclusive open).
        if (!stale.isEmpty())
            why = QStringLiteral("locked by %1, left behind by a program that no longer runs; "
                                 "remove that file")
                      .arg(stale);
        else if (::access(QFile::encodeName(portPath(openedPortName)).constData(), R_OK | W_OK) ==
                 0)
            why = QString::fromLatin1(kBusy);
        else
            why += QStringLiteral(" (add yourself to the dialout group and log in again)");
    }
#endif
    return why;
}

// USB-serial adapters hold what they receive until their latency timer runs
// out (16 ms by default on FTDI chips), and every 4-byte round waits for it.
// Low-latency mode asks the driver for the shortest wait. Best effort: a
// pseudo-terminal or a driver without it is used as it is.
void Updater::setLowLatency()
{
    const std::optional<int> before = serialFlags->get(port.handle());
    if (!before || (*before & SerialFlags::kLowLatency))
        return;
    if (serialFlags->set(port.handle(), *before | SerialFlags::kLowLatency))
        savedSerialFlags = before;
}

void Updater::setSerialFlags(SerialFlags *flags)
{
    serialFlags = flags ? flags : &systemSerialFlags;
}

void Updater::checkAdapterLatency()
{
#ifdef Q_OS_LINUX
    // /dev/serial/by-id/... links lead to the tty whose adapter it is.
    const QString tty =
        QFileInfo(QFileInfo(portPath(openedPortName)).canonicalFilePath()).fileName();
    QFile timer(QStringLiteral("/sys/class/tty/%1/device/latency_timer").arg(tty));
    if (tty.isEmpty() || !timer.open(QIODevice::ReadOnly))
        return;
    bool ok = false;
    const int ms = timer.readAll().trimmed().toInt(&ok);
    if (!ok || ms <= kLatencyWarnMs)
        return;
    const int slower = std::max(2, int(ms / kRoundWireMs));
    emit adapterNotice(
        QStringLiteral("%1: the adapter holds replies %2 ms; updates run about %3 times slower "
                       "(echo 1 | sudo tee /sys/class/tty/%1/device/latency_timer)")
            .arg(tty)
            .arg(ms)
            .arg(slower));
#endif
}

void Updater::closePort()
{
    if (!port.isOpen())
        return;
    // The line is left as it was found: other programs may not want low latency.
    if (savedSerialFlags)
        serialFlags->set(port.handle(), *savedSerialFlags);
    savedSerialFlags.reset();
    port.close();
}

void Updater::portError(QSerialPort::SerialPortError error)
{
    const bool lineFault = error == QSerialPort::ResourceError || error == QSerialPort::ReadError ||
                           error == QSerialPort::WriteError;
    if (!lineFault || !port.isOpen())
        return;

    // Qt reports a write that would block as a resource error, and its error
    // text is often a leftover of an earlier call. Ask the line itself.
    QString why;
#ifdef Q_OS_UNIX
    pollfd line = {port.handle(), POLLIN | POLLOUT, 0};
    const bool polled = ::poll(&line, 1, 0) >= 0;
    if (polled && (line.revents & POLLHUP))
        why = QStringLiteral("the line was hung up");
    else if (!QFileInfo::exists(portPath(openedPortName)))
        why = QStringLiteral("the device is gone");
    else if (!polled || (line.revents & (POLLERR | POLLNVAL)))
        why = port.errorString();
    if (why.isEmpty()) {
        // The line is there and will take bytes again: a full output buffer
        // is back-pressure, not a loss. The bytes stay queued in the port and
        // the response timer judges a device that never reads them.
        port.clearError();
        return;
    }
#else
    why = port.errorString();
#endif
    // Qt keeps raising the error until the port is closed, so close it now.
    timer.stop();
    closePort();
    watching = false;
    // A device that restarts after its update drops the line: that run has
    // ended already and keeps its message.
    if (running)
        endRun(Outcome::lineLost, why);
    else
        setState(State::stateFind);
    emit portClosed();
}

void Updater::sendFrame(std::uint8_t *payload, int length)
{
    if (length < 1 || !port.isOpen())
        return;
    std::uint8_t wire[kWireMax];
    const int count = frameEncode(kHostMarker, payload, length, wire);
    const auto *bytes = reinterpret_cast<const char *>(wire);
    const qint64 taken = writeAtOnce(bytes, count);
    if (taken < count) {
        // The rest waits in the port, which writes it when the line takes
        // bytes again (back-pressure) or reports why it cannot.
        const qint64 rest = count - taken;
        if (port.write(bytes + taken, rest) != rest) {
            portError(QSerialPort::WriteError);
            return;
        }
        // Hand the bytes to the line now rather than on the next event-loop
        // turn: the device is waiting for them.
        port.flush();
        if (!port.isOpen())
            return;
    }
    emit frameSent(payload[kTypeByte], offset, fileSize);
    timer.restart();
}

// Qt's serial port queues every write and hands it to the line on a later
// turn of the event loop, or in flush(), which polls first; either way it
// watches the port for room until the queue is empty. With nothing queued
// before them, the frame's bytes go to the line at once, one system call a
// frame. Returns how many the line took; the caller queues the rest, and an
// error is left for the port to meet and report as before.
qint64 Updater::writeAtOnce(const char *bytes, qint64 count)
{
#ifdef Q_OS_UNIX
    if (port.bytesToWrite() > 0)
        return 0;
    qint64 written = 0;
    while (written < count) {
        const ssize_t n = ::write(port.handle(), bytes + written, std::size_t(count - written));
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            break;
        written += n;
    }
    return written;
#else
    Q_UNUSED(bytes)
    Q_UNUSED(count)
    return 0;
#endif
}

void Updater::receive()
{
    char buffer[kReadChunk];
    const qint64 count = port.read(buffer, sizeof buffer);
    for (qint64 i = 0; i < count; ++i) {
        if (!frameDecoderPut(&decoder, static_cast<std::uint8_t>(buffer[i])))
            continue;
        handleFrame(decoder.rxFrame);
        if (!port.isOpen())
            return;
    }
    // readyRead comes only for new bytes: what a full read left behind would
    // wait for the device's next frame, which it will not send.
    if (port.isOpen() && port.bytesAvailable() > 0)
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
        timer.stop();
        // A device that restarts answers unasked: a new run begins.
        if (!running) {
            running = true;
            hasStalled = false;
        }
        setState(State::stateVersion);
        sendRequest();
        return;
    case MessageType::versionReply:
        if (state != State::stateVersion)
            return;
        timer.stop();
        setState(State::stateReady);
        emit versionReceived(
            QByteArray(reinterpret_cast<const char *>(payload + kValueByte), kGroupSize));
        if (autoDownload)
            download();
        return;
    case MessageType::dataRequest: {
        if (!transfer)
            return;
        // Offsets are signed on the wire: a negative one names no file byte.
        // Nothing is sent, and the run waits as if the request had not come.
        const auto asked = static_cast<qint32>(getLe32(payload + kValueByte));
        if (asked < 0) {
            offsetRefused = true;
            stall(Outcome::badOffset, asked);
            return;
        }
        timer.stop();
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

void Updater::timeout()
{
    switch (state) {
    case State::stateFind:
        if (!watching && findTimeoutMs > 0 && findClock.hasExpired(findTimeoutMs)) {
            endRun(Outcome::noDevice);
            return;
        }
        sendRequest();
        emit probing();
        break;
    case State::stateVersion:
    case State::stateStart:
    case State::stateData:
    case State::stateEnd:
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
    sendFrame(payload, kPayloadSize);
}
