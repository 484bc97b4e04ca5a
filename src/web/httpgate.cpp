#include "httpgate.h"

#include "gatesocket.h"
#include "requesthead.h"

#include <QPointer>
#include <QSocketNotifier>
#include <QTcpSocket>
#include <QTimer>

#include <algorithm>

namespace {

// The reason phrase and the body of each status the gate answers itself.
struct Refusal
{
    int status;
    const char *reason;
    const char *text;
};

constexpr Refusal kRefusals[] = {
    {400, "Bad Request", "not a request this server reads (an HTTP/1.x GET or HEAD, no body)"},
    {405, "Method Not Allowed", "read-only: GET and HEAD only"},
    {414, "URI Too Long", "the request target is too long"},
    {421, "Misdirected Request",
     "not a name this station answers to (the address it listens at, or --http-host)"},
    {431, "Request Header Fields Too Large", "the request head is too large"},
};

constexpr int kMisdirected = 421;

} // namespace

// One connection, from its accept() to its close(). The gate reads the
// head from the descriptor itself; the server gets a duplicate of it, so
// that the gate can still close the connection properly once the server
// has let go of its socket.
struct HttpGate::Client
{
    GateSocket::Descriptor fd = -1;
    Phase phase = Phase::head;
    QByteArray data;          // what came, up to RequestHead::kMaxHeadBytes
    qint64 received = 0;      // bytes, all phases
    bool sendingOver = false; // the client closed its sending half
    QSocketNotifier *readable = nullptr;
    QTimer *deadline = nullptr;
    QPointer<QTcpSocket> socket; // the server's, once handed on
};

HttpGate::HttpGate(QObject *parent) : QTcpServer(parent)
{
    // The server takes connections only through pendingConnectionAvailable,
    // which addPendingConnection() emits once a head has passed.
    setMaxPendingConnections(kMaxConnections);
}

HttpGate::~HttpGate()
{
    while (!clients.isEmpty())
        drop(clients.constFirst());
}

QByteArray HttpGate::refusal(int status, bool withBody)
{
    for (const Refusal &r : kRefusals) {
        if (r.status != status)
            continue;
        const QByteArray body = QByteArray(r.text) + '\n';
        QByteArray answer = "HTTP/1.1 " + QByteArray::number(status) + ' ' + r.reason + "\r\n";
        if (status == 405)
            answer += "Allow: GET, HEAD\r\n";
        answer += "Content-Type: text/plain; charset=utf-8\r\nContent-Length: " +
                  QByteArray::number(body.size()) + "\r\nConnection: close\r\n\r\n";
        return withBody ? answer + body : answer;
    }
    return refusal(400, withBody);
}

void HttpGate::incomingConnection(qintptr descriptor)
{
    // Refused before any object is made for it: a flood costs an accept()
    // and a close() a connection.
    if (!spend()) {
        GateSocket::close(descriptor);
        return;
    }
    if (clients.size() >= kMaxConnections)
        drop(givesWay());
    GateSocket::setNonBlocking(descriptor);
    auto *client = new Client;
    client->fd = descriptor;
    client->readable = new QSocketNotifier(descriptor, QSocketNotifier::Read, this);
    connect(client->readable, &QSocketNotifier::activated, this,
            [this, client] { onReadable(client); });
    client->deadline = new QTimer(this);
    client->deadline->setSingleShot(true);
    connect(client->deadline, &QTimer::timeout, this, [this, client] { drop(client); });
    client->deadline->start(kHeadTimeoutMs);
    clients.append(client);
}

bool HttpGate::spend()
{
    constexpr double kNsPerSecond = 1e9;
    if (sinceRefill.isValid())
        tokens = std::min<double>(kBurst, tokens + double(sinceRefill.nsecsElapsed()) *
                                                       kConnectionsPerSecond / kNsPerSecond);
    sinceRefill.start();
    if (tokens < 1)
        return false;
    tokens -= 1;
    return true;
}

qint64 HttpGate::sent(const Client *client)
{
    return client->received + GateSocket::unread(client->fd);
}

HttpGate::Client *HttpGate::givesWay() const
{
    // One that was answered goes first: it only waits for its client to
    // close. Then the slowest head, by what its client has sent: what the
    // gate has read of it, and what the kernel still holds, which is all of
    // it when the event loop has been late and the gate has read nothing
    // yet. Then the oldest answer still being sent, which its client has
    // had longest to read.
    Client *least = nullptr;
    qint64 leastSent = 0;
    Client *oldestAnswer = nullptr;
    for (Client *c : clients) {
        if (c->phase == Phase::linger)
            return c;
        if (c->phase == Phase::head) {
            const qint64 bytes = sent(c);
            if (!least || bytes < leastSent) {
                least = c;
                leastSent = bytes;
            }
        }
        if (c->phase == Phase::answer && !oldestAnswer)
            oldestAnswer = c;
    }
    return least ? least : oldestAnswer;
}

void HttpGate::onReadable(Client *client)
{
    if (client->phase == Phase::head) {
        readHead(client);
        return;
    }
    // Lingering: read and drop until the client closes.
    char scrap[RequestHead::kMaxHeadBytes];
    for (;;) {
        const qint64 n = GateSocket::receive(client->fd, scrap, sizeof scrap);
        if (n > 0) {
            client->received += n;
            continue;
        }
        if (n == GateSocket::kNothingYet)
            return;
        drop(client);
        return;
    }
}

