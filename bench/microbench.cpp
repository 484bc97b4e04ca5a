// Micro-benchmarks of the framing unit, in bytes per second: the CRC, the
// stuffing, a whole frame encode, and the decoder over a stream of frames.

#include "framing.h"

#include <benchmark/benchmark.h>

#include <cstdint>
#include <random>
#include <vector>

using namespace vorby;

namespace {

constexpr int kSealedBytes = kPayloadSize - 1;
constexpr int kStreamFrames = 4096;

std::vector<std::uint8_t> randomBytes(std::size_t count)
{
    std::mt19937 rng(20240613);
    std::uniform_int_distribution<int> byte(0, 255);
    std::vector<std::uint8_t> out(count);
    for (std::uint8_t &b : out)
        b = static_cast<std::uint8_t>(byte(rng));
    return out;
}

void BM_crc16(benchmark::State &state)
{
    const auto data = randomBytes(static_cast<std::size_t>(state.range(0)));
    const int count = static_cast<int>(data.size());
    for (auto _ : state)
        benchmark::DoNotOptimize(crc16(data.data(), count));
    state.SetBytesProcessed(state.iterations() * count);
}
// 7 bytes is what every frame costs; the large size shows the per-byte speed.
BENCHMARK(BM_crc16)->Arg(kSealedBytes)->Arg(4096);

// Stuffs payloads taken in turn from a pool, so that some need escaping.
void BM_frameStuff(benchmark::State &state)
{
    const auto pool = randomBytes(kPayloadSize * 256);
    std::uint8_t out[kStuffedMax];
    std::size_t at = 0;
    for (auto _ : state) {
        benchmark::DoNotOptimize(frameStuff(pool.data() + at, kPayloadSize, out));
        benchmark::ClobberMemory();
        at = (at + kPayloadSize) % pool.size();
    }
    state.SetBytesProcessed(state.iterations() * kPayloadSize);
}
BENCHMARK(BM_frameStuff);

// The whole host-side work on one payload: CRC byte, header and stuffing.
void BM_frameEncode(benchmark::State &state)
{
    const auto pool = randomBytes(kPayloadSize * 256);
    std::uint8_t payload[kPayloadSize];
    std::uint8_t wire[kWireMax];
    std::size_t at = 0;
    for (auto _ : state) {
        for (int i = 0; i < kPayloadSize; ++i)
            payload[i] = pool[at + static_cast<std::size_t>(i)];
        benchmark::DoNotOptimize(frameEncode(kHostMarker, payload, kPayloadSize, wire));
        benchmark::ClobberMemory();
        at = (at + kPayloadSize) % pool.size();
    }
    state.SetBytesProcessed(state.iterations() * kPayloadSize);
}
BENCHMARK(BM_frameEncode);

// Decodes a stream of back-to-back device frames with random payloads; the
// rate counts wire bytes, escapes included.
void BM_frameDecoder(benchmark::State &state)
{
    const auto payloads = randomBytes(std::size_t(kSealedBytes) * kStreamFrames);
    std::vector<std::uint8_t> stream;
    for (int f = 0; f < kStreamFrames; ++f) {
        std::uint8_t payload[kPayloadSize] = {};
        for (int i = 0; i < kSealedBytes; ++i)
            payload[i] = payloads[std::size_t(f) * kSealedBytes + std::size_t(i)];
        std::uint8_t wire[kWireMax];
        const int n = frameEncode(kDeviceMarker, payload, kPayloadSize, wire);
        stream.insert(stream.end(), wire, wire + n);
    }
    FrameDecoder decoder;
    frameDecoderInit(&decoder, kDeviceMarker);
    std::int64_t frames = 0;
    for (auto _ : state) {
        for (const std::uint8_t b : stream)
            frames += frameDecoderPut(&decoder, b);
        benchmark::DoNotOptimize(decoder.rxFrame);
    }
    if (frames != state.iterations() * kStreamFrames)
        state.SkipWithError("the decoder lost frames");
    state.SetBytesProcessed(state.iterations() * std::int64_t(stream.size()));
    state.counters["frames/s"] = benchmark::Counter(double(frames), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_frameDecoder);

} // namespace

BENCHMARK_MAIN();
