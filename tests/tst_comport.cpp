// COM ports of the Windows build under Wine, on pseudo-terminals whose other
// ends are simulated devices of this machine's Linux build: tests/wineport.sh
// starts vorby-devsim, maps a port to each of its pseudo-terminals with
// scripts/wine and names them in VORBY_COM_PORTS. The ports are listed as the
// system's, a request written to one reaches its device, and the device's
// reply is read, told by readyRead on one port and by waitForReadyRead on
// the other. A port each: Qt Serial Port 6.4's notifier can hand
// waitForReadyRead a completion that the event loop took already, on a port
// read both ways.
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

// How the test learns that bytes came in; each way reads a port of its own,
// the one of its number in VORBY_COM_PORTS.
enum class ReadPath
{
    Signal, // readyRead, from the event loop
    Wait,   // waitForReadyRead, blocking
    Count
};

QStringList portNames()
{
    return qEnvironmentVariable("VORBY_COM_PORTS").split(QLatin1Char(' '), Qt::SkipEmptyParts);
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
    void listsThePorts();
    void readsTheReply_data();
    void readsTheReply();
    void cleanup();

private:
    void takeReply();

    QSerialPort port_;
    FrameDecoder decoder_;
    int replyType_ = -1;
};

void TestComPort::initTestCase()
{
    QCOMPARE(portNames().size(), int(ReadPath::Count));
}

void TestComPort::listsThePorts()
{
    QStringList names;
    for (const QSerialPortInfo &info : QSerialPortInfo::availablePorts())
        names << info.portName();
    for (const QString &name : portNames())
        QVERIFY2(names.contains(name),
                 qPrintable(name + QLatin1String(" not in: ") + names.join(' ')));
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
    port_.setPortName(portNames().at(int(path)));
    port_.setBaudRate(kBaudRate);
    port_.setDataBits(QSerialPort::Data8);
    port_.setParity(QSerialPort::NoParity);
    port_.setStopBits(QSerialPort::OneStop);
    port_.setFlowControl(QSerialPort::NoFlowControl);
    QVERIFY2(port_.open(QIODevice::ReadWrite), qPrintable(port_.errorString()));
    frameDecoderInit(&decoder_, kDeviceMarker);
    replyType_ = -1;
    if (path == ReadPath::Signal)
        connect(&port_, &QSerialPort::readyRead, this, &TestComPort::takeReply);

    const QByteArray frame = requestFrame(request);
    QCOMPARE(port_.write(frame), qint64(frame.size()));
    if (path == ReadPath::Signal) {
        QTRY_COMPARE_WITH_TIMEOUT(replyType_, int(typeByte(reply)), kReplyWaitMs);
    } else {
        const QDeadlineTimer deadline(kReplyWaitMs);
        while (replyType_ < 0 && port_.waitForReadyRead(int(deadline.remainingTime())))
            takeReply();
        QCOMPARE(replyType_, int(typeByte(reply)));
    }
}

// Each row opens its port afresh; closing it ends that device.
void TestComPort::cleanup()
{
    port_.disconnect(this);
    port_.close();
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
