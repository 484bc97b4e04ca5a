/*
 * Plays the device end of a firmware update, over a descriptor such as a pty master or over a
 * relay callback. Incoming bytes pass through feedAll() and feed() into the frame decoder;
 * frameDone() checks a finished frame, stores its data, reports it and hands it to answer().
 * Automatic replies go through track() and writeWire(), where the line faults are applied, and end
 * in writeOut(). The field asked ties the two directions together: it holds the offset last
 * requested, and data packets are checked against it and stored by it. Everything runs from the
 * event loop, and handlers may close the line or stop reading midway, so the loops recheck both.
 */
#include "devicesim.h"
#include "systemerror.h"

#include <QSocketNotifier>
#include <QTimer>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <limits>
#include <utility>

#include <fcntl.h>
#include <unistd.h>

using namespace vorby;

namespace {

constexpr int kReadBuffer = 4096;

// Types that only a device sends, such as findReply, are refused here as well, so an echoed reply
// counts as a bad frame.
bool validHostType(quint8 type)
{
    switch (MessageType(type)) {
    case MessageType::findRequest:
    case MessageType::versionRequest:
    case MessageType::startRequest:
    case MessageType::dataPacket:
    case MessageType::endRequest:
        return true;
    default:
        return false;
    }
}

} // namespace

DeviceSim::DeviceSim(QObject *parent) : QObject(parent), rng(fault.seed)
{
    frameDecoderInit(&decoder, kHostMarker);
    wireBytes.reserve(kWireMax);
    // A member rather than a one-off timer, so that closeLine() can call off a planned hang-up
    // before it hits a line opened later.
    hangUpTimer = new QTimer(this);
    hangUpTimer->setSingleShot(true);
    connect(hangUpTimer, &QTimer::timeout, this, &DeviceSim::hangUp);
}

DeviceSim::~DeviceSim()
{
    closeLine();
}

