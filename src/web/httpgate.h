// The listening socket of the web face, in front of Qt's HTTP server: it
// holds each connection until a whole request head has come and passed
// RequestHead's checks, answers a bad one itself (400, 405, 414, 431) and
// hands a good one on to the server it is bound to. A connection carries
// one request: it is closed once its answer is written.
//
// What a client can cost is bounded, so that devices served in the same
// event loop never wait on it: at most kMaxConnections open at once (more
// are closed at once), a head within RequestHead::kMaxHeadBytes and
// kHeadTimeoutMs, an answer read within kAnswerTimeoutMs (a client that
// connects and never reads is dropped).
#ifndef HTTPGATE_H
#define HTTPGATE_H

#include <QByteArray>
#include <QTcpServer>

class QTcpSocket;
class QTimer;

class HttpGate : public QTcpServer
{
    Q_OBJECT

public:
    static constexpr int kMaxConnections = 32;
    static constexpr int kHeadTimeoutMs = 5000;
    static constexpr int kAnswerTimeoutMs = 10000;

    explicit HttpGate(QObject *parent = nullptr);

    int openConnections() const { return open; }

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

    int open = 0;
};

#endif // HTTPGATE_H
