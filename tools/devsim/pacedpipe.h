// One direction of a serial line at its real speed: bytes read from one
// descriptor come out of the other only when a wire of the given speed would
// have carried them. Two of these, one each way, put a pseudo-terminal at
// 57600 baud. A hold time models the latency timer of a USB-serial adapter
// at the far end: the adapter keeps what the wire brought until that long
// after the first byte it keeps, then sends all of it at once. With no pace
// and no hold the pipe is a plain relay. Every pipe of the program reads and
// waits through one PaceHub.
#ifndef PACEDPIPE_H
#define PACEDPIPE_H

#include <QByteArray>
#include <QObject>
#include <QString>

#include <deque>
#include <functional>

class PaceHub;

class PacedPipe : public QObject
{
    Q_OBJECT

public:
    // Neither descriptor nor the hub is owned; all must stay while the pipe
    // lives. nsPerByte 0 carries bytes at once; holdNs 0 keeps nothing back.
    // from kInProcess: the bytes come from put() and end with end(); to
    // kInProcess: they go to the receiver deliverTo() names.
    PacedPipe(PaceHub *hub, int from, int to, qint64 nsPerByte, qint64 holdNs = 0,
              QObject *parent = nullptr);
    ~PacedPipe() override;

    static constexpr int kInProcess = -1;

    bool isValid() const { return watched || source == kInProcess; }

    // The source's bytes, from this program (from kInProcess)...
    void put(const char *bytes, qsizetype count);
    // ...and their end: what is on the way is carried, then the pipe closes.
    void end();
    // Where the bytes go (to kInProcess).
    void deliverTo(std::function<void(const QByteArray &)> receiver)
    {
        deliver = std::move(receiver);
    }

signals:
    // Reading or writing failed; for a pseudo-terminal's master this is how
    // the far end closing its side shows. When the source simply ends (a
    // socket whose peer closed), what is still on the way is written first.
    void closed(const QString &reason);

private:
    friend class PaceHub;

    struct Chunk
    {
        qint64 dueNs; // when the wire has carried the chunk's last byte
        QByteArray bytes;
    };

    void onReadable();
    void onDue(qint64 nowNs);
    void stop(const QString &reason);

    PaceHub *hub;
    int source;
    int sink;
    std::function<void(const QByteArray &)> deliver; // sink kInProcess
    qint64 paceNs;
    qint64 holdNs;
    bool watched = false; // the hub tells the pipe when the source has bytes
    std::deque<Chunk> queue;
    QByteArray unwritten; // due bytes the sink did not take yet
    qint64 busyUntilNs = 0;
    qint64 heldUntilNs = 0; // when the adapter sends what it keeps now
    bool ended = false;     // the source is at its end: close once the queue is written
};

#endif // PACEDPIPE_H
