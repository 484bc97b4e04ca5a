#include "serialline.h"

#include <QSettings>

namespace {

// Where FTDI's driver keeps each adapter's settings: a key per adapter
// (VID_0403+PID_6001+A12345A), one per instance of it under that (0000),
// and its "Device Parameters": the port's name and the latency timer in ms.
const QString kFtdiDevices =
    QStringLiteral("HKEY_LOCAL_MACHINE\\SYSTEM\\CurrentControlSet\\Enum\\FTDIBUS");
const QString kParameters = QStringLiteral("/Device Parameters/");

} // namespace

// Qt's serial port opens a name that starts with COM in the device namespace
// itself (COM12 as \\.\COM12), the only way COM10 and above open, but only
// when it is written in capitals; Windows' own names are not case-sensitive,
// so com12 is opened as COM12. There is no lock file to make.
bool SerialLine::setOpenName(const QString &name)
{
    const QLatin1String com("COM");
    const bool comName = name.startsWith(com, Qt::CaseInsensitive);
    port.setPortName(comName ? com + name.mid(com.size()) : name);
    return true;
}

// A serial port opens for one handle only: the open another program's
// handle keeps off fails with "access denied", whoever the user. Windows does
// not say who holds it, and has no lock files to tell.
LineFault SerialLine::openError() const
{
    if (port.error() == QSerialPort::PermissionError)
        return faultOf(LineFault::Kind::heldBy);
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

// No call on the handle reads an adapter's latency timer: FTDI's driver
// keeps it in the registry, with the name of the port it made.
void SerialLine::checkAdapterLatency()
{
    QSettings devices(kFtdiDevices, QSettings::NativeFormat);
    for (const QString &device : devices.childGroups()) {
        devices.beginGroup(device);
        for (const QString &instance : devices.childGroups()) {
            const QString parameters = instance + kParameters;
            const QString port = devices.value(parameters + QStringLiteral("PortName")).toString();
            if (port.compare(portName, Qt::CaseInsensitive) != 0)
                continue;
            bool ok = false;
            const int ms = devices.value(parameters + QStringLiteral("LatencyTimer")).toInt(&ok);
            if (ok)
                reportLatency(portName, ms);
            return;
        }
        devices.endGroup();
    }
}

// No call on the handle tells a line hung up from one gone: the library's
// reason is all there is.
LineFault SerialLine::faultReason() const
{
    return libraryFault();
}

// Qt Serial Port 6.4 on Windows must not be waited on for reading while its
// event loop reads the same port: waitForReadyRead() can take a completion
// the loop has already taken, and the program crashes (a read at address 8
// in the port's notifier, seen when a board is unplugged mid-update). What
// the system holds comes with the next turn of the event loop instead.
bool SerialLine::takeWaiting()
{
    return false;
}
