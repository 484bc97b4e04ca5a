// The framing unit on its own: CRC, stuffing of outgoing payloads and the
// decoder of incoming frames, with known answers and a random round trip.
#include "framing.h"

#include <QByteArray>
#include <QList>
#include <QRandomGenerator>
#include <QtTest>

#include <cstdint>
#include <cstring>

using namespace vorby;

namespace {

// The values come in as ints so that a test can write 0xFF bare; in a list of char that constant
// would not fit where char is signed, and would not compile. The cast keeps the low eight bits.
QByteArray bytes(std::initializer_list<int> values)
{
    QByteArray out;
    for (int v : values)
        out.append(static_cast<char>(v));
    return out;
}

// The pointer looks into the array's own buffer and copies nothing, so the array must outlive its
// use and stay unchanged meanwhile.
const std::uint8_t *data(const QByteArray &a)
{
    return reinterpret_cast<const std::uint8_t *>(a.constData());
}

// How a stream reaches the decoder: in one piece, one byte per call, or in
// pieces of uneven sizes, as reads from a serial line come.
enum class Feed
{
    Whole,
    Bytewise,
    Chunks
};

// Feeds wire to a fresh decoder accepting marker, in the pieces that feed
// asks for, and returns every frame it hands out, in order.
QList<QByteArray> decodeStream(std::uint8_t marker, const QByteArray &wire, Feed feed)
{
    // One round of sizes adds up to 22, which is no multiple of the 10 bytes of an unstuffed
    // frame. The cuts therefore land at different places in successive frames: after bytes 5, 8,
    // 9, 13, 15, 22, then 27, 30 and so on.
    static const int kChunkSizes[] = {5, 3, 1, 4, 2, 7};
    // One decoder serves the whole stream. A frame or an escape cut in two by a piece boundary has
    // to be carried on from the state it keeps.
    FrameDecoder decoder;
    frameDecoderInit(&decoder, marker);
    QList<QByteArray> frames;
    int pos = 0;
    int chunk = 0;
    while (pos < wire.size()) {
        int size = wire.size();
        if (feed == Feed::Bytewise)
            size = 1;
        else if (feed == Feed::Chunks)
            size = kChunkSizes[chunk++ % std::size(kChunkSizes)];
        const QByteArray piece = wire.mid(pos, size);
        // Advances by what mid() really gave: the last piece may be shorter than the size asked
        // for, and pos then ends exactly at wire.size().
        pos += piece.size();
        for (char c : piece) {
            // A true result means that rxFrame holds a whole frame, start byte and marker
            // included. It is copied at once, because the same decoder goes on to collect the next
            // frame.
            if (frameDecoderPut(&decoder, static_cast<std::uint8_t>(c)))
                frames.append(
                    QByteArray(reinterpret_cast<const char *>(decoder.rxFrame), kFrameSize));
        }
    }
    return frames;
}

// Pairs each way of feeding with the text that names it in the row tags, so a failure shows which
// one was in use.
const struct
{
    Feed feed;
    const char *name;
} kFeeds[] = {{Feed::Whole, "whole"}, {Feed::Bytewise, "bytewise"}, {Feed::Chunks, "chunks"}};

} // namespace

// Lets Feed travel through a test data column and QFETCH. The macro specialises a Qt template, so
// it has to stand outside the unnamed namespace and ahead of the first use in a column.
Q_DECLARE_METATYPE(Feed)

class tst_Framing : public QObject
{
    Q_OBJECT

private slots:
    // Qt Test runs the private slots as test functions; one ending in _data is called ahead of its
    // namesake to fill the rows, and is not a test itself.
    void crc_data();
    void crc();
    void encode_data();
    void encode();
    void encodeClampsToEightBytes();
    void encodeIgnoresLengthBelowOne_data();
    void encodeIgnoresLengthBelowOne();
    void stuffedPayloadNeverExceedsFifteenBytes();
    void decode_data();
    void decode();
    void randomRoundTrip_data();
    void randomRoundTrip();
};

