// One direction of a serial line at its real speed: bytes read from one
// descriptor come out of the other only when a wire of the given speed would
// have carried them. Two of these, one each way, put a pseudo-terminal at
// 57600 baud. A hold time models the latency timer of a USB-serial adapter
// at the far end: the adapter keeps what the wire brought until that long
// after the first byte it keeps, then sends all of it at once. With no pace
// and no hold the pipe is a plain relay.
#ifndef PACEDPIPE_H
#define PACEDPIPE_H

#include <QByteArray>
#include <QObject>
#include <QString>

#include <deque>

class QSocketNotifier;

class PacedPipe : public QObject
{
    Q_OBJECT

public:
    // Neither descriptor is owned; both must stay open while the pipe lives.
    // nsPerByte 0 carries bytes at once; holdNs 0 keeps nothing back.
    PacedPipe(int from, int to, qint64 nsPerByte, qint64 holdNs = 0, QObject *parent = nullptr);
    ~PacedPipe() override;

    bool isValid() const { return timerFd >= 0; }

signals:
    // Reading or writing failed; for a pseudo-terminal's master this is how
    // the far end closing its side shows. When the source simply ends (a
    // socket whose peer closed), what is still on the way is written first.
    void closed(const QString &reason);

private:
    struct Chunk
    {
        qint64 dueNs; // when the wire has carried the chunk's last byte
        QByteArray bytes;
    };

    void onReadable();
    void onTimer();
    void arm(qint64 dueNs);
    void stop(const QString &reason);

    int source;
    int sink;
    qint64 paceNs;
    qint64 holdNs;
    int timerFd = -1;
    QSocketNotifier *readNotifier = nullptr;
    QSocketNotifier *timerNotifier = nullptr;
    std::deque<Chunk> queue;
    QByteArray unwritten; // due bytes the sink did not take yet
    qint64 busyUntilNs = 0;
    qint64 heldUntilNs = 0; // when the adapter sends what it keeps now
    bool ended = false;     // the source is at its end: close once the queue is written
};

#endif // PACEDPIPE_H
