// The command line's standard streams on a real pipe of the system's: a
// reader that stalls never makes a write wait, nothing queued is dropped or
// reordered, a reader that went away is a broken pipe, and a stderr that is
// a pipe is no terminal and has no width. It runs wherever the program
// does, under Wine too.
#include "console.h"
#include "outputqueue.h"
#include "pipepair.h"

#include <QSignalSpy>
#include <QTest>

#include <cerrno>

namespace {

constexpr int kLineBytes = 1000;
// Far more than any pipe's buffer and the queue's bound together.
constexpr int kMostLines = 10000;
constexpr int kWaitMs = 60000;

} // namespace

class TestCliStreams : public QObject
{
    Q_OBJECT

private slots:
    void stalledReaderWaitsNotTheQueue();
    void goneReaderIsABrokenPipe();
    void pipedStderrIsNoTerminal();
};

// Lines are pushed until the queue says it is backlogged: each push returns,
// though nobody reads. Once the reader takes everything, the queue says it
// is clear, and the reader has had every line, in order.
void TestCliStreams::stalledReaderWaitsNotTheQueue()
{
    PipePair pipe;
    QVERIFY(pipe.isOpen());
    OutputQueue queue(pipe.writer());
    QSignalSpy backlog(&queue, &OutputQueue::backlogged);
    QSignalSpy failed(&queue, &OutputQueue::failed);
    const QByteArray line = QByteArray(kLineBytes - 1, 'x') + '\n';
    QByteArray pushed;
    for (int i = 0; i < kMostLines && backlog.isEmpty(); ++i) {
        const QByteArray numbered = QByteArray::number(i) + line.mid(8);
        queue.push(numbered);
        pushed += numbered;
    }
    QCOMPARE(backlog.count(), 1);
    QCOMPARE(backlog.at(0).at(0).toBool(), true);
    QByteArray got = pipe.readAvailable();
    QVERIFY2(got.size() < pushed.size(), "the pipe took every line: nothing was queued");
    QVERIFY(QTest::qWaitFor(
        [&] {
            got += pipe.readAvailable();
            return backlog.count() == 2;
        },
        kWaitMs));
    QCOMPARE(backlog.at(1).at(0).toBool(), false);
    got += pipe.readAvailable();
    QCOMPARE(got.size(), pushed.size());
    QCOMPARE(got, pushed);
    QCOMPARE(failed.count(), 0);
}

void TestCliStreams::goneReaderIsABrokenPipe()
{
    PipePair pipe;
    QVERIFY(pipe.isOpen());
    pipe.closeReader();
    OutputQueue queue(pipe.writer());
    QSignalSpy failed(&queue, &OutputQueue::failed);
    queue.push("a summary nobody reads\n");
    QCOMPARE(failed.count(), 1);
    QCOMPARE(failed.at(0).at(0).toInt(), EPIPE);
    QVERIFY(queue.hasFailed());
}

// Progress is then logged line by line, as wide as the reporter's fallback.
void TestCliStreams::pipedStderrIsNoTerminal()
{
    PipePair pipe;
    QVERIFY(pipe.isOpen());
    pipe.takeStderr();
    QVERIFY(!Console::errIsTerminal());
    QCOMPARE(Console::errColumns(), 0);
}

QTEST_GUILESS_MAIN(TestCliStreams)
#include "tst_clistreams.moc"
