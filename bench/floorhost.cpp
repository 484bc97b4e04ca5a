/*
 * Answers a device's frames with ready-made ones in a blocking read loop. floorTransfer() encodes
 * all its answers first and sends the find request; from then on each decoded reply picks the next
 * write: version, start, then a data packet or the end request per dataRequest. The end reply
 * finishes the loop, a failed read or write breaks it, and runFloorHost() prints the figures of a
 * successful run.
 */
#include "floorhost.h"
#include "hostclock.h"

#include "framing.h"
#include "messages.h"
#include "ptyline.h"

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>

#include <fcntl.h>
#include <unistd.h>

using namespace vorby;

namespace {

constexpr int kReadChunk = 1024;
constexpr int kOffsetLowBytes = 256; // one ready packet per low byte of the offset

struct Wire
{
    std::uint8_t bytes[kWireMax];
    int size = 0;
};

Wire request(std::uint8_t type, std::uint8_t offsetByte = 0)
{
    std::uint8_t payload[kPayloadSize] = {kMessageTag, type};
    if (type == typeByte(MessageType::dataPacket)) {
        for (int i = 0; i < 4; ++i)
            payload[kValueByte + i] = 0xA5;
        payload[kOffsetLowByte] = offsetByte;
    }
    Wire w;
    w.size = frameEncode(kHostMarker, payload, kPayloadSize, w.bytes);
    return w;
}

bool send(int fd, const Wire &w)
{
    int done = 0;
    // write() may take only part of a frame: if 5 of 12 bytes go out, the next call sends the
    // remaining 7 from bytes + 5. An interrupted call is repeated; a zero return or another error
    // gives up.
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

bool floorTransfer(const char *portPath, long long imageSize, long long &cpuNs)
{
    const int fd = ::open(portPath, O_RDWR | O_NOCTTY);
    if (fd < 0) {
        std::fprintf(stderr, "floor host: %s: %s\n", portPath, std::strerror(errno));
        return false;
    }
    PtyLine::makeRaw(fd);

    // Everything is built before the first byte moves.
    Wire packets[kOffsetLowBytes];
    for (int i = 0; i < kOffsetLowBytes; ++i)
        packets[i] = request(typeByte(MessageType::dataPacket), std::uint8_t(i));
    const Wire find = request(typeByte(MessageType::findRequest)),
               version = request(typeByte(MessageType::versionRequest)),
               start = request(typeByte(MessageType::startRequest)),
               end = request(typeByte(MessageType::endRequest));

    // One decoder serves all reads, since a frame may be split over two of them and one read may
    // hold several.
    FrameDecoder decoder;
    frameDecoderInit(&decoder, kDeviceMarker);
    cpuNs = 0;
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
            switch (MessageType(p[kTypeByte])) {
            case MessageType::findReply:
                ok = send(fd, version);
                break;
            case MessageType::versionReply:
                // Read before the start request is written, so that its cost is counted while the
                // find and version exchanges are not.
                cpuStart = processCpuNs();
                ok = send(fd, start);
                break;
            case MessageType::dataRequest: {
                // For an image of 65536 bytes, offset 65532 (0xFFFC) gets packets[0xFC], and
                // offset 65536 gets the end request.
                const std::uint32_t offset = getLe32(p + kValueByte);
                ok = send(fd, offset < imageSize ? packets[offset & 0xFF] : end);
                break;
            }
            case MessageType::endReply:
                cpuNs = processCpuNs() - cpuStart;
                over = true;
                break;
            default:
                break;
            }
        }
    }
    // close() may change errno, so the value is kept first for the message below.
    const int readError = errno;
    ::close(fd);
    if (!ok)
        std::fprintf(stderr, "floor host: %s: the line failed: %s\n", portPath,
                     std::strerror(readError));
    return ok;
}

int runFloorHost(const char *portPath, long long imageSize)
{
    long long cpuNs = 0;
    if (!floorTransfer(portPath, imageSize, cpuNs))
        return 1;
    std::printf("cpu_ns %lld peak_rss_kb %lld\n", cpuNs, peakRssKb());
    return 0;
}
