// The device's half of the update protocol, for tests, the simulator program
// and the benchmark. It owns one end of a line: the master side of a
// pseudo-terminal it creates (the host opens slavePath()) or any file
// descriptor it is given, and is driven by the event loop of its thread.
//
// Every host frame is decoded, checked (start bytes 7E FF, the CRC byte of
// bytes 0..6, for data packets the offset byte against the offset asked) and
// recorded. With autoReply on it answers as a device in the field would;
// with it off the test sends every reply itself. Faults from DeviceFaults
// are applied to the automatic answers.
#ifndef DEVICESIM_H
#define DEVICESIM_H

#include "devicefaults.h"
#include "hostframe.h"
#include "ptyline.h"

#include "framing.h"
#include "messages.h"

#include <QByteArray>
#include <QList>
#include <QObject>
#include <QRandomGenerator>
#include <QString>

#include <cstdint>
#include <functional>

class QSocketNotifier;
class QTimer;

class DeviceSim : public QObject
{
    Q_OBJECT

public:
    explicit DeviceSim(QObject *parent = nullptr);
    ~DeviceSim() override;

    // Creates a raw-mode pseudo-terminal and serves its master side.
    bool openPty();
    // Serves fd instead (a serial port opened by the caller); takes ownership.
    bool attach(int fd);
    // Serves a line of this program's own instead of a descriptor: what the
    // device writes goes to send, and what the host sends comes in through
    // receive(). For a relay that carries the bytes itself (at a wire's
    // pace): no descriptor pair to write into and read back out of on the
    // way. With reading off, the host's bytes wait in the device.
    void attachRelay(std::function<void(const QByteArray &)> send);
    // The host's bytes, from the relay.
    void receive(const QByteArray &bytes);
    // The port vanishes: closes the line; the host sees a hang-up.
    void closeLine();
    // Off: the device reads nothing from the line (its read notifier is
    // disabled), so the host's bytes pile up in the pseudo-terminal until the
    // host's writes would block; bytes already read but not yet decoded wait
    // too. On again: everything waiting is read and answered, in order.
    // Scripted replies (sendReply, ask, ...) go out either way. On by default,
    // and kept across attach().
    void setReading(bool on);
    bool isOpen() const { return masterFd >= 0 || bool(relay); }
    // The path the host opens, e.g. /dev/pts/7; empty for an attached fd.
    QString slavePath() const { return pty.slavePath(); }
    QString errorString() const { return lastError; }
    // Bytes the device wrote that the host has not read yet (pty only; -1 otherwise).
    int hostUnread() const;

    // Answering policy.
    void setAutoReply(bool on) { autoReply = on; }
    void setFaults(const DeviceFaults &f);
    void setVersion(quint32 v)
    {
        version = v;
    } // bytes 2..5 of the MessageType::versionReply, little-endian
    void setRecording(bool on) { recording = on; } // off: frames() stays empty (long runs)

    // Scripted replies; all go out at once, in one write each.
    // Payload 50 type value(LE) 00 and the CRC byte.
    void sendReply(vorby::MessageType type, quint32 value = 0);
    // Any 8 payload bytes, framed and stuffed as they stand (byte 7 included).
    void sendPayload(const QByteArray &payload);
    // Bytes as they stand on the wire.
    void sendRaw(const QByteArray &wire);
    // A dataRequest for offset, remembered as the offset asked.
    void ask(qint64 offset);

    static QByteArray replyPayload(vorby::MessageType type, quint32 value = 0);
    static QByteArray replyWire(const QByteArray &payload);
    static qint64 nowNs(); // monotonic clock of every time recorded here

    // What the host sent and what the device made of it.
    const QList<HostFrame> &frames() const { return hostFrames; }
    void clearFrames() { hostFrames.clear(); }
    int frameCount() const { return framesSeen; }
    QByteArray image() const { return received; } // packets stored at the offsets asked, gaps 0xFF
    int reRequests() const { return reAsked; }    // dataRequests for the offset asked just before
    int badFrames() const { return badHostFrames; } // bad marker, cut off, bad CRC, bad offset byte
    int packetCount() const { return packets; }
    qint64 askedOffset() const { return asked; }
    bool endReplied() const { return ended; }

signals:
    void hostFrameReceived(const HostFrame &frame);
    void endReplySent();
    void lineLost(); // a read or write on the line failed
    void hungUp();   // the device closed its line itself (DeviceFaults::hangUpAfterEndMs)

private:
    void startLine();
    void dropDescriptor();
    void onReadable();
    void onWritable();
    void feedAll(const std::uint8_t *bytes, qsizetype count);
    void hangUp();
    void feed(std::uint8_t byte, qint64 now);
    void frameDone(qint64 now);
    void answer(const HostFrame &frame, bool good);
    void answerPacket(const HostFrame &frame, bool good);
    void askNext(qint64 next);
    int request(qint64 at);
    int reply(vorby::MessageType type, quint32 value = 0);
    void track(vorby::MessageType type, quint32 value);
    int writeWire(const QByteArray &wire);
    void writeLater(int ms, const QByteArray &bytes);
    void writeOut(const QByteArray &bytes);
    void fail(const QString &what);
    void storePacket(const HostFrame &frame);
    bool nth(int every, int &counter);

    int masterFd = -1;
    std::function<void(const QByteArray &)> relay; // attachRelay(): the line instead of masterFd
    PtyLine pty; // the pseudo-terminal's slave, held open, and its path
    QString lastError;
    QSocketNotifier *readNotifier = nullptr;
    QSocketNotifier *writeNotifier = nullptr;
    QByteArray pending; // bytes the line did not take yet
    QByteArray unfed;   // bytes read while reading was being turned off, not decoded yet
    bool reading = true;
    bool lineFailed = false; // a dead descriptor must not be listened to again
    QTimer *hangUpTimer = nullptr;
    qint64 lastWritten = 0;

    vorby::FrameDecoder decoder = {};
    QByteArray wireBytes; // the current frame's raw bytes
    int reads = 0;

    bool autoReply = true;
    bool recording = true;
    DeviceFaults fault;
    QRandomGenerator rng;
    quint32 version = 0x00010000;

    QList<HostFrame> hostFrames;
    QByteArray received;
    int framesSeen = 0;
    int badHostFrames = 0;
    int reAsked = 0;
    int packets = 0;
    qint64 asked = -1;
    qint64 resumeAt = -1; // after an out-of-order request: where the ascent goes on
    bool skipped = false; // DeviceFaults::skipTo has been asked for in this transfer
    bool streaming = false;
    bool ended = false;

    // "every N" counters of the faults
    int dropCount = 0;
    int corruptCount = 0;
    int noiseCount = 0;
    int strayCount = 0;
    int splitCount = 0;
    int delayCount = 0;
    int jumpCount = 0;
    int probeCount = 0;
};

#endif // DEVICESIM_H
