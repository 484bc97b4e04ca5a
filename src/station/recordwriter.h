// The results log's own thread: each record is written and synced to the disk
// there, never on the thread of the event loop that serves the ports and the
// window (an fsync on an SD card or a busy disk takes hundreds of
// milliseconds). Records are written in the order given, and each one is
// confirmed back on the caller's thread with written(), so that a face shows
// a result only once it is on the disk.
//
// A record the log does not take (a full disk, an I/O error, a path taken
// over) is not dropped: it stays first in line and is tried again every
// kRetryMs, the records after it waiting behind it, until the log takes it.
// refused() says why, once each time the log stops taking records.
//
// The program's end must not wait on the disk: abandon() lets the writer
// write nothing more, and the writer's end waits for a write under way only
// so long (kStuckWriteMs); a thread stuck in the system's write or sync is
// left behind for the process's end to take (leftThreadBehind()).
#ifndef RECORDWRITER_H
#define RECORDWRITER_H

#include "portreport.h"
#include "resultslog.h"

#include <QByteArray>
#include <QObject>
#include <QString>

#include <memory>

class QThread;

class RecordWriter : public QObject
{
    Q_OBJECT

public:
    // A record the log refused is tried again this often.
    static constexpr int kRetryMs = 1000;
    // At its end, the writer waits this long for a write under way.
    static constexpr int kStuckWriteMs = 2000;

    // log: open; from now on only the writer's thread touches it.
    explicit RecordWriter(std::unique_ptr<ResultsLog> log, QObject *parent = nullptr);
    // Writes what is still queued, unless abandon() came first, and waits at
    // most kStuckWriteMs for a write that does not come back.
    ~RecordWriter() override;

    QString path() const { return logPath; }

    // A writer's end left its thread in a write the disk has not given back.
    // The program then ends with _exit() once its output is flushed: the
    // exit handlers and static destructors would run beside that thread, and
    // some wait for every thread to stop (LeakSanitizer's check), which a
    // thread waiting on the disk never does.
    static bool leftThreadBehind();

    // Looks up the adapter behind port now, while the port is there; the
    // port's next record carries it.
    void noteAdapter(const QString &port);
    // Queues the record of report; written() confirms it.
    void write(const PortReport &report);
    // Writes nothing more from now on (a write under way may still land):
    // written() comes no more.
    void abandon();
    // The record of report as the log would write it, now, as one line of
    // JSON without the newline: for a record that will not reach the log.
    QByteArray recordLine(const PortReport &report) const;

signals:
    // The record of report is on the disk; report.record holds it as written.
    void written(const PortReport &report);
    // The log does not take the next record (error says why): it and the
    // ones after it are kept and tried again.
    void refused(const QString &error);

private:
    struct Shared;

    std::shared_ptr<Shared> shared; // the two threads' common part
    QThread *thread;                // left behind, not deleted, when stuck in a write
    QString logPath;
};

#endif // RECORDWRITER_H
