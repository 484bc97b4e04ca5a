// One serial line as the update engine uses it: opened with the protocol's
// settings and locked against every other opener, the driver's low-latency
// mode asked for and put back on close, bytes handed to the line at once,
// and what the system says about the line: why it will not open, why it
// was lost, which other programs have it open, an adapter that slows
// updates down. It knows nothing of frames or states.
#ifndef SERIALLINE_H
#define SERIALLINE_H

#include "linefault.h"
#include "serialflags.h"
#include "slowadapter.h"

#include <QObject>
#include <QSerialPort>
#include <QString>

#include <optional>

class SerialLine : public QObject
{
    Q_OBJECT

public:
    explicit SerialLine(QObject *parent = nullptr);
    ~SerialLine() override;

    // Opens name (a bare name such as ttyUSB0, or a path) for reading and
    // writing, takes the lock that keeps every other update off it, and sets
    // the line up: 57600 baud 8N1, no flow control, low latency where the
    // driver has it. When it is the line already open, keeps it. False, and
    // fault() says why, when it will not open.
    bool open(const QString &name);
    // Puts the driver's flag word back as it was found and closes.
    void close();
    bool isOpen() const { return port.isOpen(); }
    QString name() const { return portName; }
    // Why the last open() or write() failed.
    LineFault fault() const { return why; }

    // Where the driver's flags are read and written; nullptr: the system's.
    // The object must outlive the line it was used on.
    void setSerialFlags(SerialFlags *flags);

    qint64 read(char *data, qint64 max) { return port.read(data, max); }
    qint64 bytesAvailable() const { return port.bytesAvailable(); }
    // Takes what the system holds for the line now, without waiting for the
    // event loop to come round to it: readyRead() comes for it at once. True
    // when there was something.
    bool readPending();
    // Hands count bytes to the line: at once when nothing waits before them,
    // else queued behind what waits (a full line is back-pressure, not a
    // failure). False when the line refused them: it is closed then, and
    // fault() says why.
    bool write(const char *bytes, qint64 count);

    // The other processes that have this line open, sorted by pid; none when
    // there are none, or the system does not say (no /proc).
    QList<PortUser> otherUsers() const;

signals:
    void readyRead();
    // The line failed under a read or a write (hung up, unplugged): it is
    // closed already, and why says what the system said.
    void lost(const LineFault &why);
    // Once per line opened whose adapter slows updates down.
    void adapterSlow(const SlowAdapter &adapter);

private:
    // An adapter that holds replies longer than this is worth a word: each
    // 4-byte round of the update waits for it.
    static constexpr int kLatencyWarnMs = 2;

    static LineFault faultOf(LineFault::Kind kind);
    LineFault libraryFault() const;
    void setLowLatency();
    void reportLatency(const QString &tty, int ms);
    void onError(QSerialPort::SerialPortError error);

    // Each system's own (serialline_posix.cpp, serialline_windows.cpp).
    // Gives the port the name to open name by; false, and why says why,
    // when it has none.
    bool setOpenName(const QString &name);
    // Why the port would not open: the library's reason, or the culprit.
    LineFault openError() const;
    // Keeps every other opener off the open line; none, or why not.
    LineFault lockLine();
    // Hands what the line takes now straight to it: how many bytes it took,
    // or -1 when it refused them (the line is closed, why says why).
    qint64 writeNow(const char *bytes, qint64 count);
    // Says adapterSlow() when the system tells of a slow adapter.
    void checkAdapterLatency();
    // Why the line failed, from the line itself; none: it is there and working.
    LineFault faultReason() const;
    // Takes into the port's buffer what the system holds for it now, without
    // waiting: false when nothing came.
    bool takeWaiting();

    QSerialPort port;
    QString portName;
    LineFault why;
    SerialFlags systemSerialFlags;
    SerialFlags *serialFlags = &systemSerialFlags;
    std::optional<int> savedSerialFlags; // the flags before low latency was added; none: untouched
    bool writing = false;                // inside write(): a fault is write()'s to report...
    LineFault writeFault;                // ...this one
};

#endif // SERIALLINE_H
