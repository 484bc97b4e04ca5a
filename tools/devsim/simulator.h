// The simulator program's device: the device library on a line of its own
// (a pseudo-terminal it creates, or a real serial port), with a log of what
// the host does and one summary line when the run is over. A board on a
// pseudo-terminal may also show as a link named as the system names a USB
// adapter by its serial number (/dev/serial/by-id), for as long as it is
// plugged in.
#ifndef SIMULATOR_H
#define SIMULATOR_H

#include "devicesim.h"

#include <QElapsedTimer>
#include <QObject>
#include <QString>

class PacedPipe;
class PaceHub;

class Simulator : public QObject
{
    Q_OBJECT

public:
    struct Settings
    {
        DeviceFaults faults;
        quint32 version = 0x00010000; // major in the high half, minor in the low half
        QString outPath;              // where the received image goes; empty: nowhere
        bool pace = false;            // the pseudo-terminal runs at the wire's speed
        int adapterLatencyMs = 0;     // the host's adapter holds the device's bytes this long
        bool quiet = false;
        bool named = false; // the device's path leads its log and summary lines (one of several)
        QString linkDir;    // where the board's by-id style link goes; empty: no link
        QString serial;     // the board's serial number, in its link's name
    };

    static constexpr qint64 kNsPerByte =
        1000000000LL * vorby::kBitsPerByte / vorby::kBaudRate; // 173611 at 57600 baud

    // The paced pipes of a pseudo-terminal read and wait through hub, which
    // is not owned and must outlive the simulator.
    Simulator(const Settings &settings, PaceHub *hub, QObject *parent = nullptr);
    ~Simulator() override;

    // The name of the link of the board with this serial number.
    static QString linkName(const QString &serial);

    // Creates a pseudo-terminal, and the board's link with Settings::linkDir;
    // the host opens devicePath().
    bool openPty();
    // Opens a real serial port at 57600 baud 8N1, no flow control.
    bool openPort(const QString &name);
    QString devicePath() const { return path; }
    QString errorString() const { return lastError; }

    // Ctrl-C: the run ends here.
    void interrupt();
    // The board is pulled out: the run ends here; its link and line go with
    // the simulator.
    void unplug();

    const Settings &boardSettings() const { return settings; }

signals:
    // The host has this board's result, so the board may be pulled: it sent
    // a frame after the end reply, or probed again after an update that
    // failed (the device fell silent, cancelled...).
    void resultTaken();
    void finished(int status);

private:
    void onHostFrame(const HostFrame &frame);
    void onEndReply();
    void onLineLost(const QString &reason);
    void onHungUp();
    void finish(const QString &reason);
    void log(const QString &line) const;
    QString lead() const;

    Settings settings;
    PaceHub *hub;
    DeviceSim device;
    QString path;     // what the host opens: the link, or the pseudo-terminal
    QString linkPath; // the link this simulator made; removed with it
    QString lastError;
    int masterFd = -1; // the pseudo-terminal's master, when relayed (the device owns it otherwise)
    PtyLine pty;       // holds the slave, keeping the line up until the host has opened its side
    bool onPty = false;
    PacedPipe *toDevice = nullptr;
    PacedPipe *toHost = nullptr;
    QElapsedTimer transfer; // from the start request
    qint64 transferNs = -1; // its length once the end reply went out
    bool started = false;
    bool done = false;
    bool deviceHungUp = false;
    bool taken = false; // resultTaken() was emitted
    QString outError;
};

#endif // SIMULATOR_H