void tst_Framing::crc_data()
{
    QTest::addColumn<QByteArray>("input");
    QTest::addColumn<int>("count");
    QTest::addColumn<int>("expected");

    // The usual check input for CRCs; 0x31C3 is the answer of the variant with polynomial 0x1021,
    // start value 0 and no bit reflection.
    QTest::newRow("check value") << QByteArray("123456789") << 9 << 0x31C3;
    // The low byte of the CRCs in these request rows is what ends the same frames in encode_data:
    // 0xEA97 gives 0x97, 0xAF37 gives 0x37.
    QTest::newRow("findRequest") << bytes({0x50, 0x00, 0, 0, 0, 0, 0}) << 7 << 0xEA97;
    QTest::newRow("versionRequest") << bytes({0x50, 0x01, 0, 0, 0, 0, 0}) << 7 << 0xAF37;
    QTest::newRow("startRequest") << bytes({0x50, 0x03, 0, 0, 0, 0, 0}) << 7 << 0x2477;
    QTest::newRow("endRequest") << bytes({0x50, 0x05, 0, 0, 0, 0, 0}) << 7 << 0xA996;
    // The input is not empty here, so the 0 can only come from the count. A negative count has to
    // read no bytes either.
    QTest::newRow("count 0") << QByteArray("123456789") << 0 << 0;
    QTest::newRow("negative count") << QByteArray("123456789") << -1 << 0;
}

void tst_Framing::crc()
{
    QFETCH(QByteArray, input);
    QFETCH(int, count);
    QFETCH(int, expected);
    QCOMPARE(int(crc16(data(input), count)), expected);
}

void tst_Framing::encode_data()
{
    QTest::addColumn<QByteArray>("payload"); // bytes 0..6; byte 7 is the encoder's
    QTest::addColumn<QByteArray>("wire");    // the whole frame, start bytes included

    QTest::newRow("findRequest, nothing stuffed")
        << bytes({0x50, 0x00, 0, 0, 0, 0, 0})
        << bytes({0x7E, 0xFF, 0x50, 0x00, 0, 0, 0, 0, 0, 0x97});
    QTest::newRow("versionRequest") << bytes({0x50, 0x01, 0, 0, 0, 0, 0})
                                    << bytes({0x7E, 0xFF, 0x50, 0x01, 0, 0, 0, 0, 0, 0x37});
    QTest::newRow("startRequest") << bytes({0x50, 0x03, 0, 0, 0, 0, 0})
                                  << bytes({0x7E, 0xFF, 0x50, 0x03, 0, 0, 0, 0, 0, 0x77});
    QTest::newRow("endRequest") << bytes({0x50, 0x05, 0, 0, 0, 0, 0})
                                << bytes({0x7E, 0xFF, 0x50, 0x05, 0, 0, 0, 0, 0, 0x96});
    // Traced: 7E goes out as 7D 5E and 7D as 7D 5D, the second byte being the original XOR 0x20.
    // The closing B9 is the CRC byte of the seven bytes before stuffing, not of what is on the
    // wire.
    QTest::newRow("7E and 7D stuffed")
        << bytes({0x50, 0x04, 0x7E, 0x7D, 0x01, 0x02, 0x00})
        << bytes({0x7E, 0xFF, 0x50, 0x04, 0x7D, 0x5E, 0x7D, 0x5D, 0x01, 0x02, 0x00, 0xB9});
    // The CRC byte of this payload is itself 7E and goes out as 7D 5E. Sealing must therefore come
    // before stuffing, or a bare 7E would end the frame and look like the start of another.
    QTest::newRow("CRC byte stuffed")
        << bytes({0x50, 0x04, 0x5D, 0, 0, 0, 0})
        << bytes({0x7E, 0xFF, 0x50, 0x04, 0x5D, 0, 0, 0, 0, 0x7D, 0x5E});
    // 50 takes one byte, the six special bytes take twelve and the CRC byte 7D takes two: 15 after
    // stuffing, 17 with the start byte and marker.
    QTest::newRow("15-byte worst case")
        << bytes({0x50, 0x7E, 0x7D, 0x7E, 0x7E, 0x7E, 0x7E})
        << bytes({0x7E, 0xFF, 0x50, 0x7D, 0x5E, 0x7D, 0x5D, 0x7D, 0x5E, 0x7D, 0x5E, 0x7D, 0x5E,
                  0x7D, 0x5E, 0x7D, 0x5D});
    // FF and 5E mark a frame's direction only right after the 7E that starts it; further on they
    // are plain data and need no escape.
    QTest::newRow("FF and 5E sent as they are")
        << bytes({0x50, 0xFF, 0x5E, 0xFF, 0x5E, 0, 0})
        << bytes({0x7E, 0xFF, 0x50, 0xFF, 0x5E, 0xFF, 0x5E, 0, 0, 0xDE});
}