// The steady clock does not jump when the wall clock is set, so differences between two stamps
// stay meaningful.
qint64 DeviceSim::nowNs()
{
    return std::chrono::duration_cast<std::chrono::nanoseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

// Reseeds the generator and restarts the "every N" counts, so the same faults set again give the
// same sequence of choices.
void DeviceSim::setFaults(const DeviceFaults &f)
{
    fault = f;
    rng.seed(fault.seed);
    dropCount = corruptCount = noiseCount = strayCount = splitCount = delayCount = jumpCount =
        probeCount = 0;
}

bool DeviceSim::openPty()
{
    closeLine();
    if (!pty.open()) {
        lastError = pty.errorString();
        return false;
    }
    return attach(pty.takeMaster());
}

// Takes ownership of fd: it is closed here if it cannot be set up, and otherwise by
// dropDescriptor() or a later attach. On failure the line served before stays in place.
bool DeviceSim::attach(int fd)
{
    if (fd < 0) {
        lastError = QStringLiteral("no file descriptor");
        return false;
    }
    // Non-blocking, so that the read loop ends with EAGAIN and a full line makes writeOut() queue
    // the rest instead of stalling the event loop.
    const int flags = ::fcntl(fd, F_GETFL);
    if (flags < 0 || ::fcntl(fd, F_SETFL, flags | O_NONBLOCK) < 0) {
        lastError = systemError("fcntl");
        ::close(fd);
        return false;
    }
    ::fcntl(fd, F_SETFD, FD_CLOEXEC);
    // A second attach replaces the line served so far (a pty's slave stays).
    delete readNotifier;
    delete writeNotifier;
    // The same descriptor may be attached again; closing it then would kill the line about to be
    // served.
    if (masterFd >= 0 && masterFd != fd)
        ::close(masterFd);
    masterFd = fd;
    // writeOut() prefers the relay, so one left over would swallow what belongs on the descriptor.
    relay = nullptr;
    startLine();
    readNotifier = new QSocketNotifier(fd, QSocketNotifier::Read, this);
    // Follows a setReading(false) made before the line was opened.
    readNotifier->setEnabled(reading);
    connect(readNotifier, &QSocketNotifier::activated, this, &DeviceSim::onReadable);
    writeNotifier = new QSocketNotifier(fd, QSocketNotifier::Write, this);
    // An idle line is nearly always writable and would fire without end; writeOut() turns this on
    // only while bytes are waiting.
    writeNotifier->setEnabled(false);
    connect(writeNotifier, &QSocketNotifier::activated, this, &DeviceSim::onWritable);
    return true;
}

// From here on input comes through receive() and output goes to send; there is no descriptor and
// there are no notifiers.
void DeviceSim::attachRelay(std::function<void(const QByteArray &)> send)
{
    dropDescriptor();
    relay = std::move(send);
    startLine();
}

// The descriptor served so far, and its notifiers, go.
void DeviceSim::dropDescriptor()
{
    delete readNotifier;
    readNotifier = nullptr;
    delete writeNotifier;
    writeNotifier = nullptr;
    if (masterFd >= 0)
        ::close(masterFd);
    masterFd = -1;
}

// Clears half-read frames and queued bytes of the previous line. The transfer state, such as asked
// and streaming, is left as it is.
void DeviceSim::startLine()
{
    frameDecoderInit(&decoder, kHostMarker);
    wireBytes.truncate(0);
    pending.clear();
    unfed.clear();
    lineFailed = false;
}

void DeviceSim::closeLine()
{
    dropDescriptor();
    relay = nullptr;
    pty.close();
    pending.clear();
    unfed.clear();
    // Also disarms a pending loss timer, which asks again only while streaming.
    streaming = false;
    hangUpTimer->stop();
}

void DeviceSim::hangUp()
{
    if (!isOpen())
        return;
    // Closed before the signal, so a handler already finds the line gone and may open a new one.
    closeLine();
    emit hungUp();
}

void DeviceSim::setReading(bool on)
{
    // Kept even when no line is open, for attach() to apply. On a failed line the notifier must
    // stay off, hence the early return below.
    reading = on;
    if (!isOpen() || lineFailed)
        return;
    if (readNotifier)
        readNotifier->setEnabled(on);
    // Bytes held back when reading stopped half-way through a read are not
    // announced by the notifier: pick them up from the event loop.
    if (on && !unfed.isEmpty())
        QMetaObject::invokeMethod(this, &DeviceSim::onReadable, Qt::QueuedConnection);
}

int DeviceSim::hostUnread() const
{
    return pty.slaveUnread();
}

// Marks the line dead but leaves the descriptor open until closeLine() or the next attach. The
// signal comes last, when the state is settled.
void DeviceSim::fail(const QString &what)
{
    lastError = what;
    lineFailed = true;
    // A dead descriptor stays readable: stop listening before the event loop spins on it.
    if (readNotifier)
        readNotifier->setEnabled(false);
    if (writeNotifier)
        writeNotifier->setEnabled(false);
    emit lineLost();
}

// --- Line ----------------------------------------------------------------------

void DeviceSim::onReadable()
{
    // A call queued by setReading(true) can arrive after reading was turned off again.
    if (!reading)
        return;
    if (!unfed.isEmpty()) {
        // Emptied before feeding, because feedAll() puts bytes back into unfed if a handler stops
        // reading again. These bytes are older than anything still in the descriptor, so they go
        // first.
        const QByteArray bytes = std::exchange(unfed, QByteArray());
        feedAll(reinterpret_cast<const std::uint8_t *>(bytes.constData()), bytes.size());
    }
    std::uint8_t buffer[kReadBuffer];
    // Both conditions can change inside feedAll(), when a frame's handler closes the line or stops
    // reading.
    while (masterFd >= 0 && reading) {
        const ssize_t n = ::read(masterFd, buffer, sizeof buffer);
        if (n > 0) {
            // Stamped into frames as readIndex, so frames that finished in the same read can be
            // told apart from later ones.
            ++reads;
            feedAll(buffer, n);
            // A short read took all there was: the notifier tells when more
            // comes, without one more read to hear that nothing has.
            if (n < ssize_t(sizeof buffer))
                return;
            continue;
        }
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK))
            return;
        fail(n == 0 ? QStringLiteral("read: end of line") : systemError("read"));
        return;
    }
}

