// The update protocol's messages: the payload layout, the message types in
// both directions and the line they travel on. Plain C++17, no Qt: the
// engine, the device simulator, the benchmark and the tests share it.
#ifndef MESSAGES_H
#define MESSAGES_H

#include <cstdint>

namespace vorby {

constexpr std::uint8_t kMessageTag = 0x50; // payload byte 0, both ways

// Message types (payload byte 1): host to device 0x00..0x05, device to host 0x80..0x84.
enum class MessageType : std::uint8_t
{
    findRequest = 0x00,
    versionRequest = 0x01,
    startRequest = 0x03,
    dataPacket = 0x04,
    endRequest = 0x05,
    findReply = 0x80,
    versionReply = 0x81,
    dataRequest = 0x82,
    endReply = 0x83,
    cancelReply = 0x84
};

// The type as it stands in payload byte 1.
constexpr std::uint8_t typeByte(MessageType type)
{
    return static_cast<std::uint8_t>(type);
}

// Payload byte positions.
constexpr int kTagByte = 0;
constexpr int kTypeByte = 1;
constexpr int kValueByte = 2;     // first of four: a little-endian value, or a packet's image bytes
constexpr int kOffsetLowByte = 6; // a data packet's copy of the requested offset's low byte
constexpr int kCrcByte = 7;

constexpr int kGroupSize = 4;          // image bytes per data packet
constexpr std::uint8_t kErased = 0xFF; // what flash holds past the image's end

// The line: 57600 baud, 8 data bits, no parity, 1 stop bit, no flow control.
constexpr int kBaudRate = 57600;
constexpr int kBitsPerByte = 10; // start bit, 8 data bits, stop bit
// One 4-byte round of a transfer: a dataRequest and its packet, 10 bytes each at least.
constexpr int kRoundWireBytes = 20;
constexpr double kRoundWireMs = 1000.0 * kRoundWireBytes * kBitsPerByte / kBaudRate; // 3.47 ms

constexpr int kProbeIntervalMs = 200; // the response timer: every request waits this long

// The 32-bit little-endian value at p[0..3].
constexpr std::uint32_t getLe32(const std::uint8_t *p)
{
    return std::uint32_t(p[0]) | std::uint32_t(p[1]) << 8 | std::uint32_t(p[2]) << 16 |
           std::uint32_t(p[3]) << 24;
}

// Stores value little-endian in p[0..3].
inline void putLe32(std::uint8_t *p, std::uint32_t value)
{
    for (int i = 0; i < 4; ++i)
        p[i] = static_cast<std::uint8_t>(value >> (8 * i));
}

} // namespace vorby

#endif // MESSAGES_H