void tst_Framing::encode()
{
    QFETCH(QByteArray, payload);
    QFETCH(QByteArray, wire);

    // Whatever the caller leaves in byte 7 is replaced by the CRC byte.
    std::uint8_t buffer[kPayloadSize];
    std::memcpy(buffer, payload.constData(), 7);
    buffer[7] = 0xA5;
    // Worked out before the encoder runs, from the seven payload bytes alone, so the 0xA5 in byte
    // 7 has no part in it.
    const std::uint8_t crcLow = crc16(buffer, 7) & 0xFF;

    std::uint8_t out[kWireMax];
    const int n = frameEncode(kHostMarker, buffer, kPayloadSize, out);
    QCOMPARE(QByteArray(reinterpret_cast<const char *>(out), n), wire);
    QCOMPARE(buffer[7], crcLow);
    // Stuffing writes to out; in the caller's buffer only byte 7 may change.
    QCOMPARE(QByteArray(reinterpret_cast<const char *>(buffer), 7), payload);

    // Sealing and stuffing on their own give the same bytes as the whole.
    std::uint8_t again[kPayloadSize];
    std::memcpy(again, payload.constData(), 7);
    QCOMPARE(frameSeal(again, kPayloadSize), kPayloadSize);
    std::uint8_t stuffed[kStuffedMax];
    const int count = frameStuff(again, kPayloadSize, stuffed);
    // frameStuff writes neither the start byte nor the marker, so the first two bytes of the
    // expected frame are left out.
    QCOMPARE(QByteArray(reinterpret_cast<const char *>(stuffed), count), wire.mid(2));
}

void tst_Framing::encodeClampsToEightBytes()
{
    // Byte 7 is there to be overwritten by the CRC byte 0x97. The 7E and 7D after it lie beyond
    // the payload: if the length 10 were taken as given, they would show up in the output as 7D 5E
    // 7D 5D.
    std::uint8_t buffer[10] = {0x50, 0x00, 0, 0, 0, 0, 0, 0x11, 0x7E, 0x7D};
    std::uint8_t out[kWireMax];
    const int n = frameEncode(kHostMarker, buffer, 10, out);

    QCOMPARE(QByteArray(reinterpret_cast<const char *>(out), n),
             bytes({0x7E, 0xFF, 0x50, 0x00, 0, 0, 0, 0, 0, 0x97}));
    QCOMPARE(buffer[7], std::uint8_t(0x97));
    QCOMPARE(buffer[8], std::uint8_t(0x7E));
    QCOMPARE(buffer[9], std::uint8_t(0x7D));
}

void tst_Framing::encodeIgnoresLengthBelowOne_data()
{
    QTest::addColumn<int>("length");
    QTest::newRow("0") << 0;
    QTest::newRow("-1") << -1;
}

// A length of 0 or less must return 0 from all three functions and leave both the payload and the
// output buffer as they were.
void tst_Framing::encodeIgnoresLengthBelowOne()
{
    QFETCH(int, length);
    const std::uint8_t original[kPayloadSize] = {0x50, 0x01, 2, 3, 4, 5, 6, 7};
    std::uint8_t buffer[kPayloadSize];
    std::memcpy(buffer, original, sizeof buffer);
    std::uint8_t out[kWireMax];
    // A fill value that shows up any stray write when the buffer is checked at the end.
    std::memset(out, 0xEE, sizeof out);

    QCOMPARE(frameEncode(kHostMarker, buffer, length, out), 0);
    QCOMPARE(frameSeal(buffer, length), 0);
    QCOMPARE(frameStuff(buffer, length, out), 0);
    QVERIFY(std::memcmp(buffer, original, sizeof buffer) == 0);
    for (std::uint8_t b : out)
        QCOMPARE(b, std::uint8_t(0xEE));
}

// Eight payload bytes all drawn from 0x7E and 0x7D would need 16 stuffed
// bytes; the CRC byte never lets that happen.
void tst_Framing::stuffedPayloadNeverExceedsFifteenBytes()
{
    // The seven bits of the counter pick the seven payload bytes, so all 128 mixes are tried. With
    // bits = 5, bytes 0 and 2 are 7E and the other five are 7D.
    for (int bits = 0; bits < 128; ++bits) {
        std::uint8_t payload[kPayloadSize] = {};
        for (int i = 0; i < 7; ++i)
            payload[i] = (bits >> i) & 1 ? 0x7E : 0x7D;
        std::uint8_t out[kWireMax];
        const int n = frameEncode(kHostMarker, payload, kPayloadSize, out);
        // The seven chosen bytes already take 14 after stuffing, so the limit of 15 holds only if
        // the CRC byte needs no escape. The 2 stands for the start byte and marker.
        QVERIFY2(n <= 2 + 15, qPrintable(QString::number(bits, 2)));
    }
}

