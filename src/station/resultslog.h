// The results log: one JSON object per line for every device that finished,
// whatever its result, appended and on the disk before the face shows the
// result as final. Each record goes out in one write() to a file opened
// with O_APPEND, then fsync(); a process killed mid-record leaves at most a
// torn last line, which the next open() ends with a newline, so that every
// whole record stays parseable. The log only grows: rotating it is the
// user's business.
#ifndef RESULTSLOG_H
#define RESULTSLOG_H

#include "portreport.h"

#include <QHash>
#include <QJsonObject>
#include <QJsonValue>
#include <QSerialPortInfo>
#include <QString>

#include <sys/types.h>
#include <unistd.h>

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
    // errorString() when the log cannot be written.
    bool open(const QString &path, const QString &firmwareFile);
    void close();
    bool isOpen() const { return fd >= 0; }
    QString path() const { return logPath; }
    QString errorString() const { return error; }

    // The adapter behind port, looked up while the port is there (a port that
    // went is no longer listed by the system); the port's record carries it.
    void noteAdapter(const QString &port);
    // Appends the record of report and waits until it is on the disk. False
    // with errorString() when it is not.
    bool append(const PortReport &report);
    // An append() has failed since open(): a face starts no new device.
    bool hasFailed() const { return appendFailed; }

    // The system's write(), which append() goes through: a seam for a test
    // to fail or tear a record where the system will not do it on demand.
    using WriteCall = ssize_t (*)(int fd, const void *bytes, size_t count);
    void setWriteCall(WriteCall call) { writeCall = call; }

    // The record as written: the report's keys plus time (UTC, ISO 8601 with
    // milliseconds), host, file (absolute path), adapter and program ({name,
    // version}).
    QJsonObject record(const PortReport &report, const QJsonValue &adapter) const;
    // USB VID:PID, serial number and description, each null where unknown;
    // null as a whole when nothing is known (a built-in UART, a pseudo-terminal).
    static QJsonValue adapterJson(const QSerialPortInfo &info);

private:
    bool fail(const QString &what);

    int fd = -1;
    QString logPath;
    QString firmware;
    QString error;
    bool appendFailed = false;
    WriteCall writeCall = ::write;
    QHash<QString, QJsonValue> adapters;
};

#endif // RESULTSLOG_H
