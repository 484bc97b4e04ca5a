// Byte-level framing of the update protocol: CRC, byte stuffing and the
// frame decoder. Plain C++17 with no Qt and no allocation, so that the
// dialog, the device simulator, the benchmark and the fuzzer share it.
#ifndef FRAMING_H
#define FRAMING_H

#include <cstdint>

namespace vorby {

constexpr std::uint8_t kFrameStart = 0x7E;    // first byte of every frame
constexpr std::uint8_t kEscape = 0x7D;        // escape byte of the stuffing
constexpr std::uint8_t kEscapeMask = 0x20;    // XORed into an escaped byte
constexpr std::uint8_t kHostMarker = 0xFF;    // second start byte, host to device
constexpr std::uint8_t kDeviceMarker = 0x5E;  // second start byte, device to host
constexpr int kPayloadSize = 8;               // every message is one 8-byte payload
constexpr int kFrameSize = 2 + kPayloadSize;  // decoded frame: start, marker, payload
constexpr int kStuffedMax = 2 * kPayloadSize; // room for a payload if every byte doubled
constexpr int kWireMax = 2 + kStuffedMax;     // room for a whole frame on the wire

// CRC-16/XMODEM of data[0..count-1]; 0 for a count of 0 or less.
std::uint16_t crc16(const std::uint8_t *data, int count);

// Puts the two start bytes (0x7E, marker) into out[0..1]; returns 2.
int frameHeader(std::uint8_t marker, std::uint8_t *out);

// Clamps length to 8 and stores the low CRC byte of payload[0..length-2] in
// payload[length-1]; returns the clamped length, or 0 (payload untouched) below 1.
int frameSeal(std::uint8_t *payload, int length);

// Stuffs payload[0..length-1] into out (room for kStuffedMax), 0x7E and 0x7D
// as 0x7D then the byte XOR 0x20; returns the bytes produced (length clamped to 0..8).
int frameStuff(const std::uint8_t *payload, int length, std::uint8_t *out);

// Seals payload and writes the whole wire frame (header and stuffed payload)
// into out (room for kWireMax); returns its length, or 0 for a length below 1.
int frameEncode(std::uint8_t marker, std::uint8_t *payload, int length, std::uint8_t *out);

// Where the decoder is in a frame.
enum class RxState : std::uint8_t
{
    waitStart,  // waiting for 0x7E
    waitMarker, // 0x7E seen, waiting for the second start byte
    payload     // collecting the payload, rxFrame[2 + rxCount] next
};

// What one byte did to the decoder.
enum class RxStep : std::uint8_t
{
    skipped,  // outside a frame and not a start byte: dropped
    started,  // a 0x7E: a frame starts (or starts afresh) here
    marked,   // the expected second start byte: the payload follows
    rejected, // another second start byte: the frame is dropped
    cutOff,   // a 0x7E inside the payload: that frame is dropped, a new one starts
    escaped,  // 0x7D inside the payload: the next byte is unstuffed
    stored,   // a payload byte taken; more are to come
    completed // the last payload byte: rxFrame holds the whole frame
};

// Decoder of one direction: waits for 0x7E then the marker, unstuffs and
// collects 8 payload bytes. Any 0x7E starts a frame afresh, also one that
// comes where the marker should, so a stray 0x7E before a frame loses
// nothing. The owner holds one per line.
struct FrameDecoder
{
    RxState rxState;                  // where the decoder is
    int rxCount;                      // payload bytes collected, 0..kPayloadSize-1
    std::uint8_t rxFrame[kFrameSize]; // 0x7E, marker, payload bytes 0..7
    std::uint8_t rxEscape;            // mask for the next payload byte: 0x00, or 0x20 after 0x7D
    std::uint8_t marker;              // accepted second start byte
};

// Resets d to wait for a frame whose second start byte is marker.
void frameDecoderInit(FrameDecoder *d, std::uint8_t marker);

// Feeds one byte and tells what it did; RxStep::completed means d->rxFrame
// holds a whole frame until the next call.
RxStep frameDecoderStep(FrameDecoder *d, std::uint8_t byte);

// Feeds one byte; returns true when it completes a frame, which d->rxFrame
// then holds until the next call.
inline bool frameDecoderPut(FrameDecoder *d, std::uint8_t byte)
{
    return frameDecoderStep(d, byte) == RxStep::completed;
}

} // namespace vorby

#endif // FRAMING_H