void tst_Framing::decode_data()
{
    QTest::addColumn<int>("marker");
    QTest::addColumn<Feed>("feed");
    QTest::addColumn<QByteArray>("wire");
    QTest::addColumn<QList<QByteArray>>("frames");

    // These replies end in 0, although the CRC byte of 50 80 and five zeros would be B7. They are
    // still expected back whole, since the decoder hands out the last byte without checking it;
    // that is left to its caller.
    const QByteArray findReply = bytes({0x7E, 0x5E, 0x50, 0x80, 0, 0, 0, 0, 0, 0});
    const QByteArray versionReply = bytes({0x7E, 0x5E, 0x50, 0x81, 0, 0, 0, 0, 0, 0});

    // Two rules run through these streams. A 7E starts afresh wherever it comes, even after an
    // escape, and the byte after it must be the marker or another 7E, or everything up to the next
    // 7E is skipped. After 7D the next byte is XORed with 0x20, but a second 7D only keeps the
    // escape pending: 7D 7D 41 stores the single byte 61.
    const struct
    {
        const char *name;
        int marker;
        QByteArray wire;
        QList<QByteArray> frames;
    } vectors[] = {
        {"escaped 7E restored, last byte unchecked",
         kDeviceMarker,
         bytes({0x7E, 0x5E, 0x50, 0x82, 0x7D, 0x5E, 0, 0, 0, 0, 0xC3}),
         {bytes({0x7E, 0x5E, 0x50, 0x82, 0x7E, 0, 0, 0, 0, 0xC3})}},
        {"two frames in one stream",
         kDeviceMarker,
         findReply + versionReply,
         {findReply, versionReply}},
        {"frame cut short by 7E",
         kDeviceMarker,
         bytes({0x7E, 0x5E, 0x50, 0x82, 0x00}) + findReply,
         {findReply}},
        {"stray 7E before the frame", kDeviceMarker, bytes({0x7E}) + findReply, {findReply}},
        {"two stray 7E before the frame",
         kDeviceMarker,
         bytes({0x7E, 0x7E}) + findReply,
         {findReply}},
        {"stray 7E between two frames",
         kDeviceMarker,
         findReply + bytes({0x7E}) + versionReply,
         {findReply, versionReply}},
        {"stray 7E before a host frame",
         kHostMarker,
         bytes({0x7E, 0x7E, 0xFF, 0x50, 0x00, 0, 0, 0, 0, 0, 0x97}),
         {bytes({0x7E, 0xFF, 0x50, 0x00, 0, 0, 0, 0, 0, 0x97})}},
        {"7E then neither marker nor 7E drops the frame",
         kDeviceMarker,
         bytes({0x7E, 0x00}) + findReply.mid(1),
         {}},
        {"host frame is not a device frame",
         kDeviceMarker,
         bytes({0x7E, 0xFF, 0x50, 0x00, 0, 0, 0, 0, 0, 0x97}),
         {}},
        {"noise before the frame",
         kDeviceMarker,
         bytes({0x00, 0x5E, 0x7D, 0x41, 0xFF}) + findReply,
         {findReply}},
        {"7D 7D 41 stores 61",
         kDeviceMarker,
         bytes({0x7E, 0x5E, 0x50, 0x7D, 0x7D, 0x41, 0, 0, 0, 0, 0, 0}),
         {bytes({0x7E, 0x5E, 0x50, 0x61, 0, 0, 0, 0, 0, 0})}},
        {"escape then 7E: escape cleared by the new frame",
         kDeviceMarker,
         bytes({0x7E, 0x5E, 0x50, 0x82, 0x7D}) + versionReply,
         {versionReply}},
        {"5E inside a frame is data",
         kDeviceMarker,
         bytes({0x7E, 0x5E, 0x50, 0x5E, 0x5E, 0, 0, 0, 0, 0x5E}),
         {bytes({0x7E, 0x5E, 0x50, 0x5E, 0x5E, 0, 0, 0, 0, 0x5E})}},
        {"escaped 7D restored",
         kDeviceMarker,
         bytes({0x7E, 0x5E, 0x50, 0x82, 0x7D, 0x5D, 1, 2, 3, 4, 5}),
         {bytes({0x7E, 0x5E, 0x50, 0x82, 0x7D, 1, 2, 3, 4, 5})}},
        {"incomplete frame after a whole one",
         kDeviceMarker,
         findReply + bytes({0x7E, 0x5E, 0x50, 0x81}),
         {findReply}},
        {"marker FF decodes host frames",
         kHostMarker,
         bytes({0x7E, 0xFF, 0x50, 0x00, 0, 0, 0, 0, 0, 0x97}),
         {bytes({0x7E, 0xFF, 0x50, 0x00, 0, 0, 0, 0, 0, 0x97})}},
        {"marker FF ignores device frames", kHostMarker, findReply, {}},
    };

    // Each stream is run once per way of feeding, and must give the same frames however it is cut.
    for (const auto &v : vectors) {
        for (const auto &f : kFeeds) {
            QTest::addRow("%s/%s", v.name, f.name) << v.marker << f.feed << v.wire << v.frames;
        }
    }
}