void DeviceSim::receive(const QByteArray &bytes)
{
    if (!relay)
        return;
    // Behind whatever waits from while reading was off.
    unfed.append(bytes);
    if (!reading)
        return;
    ++reads;
    const QByteArray all = std::exchange(unfed, QByteArray());
    feedAll(reinterpret_cast<const std::uint8_t *>(all.constData()), all.size());
}

// Feeds bytes to the decoder until reading is turned off (by a handler of a
// frame among them); the rest waits in unfed for reading to come back on.
void DeviceSim::feedAll(const std::uint8_t *bytes, qsizetype count)
{
    // One stamp for the whole chunk: frames completed by the same read share their completedNs.
    const qint64 now = nowNs();
    for (qsizetype i = 0; i < count && isOpen(); ++i) {
        if (!reading) {
            // The byte at i has not been fed yet, so it heads the rest. If reading stops while
            // byte 3 of 10 is handled, bytes 4 to 9 are kept.
            unfed.append(reinterpret_cast<const char *>(bytes + i), count - i);
            return;
        }
        feed(bytes[i], now);
    }
}

void DeviceSim::writeOut(const QByteArray &bytes)
{
    if (relay) {
        relay(bytes);
        lastWritten = nowNs();
        return;
    }
    if (masterFd < 0)
        return;
    // Earlier bytes still wait for the line; writing now would let these overtake them.
    if (!pending.isEmpty()) {
        pending.append(bytes);
        return;
    }
    const char *data = bytes.constData();
    qsizetype left = bytes.size();
    while (left > 0) {
        const ssize_t n = ::write(masterFd, data, size_t(left));
        if (n > 0) {
            data += n;
            left -= n;
        } else if (n < 0 && errno == EINTR) {
            continue;
        } else if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            break;
        } else {
            fail(systemError("write"));
            return;
        }
    }
    // lastWritten is stamped only when the whole buffer is out; a queued rest gets its stamp once
    // onWritable() has drained it.
    if (left == 0) {
        lastWritten = nowNs();
        return;
    }
    // The host is not reading; keep the rest until the line takes it.
    pending = QByteArray(data, left);
    writeNotifier->setEnabled(true);
}

void DeviceSim::onWritable()
{
    QByteArray rest;
    // pending has to be empty before writeOut() runs, or it would merely append the bytes again
    // and send nothing. What the line still refuses goes back into pending and turns the notifier
    // on again.
    rest.swap(pending);
    writeNotifier->setEnabled(false);
    writeOut(rest);
}

// --- Host frames -------------------------------------------------------------------

void DeviceSim::feed(std::uint8_t byte, qint64 now)
{
    // wireBytes mirrors the raw bytes of the current frame, escapes included, while the decoder
    // keeps the unescaped form. It must be emptied after frameDone(), which copies it into the
    // frame.
    switch (frameDecoderStep(&decoder, byte)) {
    case RxStep::completed:
        wireBytes.append(char(byte));
        frameDone(now);
        wireBytes.truncate(0);
        return;
    case RxStep::cutOff:
        ++badHostFrames; // cut off by a new start byte
        wireBytes.truncate(0);
        wireBytes.append(char(kFrameStart));
        return;
    case RxStep::started:
        wireBytes.truncate(0);
        wireBytes.append(char(kFrameStart));
        return;
    case RxStep::rejected:
        ++badHostFrames; // 0x7E not followed by the host's marker
        wireBytes.truncate(0);
        return;
    case RxStep::marked:
    case RxStep::escaped:
    case RxStep::stored:
        wireBytes.append(char(byte));
        return;
    case RxStep::skipped:
        wireBytes.truncate(0);
        return;
    }
}

