#include "floorhost.h"
#include "hostclock.h"

#include "framing.h"

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>

#include <fcntl.h>
#include <termios.h>
#include <unistd.h>

namespace {

constexpr std::uint8_t kTag = 0x50;
constexpr std::uint8_t kFind = 0x00, kVersion = 0x01, kStart = 0x03, kPacket = 0x04, kEnd = 0x05;
constexpr std::uint8_t kFindReply = 0x80, kVersionReply = 0x81, kDataRequest = 0x82,
                       kEndReply = 0x83;
constexpr int kTypeByte = 1;
constexpr int kValueByte = 2; // first of the four little-endian value bytes
constexpr int kOffsetByte = 6;
constexpr int kReadChunk = 1024;
constexpr int kOffsetBytes = 256; // one ready packet per low byte of the offset

struct Wire
{
    std::uint8_t bytes[kWireMax];
    int size = 0;
};

Wire request(std::uint8_t type, std::uint8_t offsetByte = 0)
{
    std::uint8_t payload[kPayloadSize] = {kTag, type};
    if (type == kPacket) {
        for (int i = 0; i < 4; ++i)
            payload[kValueByte + i] = 0xA5;
        payload[kOffsetByte] = offsetByte;
    }
    Wire w;
    w.size = frameEncode(kHostMarker, payload, kPayloadSize, w.bytes);
    return w;
}

bool send(int fd, const Wire &w)
{
    int done = 0;
    while (done < w.size) {
        const ssize_t n = ::write(fd, w.bytes + done, std::size_t(w.size - done));
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return false;
        done += int(n);
    }
    return true;
}

} // namespace

int runFloorHost(const char *portPath, long long imageSize)
{
    const int fd = ::open(portPath, O_RDWR | O_NOCTTY);
    if (fd < 0) {
        std::fprintf(stderr, "floor host: %s: %s\n", portPath, std::strerror(errno));
        return 1;
    }
    termios tio = {};
    ::tcgetattr(fd, &tio);
    ::cfmakeraw(&tio);
    ::tcsetattr(fd, TCSANOW, &tio);

    // Everything is built before the first byte moves.
    static Wire packets[kOffsetBytes];
    for (int i = 0; i < kOffsetBytes; ++i)
        packets[i] = request(kPacket, std::uint8_t(i));
    const Wire find = request(kFind), version = request(kVersion), start = request(kStart),
               end = request(kEnd);

    FrameDecoder decoder;
    frameDecoderInit(&decoder, kDeviceMarker);
    long long cpuNs = 0;
    long long cpuStart = 0;
    bool over = false;
    bool ok = send(fd, find);
    std::uint8_t buffer[kReadChunk];
    while (ok && !over) {
        const ssize_t n = ::read(fd, buffer, sizeof buffer);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0) {
            ok = false;
            break;
        }
        for (ssize_t i = 0; i < n && ok; ++i) {
            if (!frameDecoderPut(&decoder, buffer[i]))
                continue;
            const std::uint8_t *p = decoder.rxFrame + 2;
            switch (p[kTypeByte]) {
            case kFindReply:
                ok = send(fd, version);
                break;
            case kVersionReply:
                cpuStart = processCpuNs();
                ok = send(fd, start);
                break;
            case kDataRequest: {
                const std::uint32_t offset =
                    std::uint32_t(p[kValueByte]) | std::uint32_t(p[kValueByte + 1]) << 8 |
                    std::uint32_t(p[kValueByte + 2]) << 16 | std::uint32_t(p[kValueByte + 3]) << 24;
                ok = send(fd, offset < imageSize ? packets[offset & 0xFF] : end);
                break;
            }
            case kEndReply:
                cpuNs = processCpuNs() - cpuStart;
                over = true;
                break;
            default:
                break;
            }
        }
    }
    ::close(fd);
    if (!ok) {
        std::fprintf(stderr, "floor host: the line failed: %s\n", std::strerror(errno));
        return 1;
    }
    std::printf("cpu_ns %lld peak_rss_kb %lld\n", cpuNs, peakRssKb());
    return 0;
}