void tst_Framing::decode()
{
    QFETCH(int, marker);
    QFETCH(Feed, feed);
    QFETCH(QByteArray, wire);
    QFETCH(QList<QByteArray>, frames);
    // Comparing whole lists also catches a frame too many, a missing one or a wrong order.
    QCOMPARE(decodeStream(std::uint8_t(marker), wire, feed), frames);
}

void tst_Framing::randomRoundTrip_data()
{
    QTest::addColumn<Feed>("feed");
    for (const auto &f : kFeeds)
        QTest::newRow(f.name) << f.feed;
}

// Many device frames, with line noise between them that holds no start
// byte, decode back to the payloads that were sent.
void tst_Framing::randomRoundTrip()
{
    QFETCH(Feed, feed);
    // The fixed seed gives the same stream on each run and for each feed, so a failure can be
    // repeated.
    QRandomGenerator rng(20240611);
    // Bytes that the framing treats specially come up often.
    const std::uint8_t interesting[] = {kFrameStart, kEscape, kDeviceMarker, kHostMarker,
                                        0x00,        0x5D,    0x50};

    QByteArray wire;
    QList<QByteArray> expected;
    for (int frame = 0; frame < 2000; ++frame) {
        // bounded() leaves out its upper limit: 0 to 3 bytes of noise, so some frames follow each
        // other directly.
        const int noise = rng.bounded(4);
        for (int i = 0; i < noise; ++i) {
            std::uint8_t b = std::uint8_t(rng.bounded(256));
            // A 7E becomes 0x00, so noise cannot open a frame; markers and 7D may still turn up in
            // it.
            wire.append(static_cast<char>(b == kFrameStart ? 0x00 : b));
        }
        std::uint8_t payload[kPayloadSize];
        for (std::uint8_t &b : payload)
            b = rng.bounded(2) ? interesting[rng.bounded(int(std::size(interesting)))]
                               : std::uint8_t(rng.bounded(256));
        std::uint8_t out[kWireMax];
        const int n = frameEncode(kDeviceMarker, payload, kPayloadSize, out);
        QVERIFY(n >= kFrameSize && n <= kWireMax);
        wire.append(reinterpret_cast<const char *>(out), n);
        // Must come after frameEncode, which has by now put the CRC byte over the random value in
        // payload[7]. The decoder should return this sealed, unstuffed form.
        expected.append(bytes({kFrameStart, kDeviceMarker}) +
                        QByteArray(reinterpret_cast<const char *>(payload), kPayloadSize));
    }

    const QList<QByteArray> frames = decodeStream(kDeviceMarker, wire, feed);
    // Checked first, so that the loop below can index both lists alike.
    QCOMPARE(frames.size(), expected.size());
    for (int i = 0; i < frames.size(); ++i) {
        QCOMPARE(frames.at(i), expected.at(i));
        // Skipping the start byte and marker leaves the payload: the CRC runs over its first seven
        // bytes, and its low byte must equal the frame's last, at index 9.
        QCOMPARE(std::uint8_t(frames.at(i).at(9)), std::uint8_t(crc16(data(frames.at(i)) + 2, 7)));
    }
}

// Makes a main() without an application object, which is enough here because nothing needs an
// event loop.
QTEST_APPLESS_MAIN(tst_Framing)
#include "tst_framing.moc"