void DeviceSim::frameDone(qint64 now)
{
    HostFrame frame;
    frame.wire = wireBytes;
    // A copy, so the corruption fault below changes this frame and leaves the decoder's buffer
    // alone.
    frame.payload = QByteArray(reinterpret_cast<const char *>(decoder.rxFrame) + 2, kPayloadSize);
    frame.completedNs = now;
    // When the last output before this frame was fully written; with completedNs it gives the
    // host's response time.
    frame.replyWrittenNs = lastWritten;
    frame.readIndex = reads;
    ++framesSeen;

    auto *p = reinterpret_cast<std::uint8_t *>(frame.payload.data());
    // The type is tested first, so corruptCount advances on data packets alone.
    if (p[kTypeByte] == typeByte(MessageType::dataPacket) &&
        nth(fault.corruptEvery, corruptCount)) {
        p[kValueByte + rng.bounded(kPayloadSize - kValueByte)] ^=
            std::uint8_t(1u << rng.bounded(8));
        // A flip the CRC byte cannot see would plant a wrong byte in the image;
        // a line fault the device can detect is what this drill is about.
        if (std::uint8_t(crc16(p, kCrcByte)) == p[kCrcByte])
            p[kCrcByte] ^= 0x01;
        frame.corrupted = true;
    }
    // Only the low byte of the CRC travels: for a CRC of 0x1234 the frame must carry 0x34.
    frame.crcOk = std::uint8_t(crc16(p, kCrcByte)) == p[kCrcByte];
    bool good = frame.crcOk && p[kTagByte] == kMessageTag && validHostType(p[kTypeByte]);

    bool dropped = false;
    if (p[kTypeByte] == typeByte(MessageType::dataPacket)) {
        ++packets;
        frame.askedOffset = asked;
        // The packet carries just the low byte of its offset: if 0x1240 was asked, it must say
        // 0x40. Before a first request asked is -1 and data is refused.
        good = good && asked >= 0 && p[kOffsetLowByte] == std::uint8_t(asked & 0xFF);
        // nth() comes last, so the count advances only on packets that would otherwise be
        // answered. A dropped packet is not stored and not counted as bad.
        dropped = good && autoReply && streaming && nth(fault.dropEvery, dropCount);
        if (good && !dropped)
            storePacket(frame);
    }
    if (!good)
        ++badHostFrames;
    frame.dropped = dropped;

    if (recording)
        hostFrames.append(frame);
    // Emitted before the answer, so listeners see the state the host was in when it sent the
    // frame. A handler may close the line, hence the isOpen() check after it.
    emit hostFrameReceived(frame);
    if (autoReply && isOpen())
        answer(frame, good);
}

void DeviceSim::storePacket(const HostFrame &frame)
{
    // Rounds down to the start of the group, which needs kGroupSize to be a power of two. With
    // groups of 64, an offset of 100 would be stored at 64.
    const qint64 at = asked & ~qint64(kGroupSize - 1);
    if (received.size() < at + kGroupSize) {
        const qsizetype old = received.size();
        received.resize(at + kGroupSize);
        // Gaps left by an out-of-order request read as erased until their own packet arrives.
        std::fill(received.begin() + old, received.end(), char(kErased));
    }
    std::copy_n(frame.payload.constBegin() + kValueByte, kGroupSize, received.begin() + at);
}

bool DeviceSim::nth(int every, int &counter)
{
    // For every = 3 this is true at counts 3, 6 and 9. With 0 the counter does not move at all.
    return every > 0 && ++counter % every == 0;
}

// --- The normal device ---------------------------------------------------------------

void DeviceSim::answer(const HostFrame &frame, bool good)
{
    // framesSeen already includes this frame: silenceAfter = 2 answers the first two frames and
    // none from the third on; 0 answers none.
    if (fault.silenceAfter >= 0 && framesSeen > fault.silenceAfter)
        return;
    switch (MessageType(frame.type())) {
    case MessageType::findRequest:
        // Bad probes do not count. With deafProbes = 2 the third good probe gets the first reply.
        if (good && ++probeCount > fault.deafProbes)
            reply(MessageType::findReply);
        break;
    case MessageType::versionRequest:
        if (good)
            reply(MessageType::versionReply, version);
        break;
    case MessageType::startRequest:
        if (good) {
            received.clear();
            // Reset before askNext(0), or a restart while offset 0 was still asked would count as
            // a repeated request in track().
            asked = -1;
            resumeAt = -1;
            skipped = false;
            streaming = true;
            ended = false;
            askNext(0);
        }
        break;
    case MessageType::dataPacket:
        answerPacket(frame, good);
        break;
    case MessageType::endRequest:
        if (good && fault.cancelAtEnd) {
            streaming = false;
            reply(MessageType::cancelReply);
        } else if (good) {
            streaming = false;
            const int sentInMs = reply(MessageType::endReply);
            if (fault.findReplyAfterEnd)
                QTimer::singleShot(fault.findReplyAfterEndMs, this,
                                   [this] { reply(MessageType::findReply); });
            // Counted from the reply's last write: a reply held back 300 ms with hangUpAfterEndMs
            // = 50 gives 350 ms. The sum is made in 64 bits and capped, as the timer takes an int.
            if (fault.hangUpAfterEndMs >= 0)
                hangUpTimer->start(int(std::min<qint64>(qint64(sentInMs) + fault.hangUpAfterEndMs,
                                                        std::numeric_limits<int>::max())));
        }
        break;
    default:
        break;
    }
}

