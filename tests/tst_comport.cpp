// A COM port of the Windows build under Wine, on a pseudo-terminal whose
// other end is the simulated device of this machine's Linux build:
// tests/wineport.sh starts vorby-devsim, maps the port to its pseudo-terminal
// with scripts/wine and names it in VORBY_COM_PORT. The port is listed as the
// system's, a request written to it reaches the device, and the device's
// reply is read, told by readyRead and by waitForReadyRead alike.
#include "framing.h"
#include "messages.h"

#include <QDeadlineTimer>
#include <QSerialPort>
#include <QSerialPortInfo>
#include <QtTest>

#include <cstdint>

using namespace vorby;

namespace {

// How long a reply may take: generous, the machine is shared and Wine slow.
constexpr int kReplyWaitMs = 20000;

// How the test learns that bytes came in.
enum class ReadPath
{
    Signal, // readyRead, from the event loop
    Wait    // waitForReadyRead, blocking
};

QString portName()
{
    return qEnvironmentVariable("VORBY_COM_PORT");
}

QByteArray requestFrame(MessageType type)
{
    std::uint8_t payload[kPayloadSize] = {kMessageTag, typeByte(type)};
    std::uint8_t wire[kWireMax];
    const int size = frameEncode(kHostMarker, payload, kPayloadSize, wire);
    return QByteArray(reinterpret_cast<const char *>(wire), size);
}

} // namespace

Q_DECLARE_METATYPE(ReadPath)
Q_DECLARE_METATYPE(vorby::MessageType)

class TestComPort : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void listsThePort();
    void readsTheReply_data();
    void readsTheReply();

private:
    void takeReply();

    // One port for the whole test: the simulated device ends when the host
    // closes its line.
    QSerialPort port_;
    FrameDecoder decoder_;
    int replyType_ = -1;
};

void TestComPort::initTestCase()
{
    QVERIFY2(!portName().isEmpty(), "VORBY_COM_PORT names no port: tests/wineport.sh runs this");
    port_.setPortName(portName());
    port_.setBaudRate(kBaudRate);
    port_.setDataBits(QSerialPort::Data8);
    port_.setParity(QSerialPort::NoParity);
    port_.setStopBits(QSerialPort::OneStop);
    port_.setFlowControl(QSerialPort::NoFlowControl);
    QVERIFY2(port_.open(QIODevice::ReadWrite), qPrintable(port_.errorString()));
}

void TestComPort::listsThePort()
{
    QStringList names;
    for (const QSerialPortInfo &info : QSerialPortInfo::availablePorts())
        names << info.portName();
    QVERIFY2(names.contains(portName()), qPrintable(names.join(' ')));
}

void TestComPort::readsTheReply_data()
{
    QTest::addColumn<ReadPath>("path");
    QTest::addColumn<MessageType>("request");
    QTest::addColumn<MessageType>("reply");
    QTest::newRow("find, readyRead")
        << ReadPath::Signal << MessageType::findRequest << MessageType::findReply;
    QTest::newRow("version, waitForReadyRead")
        << ReadPath::Wait << MessageType::versionRequest << MessageType::versionReply;
}

void TestComPort::readsTheReply()
{
    QFETCH(ReadPath, path);
    QFETCH(MessageType, request);
    QFETCH(MessageType, reply);
    frameDecoderInit(&decoder_, kDeviceMarker);
    replyType_ = -1;
    QMetaObject::Connection readyRead;
    if (path == ReadPath::Signal)
        readyRead = connect(&port_, &QSerialPort::readyRead, this, &TestComPort::takeReply);

    const QByteArray frame = requestFrame(request);
    QCOMPARE(port_.write(frame), qint64(frame.size()));
    if (path == ReadPath::Signal) {
        QTRY_COMPARE_WITH_TIMEOUT(replyType_, int(typeByte(reply)), kReplyWaitMs);
        disconnect(readyRead);
        return;
    }
    const QDeadlineTimer deadline(kReplyWaitMs);
    while (replyType_ < 0 && port_.waitForReadyRead(int(deadline.remainingTime())))
        takeReply();
    QCOMPARE(replyType_, int(typeByte(reply)));
}

// Feeds what came in to the decoder; the first whole frame's type is the reply.
void TestComPort::takeReply()
{
    for (char c : port_.readAll()) {
        if (replyType_ < 0 && frameDecoderPut(&decoder_, static_cast<std::uint8_t>(c)))
            replyType_ = decoder_.rxFrame[2 + kTypeByte];
    }
}

QTEST_GUILESS_MAIN(TestComPort)
#include "tst_comport.moc"
