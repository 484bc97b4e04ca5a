// The results log: one JSON object per line for every device that finished,
// whatever its result, appended and on the disk before the face shows the
// result as final. Each record goes out in one write to a file opened for
// appending only, then is flushed to the disk (LogFile, a file per system);
// a process killed mid-record leaves at most a torn last line, which the
// next open() ends with a newline, so that every whole record stays
// parseable. A record is all or nothing: one whose write comes short or
// fails (a full disk) is cut off the file again before the failure is told,
// so that no later record is glued onto a fragment. The log only grows;
// rotating it is the user's business, and a log renamed away (logrotate) is
// followed by name: the next record goes to a new file under the path,
// unless the path has become a link or a file of another user's since the
// start (whose file it is is not looked at on Windows: logfile_windows.cpp).
#ifndef RESULTSLOG_H
#define RESULTSLOG_H

#include "logfile.h"
#include "portreport.h"

#include <QHash>
#include <QJsonObject>
#include <QJsonValue>
#include <QSerialPortInfo>
#include <QString>

class ResultsLog
{
public:
    ResultsLog() = default;
    ~ResultsLog();
    ResultsLog(const ResultsLog &) = delete;
    ResultsLog &operator=(const ResultsLog &) = delete;

    // results.jsonl in the per-user application data folder.
    static QString defaultPath();

    // Opens path for appending (creating it and its folder), ends a torn last
    // line, and names the firmware file every record carries. False with
    // errorString() when the log cannot be written, or path is not a regular
    // file (a FIFO would block until a reader came).
    bool open(const QString &path, const QString &firmwareFile);
    void close();
    bool isOpen() const { return file.isOpen(); }
    QString path() const { return logPath; }
    QString errorString() const { return error; }

    // The adapter behind port, looked up while the port is there (a port that
    // went is no longer listed by the system); the port's record carries it.
    void noteAdapter(const QString &port);
    // Appends the record of report to the file path names now and waits until
    // it is on the disk, and gives its line (without the newline) in *recorded. False with
    // errorString() when it is not; the file then holds nothing of it.
    bool append(const PortReport &report, QByteArray *recorded = nullptr);

    // The system's write, which append() goes through: a seam for a test
    // to fail, hold or tear a record where the system will not do it on
    // demand (LogFile::WriteCall).
    using WriteCall = LogFile::WriteCall;
    void setWriteCall(WriteCall call) { writeCall = call; }

    // The record as written: the report's keys plus time (UTC, ISO 8601 with
    // milliseconds), host, file (absolute path), adapter and program ({name,
    // version}).
    QJsonObject record(const PortReport &report, const QJsonValue &adapter) const;
    // USB VID:PID, serial number and description, each null where unknown;
    // null as a whole when nothing is known (a built-in UART, a pseudo-terminal).
    static QJsonValue adapterJson(const QSerialPortInfo &info);

private:
    // Sets errorString() to what and the system's words for its last error
    // (or error); false.
    bool fail(const QString &what);
    bool fail(const QString &what, int error);
    // Opens logPath anew and makes it the log; the log open before stays
    // when it cannot. Reopening (the path names another file than the one
    // open), a link or a file of another user's there is refused.
    bool openFile(bool reopening);
    // Says the path has become a link; false.
    bool refuseLink();
    // The path names another file than the one open (rotated): opens that.
    bool followPath();
    // Cuts the file back to size at, dropping a record cut short; remembered
    // and tried again before the next record when it cannot.
    bool cutBack(qint64 at);

    LogFile file;
    LogFile::Look opened;   // which file is open, to tell when the path names another
    QString linkAtStart;    // the path was this link at the first open: followed on reopening
    qint64 fragmentAt = -1; // where a record cut short begins that is still there
    QString logPath;
    QString firmware;
    QString error;
    WriteCall writeCall = LogFile::systemWrite;
    QHash<QString, QJsonValue> adapters;
};

#endif // RESULTSLOG_H
