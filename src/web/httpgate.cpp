#include "httpgate.h"

#include "requesthead.h"

#include <QTcpSocket>
#include <QTimer>

#include <algorithm>

#include <sys/socket.h>
#include <unistd.h>

namespace {

// The reason phrase and the body of each status the gate answers itself.
struct Refusal
{
    int status;
    const char *reason;
    const char *text;
};

constexpr Refusal kRefusals[] = {
    {400, "Bad Request", "not a request this server reads (a GET or HEAD, no body)"},
    {405, "Method Not Allowed", "read-only: GET and HEAD only"},
    {414, "URI Too Long", "the request target is too long"},
    {431, "Request Header Fields Too Large", "the request head is too large"},
};

} // namespace

HttpGate::HttpGate(QObject *parent) : QTcpServer(parent)
{
    // The server takes connections only through pendingConnectionAvailable,
    // which addPendingConnection() emits once a head has passed.
    setMaxPendingConnections(kMaxConnections);
}

QByteArray HttpGate::refusal(int status)
{
    for (const Refusal &r : kRefusals) {
        if (r.status != status)
            continue;
        const QByteArray body = QByteArray(r.text) + '\n';
        QByteArray answer = "HTTP/1.1 " + QByteArray::number(status) + ' ' + r.reason + "\r\n";
        if (status == 405)
            answer += "Allow: GET, HEAD\r\n";
        answer += "Content-Type: text/plain; charset=utf-8\r\nContent-Length: " +
                  QByteArray::number(body.size()) + "\r\nConnection: close\r\n\r\n" + body;
        return answer;
    }
    return refusal(400);
}

void HttpGate::incomingConnection(qintptr descriptor)
{
    // Refused before any object is made for it: a flood costs an accept()
    // and a close() a connection.
    if (open >= kMaxConnections || !spend()) {
        ::close(int(descriptor));
        return;
    }
    auto *socket = new QTcpSocket(this);
    if (!socket->setSocketDescriptor(descriptor)) {
        delete socket;
        return;
    }
    ++open;
    connect(socket, &QObject::destroyed, this, [this] { --open; });
    connect(socket, &QTcpSocket::disconnected, socket, &QObject::deleteLater);
    // Qt reads no more than this ahead: a head that does not fit is refused
    // with what was read, and nothing more is held for a client.
    socket->setReadBufferSize(RequestHead::kMaxHeadBytes);
    auto *deadline = new QTimer(socket);
    deadline->setSingleShot(true);
    connect(deadline, &QTimer::timeout, socket, [socket] {
        socket->abort();
        socket->deleteLater();
    });
    deadline->start(kHeadTimeoutMs);
    connect(socket, &QTcpSocket::readyRead, this,
            [this, socket, deadline] { check(socket, deadline); });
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

void HttpGate::check(QTcpSocket *socket, QTimer *deadline)
{
    const RequestHead head = RequestHead::parse(socket->peek(socket->bytesAvailable()));
    switch (head.verdict) {
    case RequestHead::Verdict::incomplete:
        return;
    case RequestHead::Verdict::ok:
        handOn(socket, deadline);
        return;
    case RequestHead::Verdict::badRequest:
    case RequestHead::Verdict::methodNotAllowed:
    case RequestHead::Verdict::uriTooLong:
    case RequestHead::Verdict::headTooLarge:
        refuse(socket, deadline, RequestHead::statusOf(head.verdict));
        return;
    }
}

void HttpGate::refuse(QTcpSocket *socket, QTimer *deadline, int status)
{
    disconnect(socket, &QTcpSocket::readyRead, this, nullptr);
    // Whatever else the client sends is read and dropped until it closes:
    // closing on unread bytes would reset the connection, and the client
    // could lose the answer with it.
    connect(socket, &QTcpSocket::readyRead, socket, [socket] { socket->readAll(); });
    socket->readAll();
    socket->write(refusal(status));
    connect(socket, &QTcpSocket::bytesWritten, socket, [socket] {
        if (socket->bytesToWrite() == 0)
            ::shutdown(int(socket->socketDescriptor()), SHUT_WR);
    });
    deadline->start(kAnswerTimeoutMs);
}

void HttpGate::handOn(QTcpSocket *socket, QTimer *deadline)
{
    disconnect(socket, &QTcpSocket::readyRead, this, nullptr);
    deadline->start(kAnswerTimeoutMs);
    // The answer is written whole while the server handles the request, so
    // the first time the socket's queue is empty again the answer is out.
    connect(socket, &QTcpSocket::bytesWritten, socket, [socket] {
        if (socket->bytesToWrite() == 0)
            socket->disconnectFromHost();
    });
    addPendingConnection(socket);
    // The server reads on readyRead, which came for the bytes the gate
    // looked at; it is told again, after it has connected.
    QMetaObject::invokeMethod(socket, &QAbstractSocket::readyRead, Qt::QueuedConnection);
}