void HttpGate::readHead(Client *client)
{
    const qsizetype room = RequestHead::kMaxHeadBytes - client->data.size();
    QByteArray chunk(std::max<qsizetype>(room, 1), Qt::Uninitialized);
    const qint64 n = GateSocket::receive(client->fd, chunk.data(), chunk.size());
    if (n < 0) {
        if (n == GateSocket::kFailed)
            drop(client);
        return;
    }
    if (n == 0) {
        // The client sent all it will: what came is the request or nothing.
        client->sendingOver = true;
        client->readable->setEnabled(false);
        if (client->data.isEmpty()) {
            drop(client);
            return;
        }
    }
    client->received += n;
    // Bytes past the head (a second request) are kept only to be dropped.
    if (room > 0)
        client->data.append(chunk.constData(), n);
    const RequestHead head = RequestHead::parse(client->data);
    switch (head.verdict) {
    case RequestHead::Verdict::incomplete:
        if (client->sendingOver)
            refuse(client, head, RequestHead::statusOf(RequestHead::Verdict::badRequest));
        return;
    case RequestHead::Verdict::ok:
        if (!accepted.contains(head.host))
            refuse(client, head, kMisdirected);
        else
            handOn(client, head);
        return;
    case RequestHead::Verdict::badRequest:
    case RequestHead::Verdict::methodNotAllowed:
    case RequestHead::Verdict::uriTooLong:
    case RequestHead::Verdict::headTooLarge:
        refuse(client, head, RequestHead::statusOf(head.verdict));
        return;
    }
}

void HttpGate::refuse(Client *client, const RequestHead &head, int status)
{
    // A few hundred bytes into a socket that has sent nothing yet: they fit
    // in its buffer whole.
    const QByteArray answer = refusal(status, head.answerHasBody());
    GateSocket::send(client->fd, answer);
    linger(client);
}

void HttpGate::handOn(Client *client, const RequestHead &head)
{
    client->phase = Phase::answer;
    client->readable->setEnabled(false);
    client->deadline->start(kAnswerTimeoutMs);
    const GateSocket::Descriptor serverFd = GateSocket::duplicate(client->fd);
    auto *socket = new QTcpSocket(this);
    if (serverFd < 0 || !socket->setSocketDescriptor(serverFd)) {
        if (serverFd >= 0)
            GateSocket::close(serverFd);
        delete socket;
        drop(client);
        return;
    }
    client->socket = socket;
    // The server reads the head, and only the head, from the socket's
    // buffer; the socket reads nothing more while its buffer is full, so
    // that neither what follows nor the client's close reaches the server.
    // The head is the gate's own rebuilt one: the server would act on the
    // client's Upgrade, Expect or Connection field with a second answer.
    const QByteArray request = head.rebuilt();
    socket->setReadBufferSize(request.size());
    for (qsizetype i = request.size() - 1; i >= 0; --i)
        socket->ungetChar(request.at(i));
    // A client that reads is given its time again: a large answer read
    // slowly but steadily is sent whole, one that stops reading is dropped.
    // Its time is restarted before the close that ends the answer, which
    // starts the linger's own.
    connect(socket, &QTcpSocket::bytesWritten, this, [client, socket] {
        client->deadline->start(kAnswerTimeoutMs);
        if (socket->bytesToWrite() == 0)
            socket->disconnectFromHost();
    });
    connect(socket, &QTcpSocket::disconnected, this, [this, client] { linger(client); });
    connect(socket, &QTcpSocket::disconnected, socket, &QObject::deleteLater);
    addPendingConnection(socket);
    // The server reads on readyRead; it is told once it has connected,
    // and sealed off from the socket once it has read.
    const QPointer<QTcpSocket> handed = socket;
    QMetaObject::invokeMethod(
        this,
        [handed] {
            if (!handed)
                return;
            emit handed->readyRead();
            if (handed)
                seal(handed);
        },
        Qt::QueuedConnection);
}

void HttpGate::seal(QTcpSocket *socket)
{
    disconnect(socket, &QIODevice::readyRead, nullptr, nullptr);
    // A byte nobody reads keeps the buffer full, and the socket from
    // reading the descriptor again.
    if (socket->bytesAvailable() == 0)
        socket->ungetChar('\n');
    socket->setReadBufferSize(socket->bytesAvailable());
}

void HttpGate::linger(Client *client)
{
    if (client->phase == Phase::linger || !clients.contains(client))
        return;
    client->phase = Phase::linger;
    GateSocket::shutdownSending(client->fd);
    if (client->sendingOver) {
        drop(client);
        return;
    }
    client->readable->setEnabled(true);
    client->deadline->start(kLingerMs);
}

void HttpGate::drop(Client *client)
{
    if (!clients.removeOne(client))
        return;
    if (client->socket) {
        disconnect(client->socket, nullptr, this, nullptr);
        client->socket->abort();
        client->socket->deleteLater();
    }
    client->readable->setEnabled(false);
    client->readable->deleteLater();
    client->deadline->stop();
    client->deadline->deleteLater();
    GateSocket::close(client->fd);
    delete client;
}