void DeviceSim::answerPacket(const HostFrame &frame, bool good)
{
    if (!streaming)
        return;
    // Asking for the same offset again makes the host repeat the packet; track() counts it in
    // reAsked.
    if (!good) {
        request(asked);
        return;
    }
    if (frame.dropped) {
        // Lost on the line: the device only notices that nothing came.
        const qint64 lost = asked;
        // By the time this fires the transfer may have ended or moved on; it asks again only if
        // the same offset is still open.
        QTimer::singleShot(fault.lossPauseMs, this, [this, lost] {
            if (streaming && asked == lost)
                request(lost);
        });
        return;
    }
    // Once per transfer, as a startRequest clears skipped. It calls request() directly, so the
    // cancel and jump faults do not apply to this step.
    if (fault.skipTo >= 0 && !skipped) {
        skipped = true;
        request(fault.skipTo);
        return;
    }
    // After a jump the order resumes where it was left; otherwise the next group follows. With
    // groups of 64, 128 leads to 192.
    const qint64 next = resumeAt >= 0 ? resumeAt : (asked & ~qint64(kGroupSize - 1)) + kGroupSize;
    // Cleared before askNext(), which may set it anew for another jump.
    resumeAt = -1;
    askNext(next);
}

void DeviceSim::askNext(qint64 next)
{
    // Tested against the in-order offset, so a random jump past cancelAt does not set off the
    // cancel.
    if (fault.cancelAt >= 0 && next >= fault.cancelAt) {
        streaming = false;
        reply(MessageType::cancelReply);
        return;
    }
    if (nth(fault.jumpEvery, jumpCount)) {
        const qint64 span = std::max(fault.jumpSpan, kGroupSize);
        // Draws evenly from next - span to next + span: for next = 8192 and a span of 4096, from
        // 4096 to 12288. The result is then kept below jumpLimit, raised to at least 0 and rounded
        // down to a group start.
        qint64 jump = next + qint64(rng.bounded(quint32(2 * span + 1))) - span;
        if (fault.jumpLimit > 0)
            jump = std::min(jump, fault.jumpLimit - 1);
        jump = std::max<qint64>(jump, 0) & ~qint64(kGroupSize - 1);
        // A draw that lands on next is no jump and falls through to the plain request.
        if (jump != next) {
            resumeAt = next;
            request(jump);
            return;
        }
    }
    request(next);
}

int DeviceSim::request(qint64 at)
{
    // Tracked before writing: a relay may bring the host's answer back before writeWire() returns,
    // and it is checked against asked.
    track(MessageType::dataRequest, quint32(at));
    return writeWire(replyWire(replyPayload(MessageType::dataRequest, quint32(at))));
}

int DeviceSim::reply(MessageType type, quint32 value)
{
    track(type, value);
    return writeWire(replyWire(replyPayload(type, value)));
}

void DeviceSim::track(MessageType type, quint32 value)
{
    if (type == MessageType::dataRequest) {
        // Read back as signed, so a scripted request for -1 sets asked to -1 and later data is
        // refused.
        const qint64 at = qint32(value);
        if (at == asked)
            ++reAsked;
        asked = at;
    } else if (type == MessageType::endReply) {
        ended = true;
        // Runs before any byte of the reply is written, also when a fault delays it.
        emit endReplySent();
    }
}

