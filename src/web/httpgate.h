// The listening socket of the web face, in front of Qt's HTTP server: it
// reads each connection's request head itself until a whole one has come
// and passed RequestHead's checks and the Host rule (an absolute-form
// target's authority in its place), answers a bad one itself (400, 405,
// 414, 421, 431; a HEAD without the reason) and hands a good one on to the
// server it is bound to, as a head of its own making: the request line in
// origin form and the Host, none of the client's other fields, so that
// nothing the client asks besides the page (an upgrade, an interim answer,
// a connection kept open) makes the server answer twice. A connection
// carries exactly one request and gets exactly one answer: what the client
// sends after the head is never handed on, and the connection is closed
// once the answer is written. A client that closed its sending half after
// its request (shutdown(SHUT_WR)) is answered all the same.
//
// What clients can cost is bounded, so that devices served in the same
// event loop never wait on them: at most kConnectionsPerSecond connections
// taken a second (with bursts of kBurst) and kMaxConnections open at once;
// a head within RequestHead::kMaxHeadBytes and kHeadTimeoutMs; an answer
// read steadily, kAnswerTimeoutMs at most without any of it taken (a client
// that never reads is dropped, having held no more than its answer). With
// every place taken, a new connection takes the place of one that was
// answered and has not closed yet, else of the one still sending its head
// that has sent the least, counting what the kernel holds for it unread
// (the oldest of those), else of the oldest still being answered: a house
// full of slow clients, or of clients that never read a large answer, keeps
// no scraper out. A wall of screens polling once a second and Prometheus
// scraping stay far below the rate; a flood is cut to it.
#ifndef HTTPGATE_H
#define HTTPGATE_H

#include <QByteArray>
#include <QByteArrayList>
#include <QElapsedTimer>
#include <QList>
#include <QTcpServer>

class QSocketNotifier;
class QTcpSocket;
class QTimer;
struct RequestHead;

class HttpGate : public QTcpServer
{
    Q_OBJECT

public:
    static constexpr int kMaxConnections = 32;
    static constexpr int kConnectionsPerSecond = 50;
    static constexpr int kBurst = 50;
    static constexpr int kHeadTimeoutMs = 5000;
    // Restarted whenever the client has taken more of its answer.
    static constexpr int kAnswerTimeoutMs = 10000;
    // Once answered, what the client still sends is read and dropped for at
    // most this long, until it closes: closing on unread bytes would reset
    // the connection, and the client could lose the answer with it.
    static constexpr int kLingerMs = 2000;

    explicit HttpGate(QObject *parent = nullptr);
    ~HttpGate() override;

    // The Host fields answered (lower case, HttpAddress::acceptedHosts());
    // any other gets 421.
    void acceptHosts(const QByteArrayList &hosts) { accepted = hosts; }

protected:
    void incomingConnection(qintptr descriptor) override;

private:
    enum class Phase
    {
        head,   // reading the request head
        answer, // handed on: the server is answering
        linger  // answered: reading what else comes until the client closes
    };
    struct Client;

    void onReadable(Client *client);
    void readHead(Client *client);
    // The whole answer to a refused request: the status line, a plain-text
    // reason's length and Connection: close, and the reason when withBody.
    static QByteArray refusal(int status, bool withBody);
    void refuse(Client *client, const RequestHead &head, int status);
    void handOn(Client *client, const RequestHead &head);
    // The server has read the head: nothing more reaches it.
    static void seal(QTcpSocket *socket);
    void linger(Client *client);
    void drop(Client *client);
    // The client whose place a new connection takes when every place is
    // taken.
    Client *givesWay() const;
    // Bytes the client has sent so far: what the gate has read, and what
    // the kernel holds for it unread.
    static qint64 sent(const Client *client);

    // Takes one connection from the budget; false when it is spent.
    bool spend();

    QList<Client *> clients; // oldest first
    QByteArrayList accepted;
    double tokens = kBurst;
    QElapsedTimer sinceRefill;
};

#endif // HTTPGATE_H
