// Faults the simulated device can throw at the host, all off by default.
// "Every N" counts start at 1 with the first event of their kind; 0 is never.
#ifndef DEVICEFAULTS_H
#define DEVICEFAULTS_H

#include <QtGlobal>

struct DeviceFaults
{
    quint32 seed = 1; // drives every random choice, so a run can be repeated

    int deafProbes = 0; // the first N probes go unanswered (the device is still starting)
    int dropEvery =
        0; // every Nth MessageType::dataPacket is lost: no answer, ask again after lossPauseMs
    int lossPauseMs = 50;
    int corruptEvery =
        0; // every Nth MessageType::dataPacket gets one payload byte flipped on receipt
    int noiseEvery = 0; // every Nth reply is preceded by noiseBytes of line noise (never 0x7E)
    int noiseBytes = 5;
    int strayFlagEvery = 0; // every Nth reply is preceded by one stray 0x7E (noise that looks
                            // like a frame start)
    int splitEvery = 0;     // every Nth reply goes out in splitPieces writes, splitGapMs apart
    int splitPieces = 3;
    int splitGapMs = 2;
    int delayEvery = 0; // every Nth reply is held back for delayMs
    int delayMs = 300;
    int silenceAfter = -1; // host frames answered before the device falls silent; -1 never
    qint64 cancelAt =
        -1; // the offset at which the device sends MessageType::cancelReply instead of asking
    bool cancelAtEnd = false; // the MessageType::endRequest is answered with a
                              // MessageType::cancelReply: the device refuses the image
    int jumpEvery = 0;   // every Nth MessageType::dataRequest asks once for an out-of-order offset
    int jumpSpan = 4096; // at most this far before or after the offset it would ask next
    qint64 jumpLimit = -1; // a jump never asks at or past this offset (the image size, if known):
                           // the host answers a request at the size with the end of the transfer
                           // (or ends it as incomplete), and refuses one past it
    qint64 skipTo = -1;    // after its first packet the device asks for this offset once (the
                           // image's end: a device that skips the rest) and goes on from there
    bool findReplyAfterEnd = false; // a MessageType::findReply sent unasked findReplyAfterEndMs
                                    // after the MessageType::endReply
    int findReplyAfterEndMs = 50;
    int hangUpAfterEndMs = -1; // the device closes its line (the host sees a hang-up) this long
                               // after its endReply went out, as a device that restarts; -1 never.
                               // What the host has not read by then goes with the line.
};

#endif // DEVICEFAULTS_H
