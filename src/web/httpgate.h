// The listening socket of the web face, in front of Qt's HTTP server: it
// holds each connection until a whole request head has come and passed
// RequestHead's checks, answers a bad one itself (400, 405, 414, 431) and
// hands a good one on to the server it is bound to. A connection carries
// one request: it is closed once its answer is written.
//
// What clients can cost is bounded, so that devices served in the same
// event loop never wait on them: at most kConnectionsPerSecond connections
// taken a second (with bursts of kBurst) and kMaxConnections open at once,
// any more closed as soon as they come; a head within
// RequestHead::kMaxHeadBytes and kHeadTimeoutMs; an answer read within
// kAnswerTimeoutMs (a client that connects and never reads is dropped).
// A wall of screens polling once a second and Prometheus scraping stay far
// below the rate; a flood is cut to it.
#ifndef HTTPGATE_H
#define HTTPGATE_H

#include <QByteArray>
#include <QElapsedTimer>
#include <QTcpServer>

class QTcpSocket;
class QTimer;

class HttpGate : public QTcpServer
{
    Q_OBJECT

public:
    static constexpr int kMaxConnections = 32;
    static constexpr int kConnectionsPerSecond = 50;
    static constexpr int kBurst = 50;
    static constexpr int kHeadTimeoutMs = 5000;
    static constexpr int kAnswerTimeoutMs = 10000;

    explicit HttpGate(QObject *parent = nullptr);

    // The whole answer to a refused request: the status line, a plain-text
    // reason and Connection: close.
    static QByteArray refusal(int status);

protected:
    void incomingConnection(qintptr descriptor) override;

private:
    // deadline aborts the connection when it runs out: first for the head,
    // then for the answer.
    void check(QTcpSocket *socket, QTimer *deadline);
    void refuse(QTcpSocket *socket, QTimer *deadline, int status);
    void handOn(QTcpSocket *socket, QTimer *deadline);

    // Takes one connection from the budget; false when it is spent.
    bool spend();

    int open = 0;
    double tokens = kBurst;
    QElapsedTimer sinceRefill;
};

#endif // HTTPGATE_H
