#include "recordwriter.h"

RecordWriter::RecordWriter(std::unique_ptr<ResultsLog> opened, QObject *parent)
    : QObject(parent), log(std::move(opened)), logPath(log->path())
{
    thread.setObjectName(QStringLiteral("results log"));
    worker.moveToThread(&thread);
    thread.start();
}

RecordWriter::~RecordWriter()
{
    // Queued after every record: the thread ends once they are written.
    QMetaObject::invokeMethod(
        &worker, [t = &thread] { t->quit(); }, Qt::QueuedConnection);
    thread.wait();
}

void RecordWriter::noteAdapter(const QString &port)
{
    QMetaObject::invokeMethod(
        &worker, [l = log.get(), port] { l->noteAdapter(port); }, Qt::QueuedConnection);
}

void RecordWriter::write(const PortReport &report)
{
    QMetaObject::invokeMethod(
        &worker,
        [this, report] {
            PortReport confirmed = report;
            const bool ok = log->append(report, &confirmed.record);
            const QString error = ok ? QString() : log->errorString();
            // Back on the caller's thread; dropped if the writer is gone.
            QMetaObject::invokeMethod(
                this, [this, confirmed, ok, error] { emit written(confirmed, ok, error); },
                Qt::QueuedConnection);
        },
        Qt::QueuedConnection);
}
