// The results log's own thread: each record is written and synced to the disk
// there, never on the thread of the event loop that serves the ports and the
// window (an fsync on an SD card or a busy disk takes hundreds of
// milliseconds). Records are written in the order given, and each one is
// confirmed back on the caller's thread with written(), so that a face shows
// a result only once it is on the disk.
#ifndef RECORDWRITER_H
#define RECORDWRITER_H

#include "portreport.h"
#include "resultslog.h"

#include <QObject>
#include <QString>
#include <QThread>

#include <memory>

class RecordWriter : public QObject
{
    Q_OBJECT

public:
    // log: open; from now on only the writer's thread touches it.
    explicit RecordWriter(std::unique_ptr<ResultsLog> log, QObject *parent = nullptr);
    // Writes what is still queued, then the thread ends: no record is lost.
    ~RecordWriter() override;

    QString path() const { return logPath; }

    // Looks up the adapter behind port now, while the port is there; the
    // port's next record carries it.
    void noteAdapter(const QString &port);
    // Queues the record of report; written() confirms it.
    void write(const PortReport &report);

signals:
    // The record of report is on the disk (ok; report.record holds it as
    // written), or could not be written (error says why).
    void written(const PortReport &report, bool ok, const QString &error);

private:
    QThread thread;
    QObject worker; // lives in thread; the log's calls run as its events
    std::unique_ptr<ResultsLog> log;
    QString logPath;
};

#endif // RECORDWRITER_H
