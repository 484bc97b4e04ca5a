#include "serialline.h"

// Qt's serial port opens a name that starts with COM in the device namespace
// itself (COM12 as \\.\COM12), the only way COM10 and above open; there is
// no lock file to make.
bool SerialLine::setOpenName(const QString &name)
{
    port.setPortName(name);
    return true;
}

// Windows does not say who holds a port another program has open (the open
// fails with "access denied"), nor has it lock files: the library's reason
// is all there is.
LineFault SerialLine::openError() const
{
    return libraryFault();
}

// Windows opens a serial port for one handle only, whoever the user: the
// open itself kept every other opener off.
LineFault SerialLine::lockLine()
{
    return LineFault();
}

// The serial library opens the handle for overlapped writes of its own,
// which a plain write beside them must not use: every byte goes through the
// port's queue.
qint64 SerialLine::writeNow(const char *, qint64)
{
    return 0;
}

// Windows keeps an adapter's latency timer in its driver's settings, which
// no call on the handle reads: nothing is said.
void SerialLine::checkAdapterLatency() {}

// No call on the handle tells a line hung up from one gone: the library's
// reason is all there is.
LineFault SerialLine::faultReason() const
{
    return libraryFault();
}
