#include "serialline.h"

#include "messages.h"
#include "portpath.h"
#include "portusers.h"

#include <algorithm>

using namespace vorby;

SerialLine::SerialLine(QObject *parent) : QObject(parent)
{
    connect(&port, &QSerialPort::readyRead, this, &SerialLine::readyRead);
    connect(&port, &QSerialPort::errorOccurred, this, &SerialLine::onError);
}

SerialLine::~SerialLine()
{
    close();
}

bool SerialLine::open(const QString &name)
{
    if (port.isOpen() && name == portName)
        return true;
    close();
    why = LineFault();
    if (name.isEmpty()) {
        why = faultOf(LineFault::Kind::noPortChosen);
        return false;
    }
    portName = name;
    if (!setOpenName(name))
        return false;
    // Set before the open, the line's settings go with the open's own, in
    // one go: set after it, each would be read and written back on its own.
    port.setBaudRate(kBaudRate);
    port.setFlowControl(QSerialPort::NoFlowControl);
    port.setParity(QSerialPort::NoParity);
    port.setDataBits(QSerialPort::Data8);
    port.setStopBits(QSerialPort::OneStop);
    if (!port.open(QIODevice::ReadWrite)) {
        why = openError();
        return false;
    }
    why = lockLine();
    if (why.kind != LineFault::Kind::none) {
        port.close();
        return false;
    }
    setLowLatency();
    checkAdapterLatency();
    return true;
}

void SerialLine::close()
{
    if (!port.isOpen())
        return;
    // The line is left as it was found: other programs may not want low latency.
    if (savedSerialFlags)
        serialFlags->set(port.handle(), *savedSerialFlags);
    savedSerialFlags.reset();
    port.close();
}

void SerialLine::setSerialFlags(SerialFlags *flags)
{
    serialFlags = flags ? flags : &systemSerialFlags;
}

LineFault SerialLine::faultOf(LineFault::Kind kind)
{
    LineFault fault;
    fault.kind = kind;
    return fault;
}

// What the serial library says, for want of a better word from the system.
LineFault SerialLine::libraryFault() const
{
    LineFault library = faultOf(LineFault::Kind::system);
    library.systemText = port.errorString();
    return library;
}

QList<PortUser> SerialLine::otherUsers() const
{
    QList<PortUser> users;
    for (const qint64 pid : PortUsers::openersOf(portPath(portName)))
        users.append(PortUsers::user(pid));
    return users;
}

// USB-serial adapters hold what they receive until their latency timer runs
// out (16 ms by default on FTDI chips), and every 4-byte round waits for it.
// Low-latency mode asks the driver for the shortest wait. Best effort: a
// pseudo-terminal or a driver without it is used as it is.
void SerialLine::setLowLatency()
{
    const std::optional<int> before = serialFlags->get(port.handle());
    if (!before || (*before & SerialFlags::kLowLatency))
        return;
    if (serialFlags->set(port.handle(), *before | SerialFlags::kLowLatency))
        savedSerialFlags = before;
}

// Only an adapter that holds replies longer than kLatencyWarnMs is worth
// a word.
void SerialLine::reportLatency(const QString &tty, int ms)
{
    if (ms <= kLatencyWarnMs)
        return;
    const int slower = std::max(2, int(ms / kRoundWireMs));
    emit adapterSlow(SlowAdapter{tty, ms, slower});
}

// Qt's serial port queues every write and hands it to the line on a later
// turn of the event loop, or in flush(), which polls first; either way it
// watches the port for room until the queue is empty. With nothing queued
// before them, the bytes go to the line at once, one system call a frame.
bool SerialLine::write(const char *bytes, qint64 count)
{
    if (!port.isOpen()) {
        why = faultOf(LineFault::Kind::notOpen);
        return false;
    }
    const qint64 taken = writeNow(bytes, count);
    if (taken < 0)
        return false;
    if (taken == count)
        return true;
    // The rest waits in the port, which writes it when the line takes bytes
    // again or meets the reason it cannot: that reason is this write's.
    writing = true;
    writeFault = LineFault();
    const qint64 rest = count - taken;
    const bool queued = port.write(bytes + taken, rest) == rest;
    // Hand the bytes to the line now rather than on the next event-loop
    // turn: the device is waiting for them.
    if (queued)
        port.flush();
    writing = false;
    if (queued && writeFault.kind == LineFault::Kind::none)
        return true;
    why = writeFault.kind == LineFault::Kind::none ? libraryFault() : writeFault;
    close();
    return false;
}

bool SerialLine::readPending()
{
    if (!port.isOpen())
        return false;
    const qint64 before = port.bytesAvailable();
    // With nothing to read this says TimeoutError, which is no fault of the
    // line and must not stay behind for the next call to trip over.
    if (!takeWaiting() && port.error() == QSerialPort::TimeoutError)
        port.clearError();
    return port.isOpen() && port.bytesAvailable() != before;
}

void SerialLine::onError(QSerialPort::SerialPortError error)
{
    const bool lineFault = error == QSerialPort::ResourceError || error == QSerialPort::ReadError ||
                           error == QSerialPort::WriteError;
    if (!lineFault || !port.isOpen())
        return;
    const LineFault reason = faultReason();
    if (reason.kind == LineFault::Kind::none) {
        // The line is there and will take bytes again: a full output buffer
        // is back-pressure, not a loss. The bytes stay queued in the port and
        // the engine's response time judges a device that never reads them.
        port.clearError();
        return;
    }
    if (writing) {
        writeFault = reason;
        return;
    }
    // Qt keeps raising the error until the port is closed, so close it now.
    close();
    emit lost(reason);
}
