// libFuzzer target for the frame decoder and the encoder that feeds it.
//
// Input layout: byte 0 gives n (0..15), the next n bytes are chunk sizes used
// in turn to cut the stream, the rest is the stream itself. With n = 0 the
// stream arrives in one piece. The same stream is also fed whole and byte by
// byte: the frames handed out must not depend on how the line cut the bytes.
//
// Every step is checked against the decoder's transitions that matter for
// resynchronising: a 0x7E, in any state, leaves it waiting for the marker,
// and while it waits for the marker only the marker or a 0x7E keep a frame.
//
// Then the stream is taken 7 bytes at a time as payloads, encoded as device
// frames back to back and decoded again through the same chunking: every
// payload must come back with its CRC byte, also when stray 0x7E bytes come
// before the frames, and the host's own frames must never decode as device
// frames.

#include "framing.h"

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <vector>

using namespace vorby;

namespace {

constexpr std::size_t kMaxChunkSizes = 16;
constexpr std::size_t kMaxPayloads = 64;
constexpr int kSealedBytes = kPayloadSize - 1; // payload bytes the caller fills
constexpr std::size_t kMaxStrayStarts = 3;     // stray 0x7E bytes put before a frame

#define FUZZ_CHECK(cond)                                                                           \
    do {                                                                                           \
        if (!(cond)) {                                                                             \
            std::fprintf(stderr, "check failed at line %d: %s\n", __LINE__, #cond);                \
            std::abort();                                                                          \
        }                                                                                          \
    } while (0)

using Frame = std::vector<std::uint8_t>;

struct Chunking
{
    const std::uint8_t *sizes;
    std::size_t count; // 0: the whole stream at once
};

void checkDecoder(const FrameDecoder &d)
{
    FUZZ_CHECK(d.rxState == RxState::waitStart || d.rxState == RxState::waitMarker ||
               d.rxState == RxState::payload);
    FUZZ_CHECK(d.rxCount >= 0 && d.rxCount < kPayloadSize);
    FUZZ_CHECK(d.rxEscape == 0x00 || d.rxEscape == kEscapeMask);
}

// Feeds one chunk the way receive() does: a buffer of exactly its size, so a
// read past its end is caught, one decoder step per byte.
void feedChunk(FrameDecoder *d, const std::uint8_t *bytes, std::size_t count,
               std::vector<Frame> *frames)
{
    std::unique_ptr<std::uint8_t[]> chunk(new std::uint8_t[count ? count : 1]);
    if (count)
        std::memcpy(chunk.get(), bytes, count);
    for (std::size_t i = 0; i < count; ++i) {
        const RxState before = d->rxState;
        const RxStep step = frameDecoderStep(d, chunk[i]);
        checkDecoder(*d);
        if (chunk[i] == kFrameStart) {
            FUZZ_CHECK(d->rxState == RxState::waitMarker);
            FUZZ_CHECK(step == (before == RxState::payload ? RxStep::cutOff : RxStep::started));
        } else if (before == RxState::waitMarker) {
            FUZZ_CHECK(step == (chunk[i] == kDeviceMarker ? RxStep::marked : RxStep::rejected));
            FUZZ_CHECK(d->rxState ==
                       (chunk[i] == kDeviceMarker ? RxState::payload : RxState::waitStart));
        } else if (before == RxState::waitStart) {
            FUZZ_CHECK(step == RxStep::skipped && d->rxState == RxState::waitStart);
        }
        if (step != RxStep::completed)
            continue;
        FUZZ_CHECK(d->rxState == RxState::waitStart);
        FUZZ_CHECK(d->rxFrame[0] == kFrameStart);
        FUZZ_CHECK(d->rxFrame[1] == kDeviceMarker);
        frames->emplace_back(d->rxFrame, d->rxFrame + kFrameSize);
    }
}

std::vector<Frame> decode(const std::uint8_t *stream, std::size_t size, const Chunking &chunking)
{
    FrameDecoder d;
    frameDecoderInit(&d, kDeviceMarker);
    checkDecoder(d);
    std::vector<Frame> frames;
    if (chunking.count == 0) {
        feedChunk(&d, stream, size, &frames);
    } else {
        std::size_t at = 0;
        for (std::size_t i = 0; at < size; ++i) {
            const std::size_t want = chunking.sizes[i % chunking.count];
            const std::size_t take = want < size - at ? want : size - at;
            // A size of 0 is an empty read, which must change nothing.
            feedChunk(&d, stream + at, take, &frames);
            at += take;
        }
    }
    // Every frame needs at least its 10 bytes on the wire.
    FUZZ_CHECK(frames.size() <= size / kFrameSize);
    return frames;
}

void checkArbitraryStream(const std::uint8_t *stream, std::size_t size, const Chunking &chunking)
{
    const std::uint8_t byteSize = 1;
    const std::vector<Frame> whole = decode(stream, size, Chunking{nullptr, 0});
    FUZZ_CHECK(decode(stream, size, Chunking{&byteSize, 1}) == whole);
    FUZZ_CHECK(decode(stream, size, chunking) == whole);
    for (const Frame &f : whole)
        FUZZ_CHECK(f.size() == std::size_t(kFrameSize));
}

void checkRoundTrip(const std::uint8_t *stream, std::size_t size, const Chunking &chunking)
{
    std::size_t count = size / kSealedBytes;
    if (count > kMaxPayloads)
        count = kMaxPayloads;

    std::vector<std::uint8_t> deviceWire;
    std::vector<std::uint8_t> strayWire; // the same frames, each after 0 to 3 stray 0x7E bytes
    std::vector<std::uint8_t> hostWire;
    std::vector<Frame> expected;
    for (std::size_t i = 0; i < count; ++i) {
        std::uint8_t payload[kPayloadSize] = {};
        std::memcpy(payload, stream + i * kSealedBytes, kSealedBytes);
        std::uint8_t hostPayload[kPayloadSize];
        std::memcpy(hostPayload, payload, sizeof payload);

        std::uint8_t wire[kWireMax];
        const int n = frameEncode(kDeviceMarker, payload, kPayloadSize, wire);
        FUZZ_CHECK(n >= kFrameSize && n <= kWireMax);
        FUZZ_CHECK(wire[0] == kFrameStart && wire[1] == kDeviceMarker);
        FUZZ_CHECK(payload[kPayloadSize - 1] == (crc16(payload, kSealedBytes) & 0xFF));
        // Past the two start bytes neither framing byte appears unescaped.
        for (int j = 2; j < n; ++j) {
            FUZZ_CHECK(wire[j] != kFrameStart);
            if (wire[j] == kEscape) {
                FUZZ_CHECK(j + 1 < n);
                ++j;
            }
        }
        deviceWire.insert(deviceWire.end(), wire, wire + n);
        strayWire.insert(strayWire.end(), i % (kMaxStrayStarts + 1), kFrameStart);
        strayWire.insert(strayWire.end(), wire, wire + n);

        Frame frame = {kFrameStart, kDeviceMarker};
        frame.insert(frame.end(), payload, payload + kPayloadSize);
        expected.push_back(frame);

        const int h = frameEncode(kHostMarker, hostPayload, kPayloadSize, wire);
        FUZZ_CHECK(h == n);
        hostWire.insert(hostWire.end(), wire, wire + h);
    }
    FUZZ_CHECK(decode(deviceWire.data(), deviceWire.size(), chunking) == expected);
    FUZZ_CHECK(decode(strayWire.data(), strayWire.size(), chunking) == expected);
    FUZZ_CHECK(decode(hostWire.data(), hostWire.size(), chunking).empty());
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size)
{
    if (size == 0)
        return 0;
    std::size_t sizes = data[0] % kMaxChunkSizes;
    if (sizes > size - 1)
        sizes = size - 1;
    // Sizes that are all 0 would never move on: the stream then comes whole.
    bool moves = false;
    for (std::size_t i = 0; i < sizes; ++i)
        moves = moves || data[1 + i] != 0;
    const Chunking chunking{data + 1, moves ? sizes : 0};
    const std::uint8_t *stream = data + 1 + sizes;
    const std::size_t streamSize = size - 1 - sizes;

    checkArbitraryStream(stream, streamSize, chunking);
    checkRoundTrip(stream, streamSize, chunking);
    return 0;
}
