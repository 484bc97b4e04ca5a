// The calls the HTTP gate makes on a connection's socket itself, below
// Qt's: it reads a request head without a QTcpSocket, asks how much the
// system still holds unread, half-closes, and hands the server a socket of
// its own on the same connection. Each system's side is its own file
// (gatesocket_posix.cpp: a file descriptor; gatesocket_windows.cpp:
// Winsock, which Qt Network has started already).
#ifndef GATESOCKET_H
#define GATESOCKET_H

#include <QtGlobal>

class GateSocket
{
public:
    // What receive() says besides a count of bytes: 0 is the client's close.
    static constexpr qint64 kNothingYet = -1; // nothing has come; try when readable
    static constexpr qint64 kFailed = -2;     // the connection failed

    // A socket (descriptor or SOCKET) as QSocketNotifier and QTcpSocket take it.
    using Descriptor = qintptr;

    // Reads and writes on it return at once.
    static void setNonBlocking(Descriptor socket);
    // Up to max bytes that came; 0 when the client closed its sending half,
    // or kNothingYet, or kFailed.
    static qint64 receive(Descriptor socket, char *out, qint64 max);
    // What the system has received for the socket that nobody has read.
    static qint64 unread(Descriptor socket);
    // Sends what the socket's buffer takes now, never raising a signal for
    // a client that went away.
    static void send(Descriptor socket, const QByteArray &bytes);
    // Closes the sending half: the client reads the end of the answer.
    static void shutdownSending(Descriptor socket);
    // A second socket on the same connection, or -1.
    static Descriptor duplicate(Descriptor socket);
    static void close(Descriptor socket);
};

#endif // GATESOCKET_H
