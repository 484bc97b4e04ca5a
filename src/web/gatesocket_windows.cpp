#include "gatesocket.h"

#include <QByteArray>

#include <winsock2.h>

#include <windows.h>

namespace {

// A SOCKET is a handle, not a small number: Qt passes it on as a qintptr.
SOCKET handleOf(GateSocket::Descriptor socket)
{
    return SOCKET(socket);
}

} // namespace

void GateSocket::setNonBlocking(Descriptor socket)
{
    u_long on = 1;
    ::ioctlsocket(handleOf(socket), FIONBIO, &on);
}

qint64 GateSocket::receive(Descriptor socket, char *out, qint64 max)
{
    const int n = ::recv(handleOf(socket), out, int(max), 0);
    if (n != SOCKET_ERROR)
        return n;
    const int error = ::WSAGetLastError();
    return error == WSAEWOULDBLOCK || error == WSAEINTR ? kNothingYet : kFailed;
}

qint64 GateSocket::unread(Descriptor socket)
{
    u_long unread = 0;
    return ::ioctlsocket(handleOf(socket), FIONREAD, &unread) == 0 ? qint64(unread) : 0;
}

// Winsock raises no signal for a client that went away: the send fails.
void GateSocket::send(Descriptor socket, const QByteArray &bytes)
{
    ::send(handleOf(socket), bytes.constData(), int(bytes.size()), 0);
}

void GateSocket::shutdownSending(Descriptor socket)
{
    ::shutdown(handleOf(socket), SD_SEND);
}

// A socket of this process duplicated for this process: the connection
// stays open until both are closed, as with dup() on Linux.
GateSocket::Descriptor GateSocket::duplicate(Descriptor socket)
{
    WSAPROTOCOL_INFOW info = {};
    if (::WSADuplicateSocketW(handleOf(socket), ::GetCurrentProcessId(), &info) != 0)
        return -1;
    const SOCKET copy = ::WSASocketW(FROM_PROTOCOL_INFO, FROM_PROTOCOL_INFO, FROM_PROTOCOL_INFO,
                                     &info, 0, WSA_FLAG_OVERLAPPED);
    return copy == INVALID_SOCKET ? -1 : Descriptor(copy);
}

void GateSocket::close(Descriptor socket)
{
    ::closesocket(handleOf(socket));
}
