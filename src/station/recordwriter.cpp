#include "recordwriter.h"

#include <QJsonDocument>
#include <QList>
#include <QMutex>
#include <QThread>
#include <QTimer>

#include <atomic>
#include <deque>

namespace {

// The threads left stuck in the system's write or sync, with their logs
// and records: kept where they can be found rather than lost track of, and
// never destroyed, so that they stay reachable after the program's statics
// have gone.
QList<QThread *> &leftBehind()
{
    static auto *const threads = new QList<QThread *>;
    return *threads;
}

} // namespace

struct RecordWriter::Shared
{
    std::unique_ptr<ResultsLog> log;
    QObject *worker = nullptr;      // lives in the thread; the log's calls run as its events
    std::deque<PortReport> waiting; // the thread's: the records not written yet, in order
    bool refusing = false;          // the thread's: the log refused the first of them...
    bool retryDue = false;          // ...and it is tried again when the retry comes
    std::atomic<bool> abandoned = false;
    QMutex ownerGuard;
    RecordWriter *owner = nullptr; // told on its own thread; null once it wants no more

    // Runs fn on the owner's thread, unless the owner is gone or wants no
    // more, when it comes to run too: a record confirmed just before
    // abandon() has been given up with the others, and is not told twice.
    template <typename Fn> void tell(Fn fn)
    {
        const QMutexLocker locked(&ownerGuard);
        if (owner)
            QMetaObject::invokeMethod(
                owner,
                [this, o = owner, fn] {
                    if (!abandoned)
                        fn(o);
                },
                Qt::QueuedConnection);
    }

    // Writes the records waiting, in order, until one is refused: that one
    // is tried again in kRetryMs, with the ones behind it.
    static void drain(const std::shared_ptr<Shared> &self)
    {
        self->retryDue = false;
        while (!self->waiting.empty() && !self->abandoned) {
            PortReport confirmed = self->waiting.front();
            if (!self->log->append(self->waiting.front(), &confirmed.record)) {
                if (!self->refusing) {
                    self->refusing = true;
                    self->tell([error = self->log->errorString()](RecordWriter *o) {
                        emit o->refused(error);
                    });
                }
                self->retryDue = true;
                QTimer::singleShot(kRetryMs, self->worker, [self] { drain(self); });
                return;
            }
            self->refusing = false;
            self->waiting.pop_front();
            self->tell([confirmed](RecordWriter *o) { emit o->written(confirmed); });
        }
    }
};

RecordWriter::RecordWriter(std::unique_ptr<ResultsLog> opened, QObject *parent)
    : QObject(parent), shared(std::make_shared<Shared>()), thread(new QThread),
      logPath(opened->path())
{
    shared->log = std::move(opened);
    shared->owner = this;
    shared->worker = new QObject;
    thread->setObjectName(QStringLiteral("results log"));
    shared->worker->moveToThread(thread);
    connect(thread, &QThread::finished, shared->worker, &QObject::deleteLater);
    thread->start();
}

RecordWriter::~RecordWriter()
{
    const bool given = shared->abandoned;
    {
        const QMutexLocker locked(&shared->ownerGuard);
        shared->owner = nullptr;
    }
    // Queued after every record: the thread ends once they are written, or
    // the log refused one (the station gives such records up before, saying so).
    QMetaObject::invokeMethod(
        shared->worker, [t = thread] { t->quit(); }, Qt::QueuedConnection);
    if (given && !thread->wait(kStuckWriteMs)) {
        // Stuck in the system's write or sync: the thread, its log and its
        // records are left to the end of the process.
        leftBehind().append(thread);
        return;
    }
    thread->wait();
    delete thread;
}

bool RecordWriter::leftThreadBehind()
{
    return !leftBehind().isEmpty();
}

void RecordWriter::noteAdapter(const QString &port)
{
    QMetaObject::invokeMethod(
        shared->worker, [s = shared, port] { s->log->noteAdapter(port); }, Qt::QueuedConnection);
}

void RecordWriter::write(const PortReport &report)
{
    if (shared->abandoned)
        return;
    QMetaObject::invokeMethod(
        shared->worker,
        [s = shared, report] {
            s->waiting.push_back(report);
            if (!s->retryDue)
                Shared::drain(s);
        },
        Qt::QueuedConnection);
}

void RecordWriter::abandon()
{
    shared->abandoned = true;
    const QMutexLocker locked(&shared->ownerGuard);
    shared->owner = nullptr;
}

QByteArray RecordWriter::recordLine(const PortReport &report) const
{
    // Only the firmware's name is read from the log, set before the thread began.
    return QJsonDocument(shared->log->record(report, QJsonValue(QJsonValue::Null)))
        .toJson(QJsonDocument::Compact);
}
