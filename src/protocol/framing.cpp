/*
 * Turns payloads into wire frames and back, with a table-driven CRC behind the check byte. Sending
 * has a fixed order: seal the payload, write the two start bytes unstuffed, then stuff the
 * payload, so that a check byte of 0x7E or 0x7D is escaped too. Receiving is a state machine fed
 * one byte at a time, which keeps all its state in the caller's FrameDecoder. The decoder does not
 * compare the check byte: a completed frame means only that eight payload bytes were collected.
 */
#include "framing.h"

#include <array>

namespace vorby {

namespace {

constexpr std::uint16_t kCrcPolynomial = 0x1021;

constexpr std::array<std::uint16_t, 256> makeCrcTable()
{
    std::array<std::uint16_t, 256> table{};
    for (int i = 0; i < 256; ++i) {
        // The index starts in the high byte because the CRC works from the top bit down. For i =
        // 1, seven shifts bring the 1 to bit 15, and the eighth drops it and leaves 0x1021.
        std::uint16_t reg = static_cast<std::uint16_t>(i << 8);
        for (int bit = 0; bit < 8; ++bit)
            reg = static_cast<std::uint16_t>((reg & 0x8000) ? (reg << 1) ^ kCrcPolynomial
                                                            : (reg << 1));
        table[static_cast<std::size_t>(i)] = reg;
    }
    return table;
}

// Built by the compiler: the table is part of the program's data.
constexpr std::array<std::uint16_t, 256> kCrcTable = makeCrcTable();
static_assert(kCrcTable[1] == 0x1021 && kCrcTable[2] == 0x2042 && kCrcTable[3] == 0x3063,
              "CRC-16/XMODEM table");

int clampLength(int length)
{
    return length > kPayloadSize ? kPayloadSize : length;
}

} // namespace

std::uint16_t crc16(const std::uint8_t *data, int count)
{
    std::uint16_t reg = 0;
    for (int i = 0; i < count; ++i)
        reg = static_cast<std::uint16_t>((reg << 8) ^ kCrcTable[((reg >> 8) ^ data[i]) & 0xFF]);
    return reg;
}

int frameHeader(std::uint8_t marker, std::uint8_t *out)
{
    out[0] = kFrameStart;
    out[1] = marker;
    return 2;
}

int frameSeal(std::uint8_t *payload, int length)
{
    if (length < 1)
        return 0;
    length = clampLength(length);
    // The CRC stops before the byte it is stored in; with length 1 it covers nothing, so that byte
    // becomes 0.
    payload[length - 1] = static_cast<std::uint8_t>(crc16(payload, length - 1) & 0xFF);
    return length;
}

int frameStuff(const std::uint8_t *payload, int length, std::uint8_t *out)
{
    length = clampLength(length);
    int n = 0;
    for (int i = 0; i < length; ++i) {
        const std::uint8_t b = payload[i];
        if (b == kFrameStart || b == kEscape) {
            out[n++] = kEscape;
            // 0x7E goes out as 0x7D 0x5E and 0x7D as 0x7D 0x5D, so 0x7E never appears inside a
            // stuffed payload.
            out[n++] = static_cast<std::uint8_t>(b ^ kEscapeMask);
        } else {
            out[n++] = b;
        }
    }
    return n;
}

int frameEncode(std::uint8_t marker, std::uint8_t *payload, int length, std::uint8_t *out)
{
    length = frameSeal(payload, length);
    if (length == 0)
        return 0;
    const int head = frameHeader(marker, out);
    return head + frameStuff(payload, length, out + head);
}

void frameDecoderInit(FrameDecoder *d, std::uint8_t marker)
{
    *d = FrameDecoder{};
    d->rxState = RxState::waitStart;
    d->marker = marker;
}

RxStep frameDecoderStep(FrameDecoder *d, std::uint8_t byte)
{
    if (byte == kFrameStart) {
        // A 0x7E is never a marker nor payload: it is a start byte of its
        // own, so the frame starts afresh there. Line noise that happens to
        // be 0x7E just before a frame then costs nothing instead of losing
        // that frame. The escape mask is cleared by the next marker.
        const bool cut = d->rxState == RxState::payload;
        d->rxFrame[0] = kFrameStart;
        d->rxState = RxState::waitMarker;
        return cut ? RxStep::cutOff : RxStep::started;
    }
    switch (d->rxState) {
    case RxState::waitStart:
        return RxStep::skipped;
    case RxState::waitMarker:
        if (byte != d->marker) {
            d->rxState = RxState::waitStart;
            return RxStep::rejected;
        }
        d->rxFrame[1] = d->marker;
        d->rxEscape = 0x00;
        d->rxCount = 0;
        d->rxState = RxState::payload;
        return RxStep::marked;
    case RxState::payload:
        if (byte == kEscape) {
            d->rxEscape = kEscapeMask;
            return RxStep::escaped;
        }
        // A mask of 0x00 leaves a plain byte as it is; after 0x7D, 0x5E turns back into 0x7E. The
        // mask is cleared at once, as it holds for one byte.
        d->rxFrame[2 + d->rxCount] = static_cast<std::uint8_t>(byte ^ d->rxEscape);
        d->rxEscape = 0x00;
        if (++d->rxCount < kPayloadSize)
            return RxStep::stored;
        d->rxCount = 0;
        d->rxState = RxState::waitStart;
        return RxStep::completed;
    }
    return RxStep::skipped;
}

} // namespace vorby
