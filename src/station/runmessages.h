// Every line a face shows about a run, worded once: the command line, the
// station window and the HTTP face print these and compose none of their
// own. Sizes are said one way everywhere: the file is what is on the disk,
// the image is what the device gets (the file padded to whole 4-byte
// packets); progress counts the file's bytes sent, a summary names both.
#ifndef RUNMESSAGES_H
#define RUNMESSAGES_H

#include "portreport.h"
#include "updater.h"

#include <QByteArray>
#include <QDateTime>
#include <QString>

class RunMessages
{
public:
    // What a finished run knows beside its engine's result.
    struct Facts
    {
        double seconds = 0;          // from opening the port to the result
        qint64 fileSize = 0;         // bytes of the firmware file
        qint64 imageSize = 0;        // bytes the device received: the padded image
        QByteArray sha256Hex;        // of that image
        int findTimeoutMs = 0;       // the time a device had to answer
        qint32 offset = 0;           // the last offset answered
        bool badOffsetAsked = false; // the device asked for an offset that names no byte...
        qint32 badOffset = 0;        // ...this one, and has asked for no good one since
        bool pathLost = false;       // the port's path went away
    };

    // "port: what": every line starts with the port, shown escaped so that a
    // line stays one line and lines of several ports can be sorted.
    static QString line(const QString &port, const QString &what);

    // A run's result in words, without the port.
    static QString outcome(const Updater::Result &result, const Facts &facts);

    // What the system said of a line: why it would not open or was lost
    // ("busy (held by another program: picocom (pid 4242))").
    static QString lineFault(const LineFault &fault);
    // The programs that have a port open, after a silence: "another program
    // has this port open: picocom (pid 4242)"; empty when there are none.
    static QString otherPrograms(const QList<PortUser> &users);
    // Why the firmware file could not be opened or read.
    static QString fileFault(const FileFault &fault);
    // An adapter that slows updates down, with the fix: "ttyUSB0: the
    // adapter holds replies 16 ms; updates run about 8 times slower (echo 1
    // | sudo tee /sys/class/tty/ttyUSB0/device/latency_timer)".
    static QString slowAdapter(const SlowAdapter &adapter);
    // The fix alone, where the system keeps the adapter's latency timer:
    // each system's own (runmessages_posix.cpp, runmessages_windows.cpp).
    static QString latencyFix(const SlowAdapter &adapter);
    // Why no image could be taken from the file.
    static QString imageNotTaken(SnapshotLoader::Failure failure, const FileFault &fault);

    // The lines of a run under way and between runs, without the port.
    static QString looking();
    static QString found(const QByteArray &versionHex);
    // A live line: " 42 % (3360 of 8001 file bytes, 1142 B/s, 0:04 left)";
    // pace is empty until there is anything to measure.
    static QString progress(int percent, qint32 offset, qint32 fileSize, const QString &pace);
    // A logged step: "40 %, 1142 B/s, 0:04 left".
    static QString progressStep(int percent, const QString &pace);
    // "1142 B/s, 0:35 left", from the file bytes sent in so many nanoseconds.
    static QString pace(qint32 offset, qint32 fileSize, qint64 ns);
    // A board that answered seconds after its update, within the settle time.
    static QString leftAlone(double seconds);
    // A port whose boards failed failures times in a row: the next is tried
    // only once the port has been silent for the settle time.
    static QString waitForRemoval(int failures);
    static QString readyForNext();
    // Between runs the port is not watched, for this reason, and no board is
    // noticed on it; it is tried again until it opens...
    static QString notWatched(const QString &reason);
    // ...and then it is.
    static QString watchedAgain();
    // Silent long enough, but the station holds new devices (why as holding() said it).
    static QString held(const QString &why);
    // Stopped before its port was opened: nothing reached the device.
    static QString stoppedUnopened();

    // The totals of several runs: "updated 12, failed 1, stopped 0", then
    // ", left alone 2" when any board was, and ", updated but NOT in the
    // results log 3" for boards updated whose record is not on the disk
    // (not among the updated before it).
    static QString tally(int updated, int failed, int stopped, int leftAlone, int updatedNotLogged);
    // The station's figures as every face shows them: "240" or "-" (no
    // pace yet), "92.3 %" or "-" (no board tried yet)...
    static QString boardsPerHour(double perHour);
    static QString firstPassYield(double yield);
    // ...and together: "boards per hour 240, first-pass yield 92.3 %".
    static QString figures(double perHour, double yield);

    // A socket of the line, in a few words without its name.
    // The device's version as it says it, major.minor: 00000100 is 1.0.
    static QString deviceVersion(const QByteArray &versionHex);
    // A run's time: "8.1 s" under a minute, then "1:02", "1:02:03".
    static QString runTime(double seconds);
    // A time of day on the station's clock: 12:04:31.
    static QString clock(const QDateTime &at);
    // A result and when it came: "updated 12:04:31", "failed 12:04:31".
    static QString resultAt(const PortReport &report);
    // "updated 12:04:31 in 8.1 s"
    static QString updatedIn(const QString &resultAt, double seconds);
    // "failed 12:04:31: device cancelled the update at offset 4092"
    static QString because(const QString &resultAt, const QString &reason);
    static QString emptySocket(const QString &last);
    static QString waitingForBoard();
    static QString updating(const QByteArray &versionHex, int percent);
    static QString unplugged(const QString &last);
    // Beside a result whose record is not in the log.
    static QString notLogged();
    // Why no new device is started while records wait for the log: records
    // not on the disk yet...
    static QString logBehind(int records);
    // ...or one the log refused (error says why), kept and tried again.
    static QString logRefused(const QString &error);
    // The log has every record: new devices are started again.
    static QString logCaughtUp();
    // The program ends with records the log did not take (why): so many,
    // and where they went instead.
    static QString notWritten(int records, const QString &why, const QString &where);

    // The station's notices.
    static QString alias(const QString &path, const QString &servedBy);
    static QString unusablePath(const QString &path);
    static QString fileMoved(const QString &fileName, const QByteArray &sha256Hex);

private:
    static QString what(const Updater::Result &result, const Facts &facts);
    static QString stage(Updater::State state, qint32 offset);
    static QString process(const PortUser &user);
};

#endif // RUNMESSAGES_H