// Returns the ms until the reply's last byte is written: the delay and
// split faults hold parts of it back.
int DeviceSim::writeWire(const QByteArray &wire)
{
    QByteArray out;
    if (nth(fault.noiseEvery, noiseCount)) {
        for (int i = 0; i < fault.noiseBytes; ++i) {
            // A 0x7E would open a false frame that swallows the real one's start.
            const char b = char(rng.bounded(256));
            out.append(b == char(kFrameStart) ? char(0x00) : b);
        }
    }
    // Right before the frame, where the decoder must take the frame's own
    // 0x7E as the start it waits for.
    if (nth(fault.strayFlagEvery, strayCount))
        out.append(char(kFrameStart));
    out.append(wire);
    const int delay = nth(fault.delayEvery, delayCount) ? fault.delayMs : 0;
    if (fault.splitPieces > 1 && nth(fault.splitEvery, splitCount)) {
        // Rounded up, so 38 bytes in 3 pieces go out as 13, 13 and 12. Very short output can give
        // fewer pieces than asked for.
        const qsizetype piece =
            std::max<qsizetype>(1, (out.size() + fault.splitPieces - 1) / fault.splitPieces);
        int i = 0;
        for (qsizetype pos = 0; pos < out.size(); pos += piece, ++i)
            writeLater(delay + i * fault.splitGapMs, out.mid(pos, piece));
        // i now holds the number of pieces written: three pieces 2 ms apart without a delay return
        // 4.
        return delay + (i - 1) * fault.splitGapMs;
    }
    writeLater(delay, out);
    return delay;
}

void DeviceSim::writeLater(int ms, const QByteArray &bytes)
{
    // Without a wait the bytes go out inside this call, not from the event loop.
    if (ms <= 0)
        writeOut(bytes);
    else
        QTimer::singleShot(ms, this, [this, bytes] { writeOut(bytes); });
}

// --- Scripted replies ------------------------------------------------------------------

QByteArray DeviceSim::replyPayload(MessageType type, quint32 value)
{
    QByteArray payload(kPayloadSize, '\0');
    auto *p = reinterpret_cast<std::uint8_t *>(payload.data());
    p[kTagByte] = kMessageTag;
    p[kTypeByte] = typeByte(type);
    putLe32(p + kValueByte, value);
    frameSeal(p, kPayloadSize);
    return payload;
}

// Frames the payload as given, without sealing it again, so a script can send one with a wrong
// CRC. Anything beyond kPayloadSize is cut off; a shorter payload goes out short.
QByteArray DeviceSim::replyWire(const QByteArray &payload)
{
    std::uint8_t out[kWireMax];
    const int head = frameHeader(kDeviceMarker, out);
    const int n = frameStuff(reinterpret_cast<const std::uint8_t *>(payload.constData()),
                             int(std::min<qsizetype>(payload.size(), kPayloadSize)), out + head);
    return QByteArray(reinterpret_cast<const char *>(out), head + n);
}

// Writes directly, past writeWire(), so scripted replies neither suffer the line faults nor
// advance their counts.
void DeviceSim::sendReply(MessageType type, quint32 value)
{
    track(type, value);
    writeOut(replyWire(replyPayload(type, value)));
}

void DeviceSim::sendPayload(const QByteArray &payload)
{
    // A full-size, tagged payload is tracked like a real reply, so a scripted data request moves
    // asked. The size test comes first because the fields are read straight from the buffer.
    if (payload.size() >= kPayloadSize && quint8(payload.at(kTagByte)) == kMessageTag) {
        const auto *p = reinterpret_cast<const std::uint8_t *>(payload.constData());
        track(MessageType(p[kTypeByte]), getLe32(p + kValueByte));
    }
    writeOut(replyWire(payload));
}

// Nothing is tracked here: a data request sent as raw bytes leaves asked unchanged.
void DeviceSim::sendRaw(const QByteArray &wire)
{
    writeOut(wire);
}

// Sets asked through track(), so the packet that answers is checked and stored even without a
// startRequest.
void DeviceSim::ask(qint64 offset)
{
    sendReply(MessageType::dataRequest, quint32(offset));
}
