// One frame from the host as the device saw it, kept for tests and reports.
#ifndef HOSTFRAME_H
#define HOSTFRAME_H

#include <QByteArray>
#include <QtGlobal>

struct HostFrame
{
    QByteArray wire;        // the frame's bytes on the line, from its 0x7E to its last byte
    QByteArray payload;     // the 8 payload bytes after unstuffing (after any injected corruption)
    bool crcOk = false;     // byte 7 equals the low CRC byte of bytes 0..6
    bool corrupted = false; // the device flipped a byte on receipt (fault injection)
    bool dropped = false;   // taken as lost on the line (fault injection): not stored, not answered
    qint64 completedNs = 0; // monotonic time of the read that brought the frame's last byte
    qint64 replyWrittenNs = 0; // monotonic time the device's last write before it completed
    qint64 askedOffset =
        -1;            // the offset of the device's last MessageType::dataRequest when it arrived
    int readIndex = 0; // serial number of that read (frames sharing one came together)

    quint8 type() const { return payload.size() > 1 ? quint8(payload.at(1)) : 0xFF; }
};

#endif // HOSTFRAME_H
