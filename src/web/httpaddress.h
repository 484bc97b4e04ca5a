// Where the web face listens, as --http gives it: PORT alone (this computer
// only, 127.0.0.1), ADDRESS:PORT or [IPv6]:PORT. Another computer reaches
// the station only when an address is named, so that a station never shows
// itself to the network by surprise.
#ifndef HTTPADDRESS_H
#define HTTPADDRESS_H

#include <QByteArrayList>
#include <QCommandLineOption>
#include <QHostAddress>
#include <QList>
#include <QString>
#include <QStringList>

struct HttpAddress
{
    QHostAddress host = QHostAddress(QHostAddress::LocalHost);
    quint16 port = 0; // 0: a free port the system picks (said at the start)
    // The names (--http-host) a request may carry in its Host field besides
    // the addresses the station listens at: those a browser on another
    // computer uses to reach it.
    QStringList names;

    // False with *error saying what is wrong with text.
    static bool parse(const QString &text, HttpAddress *address, QString *error);
    // --http-host, as the command line and the station window take it.
    static QCommandLineOption namesOption();
    // Takes each --http-host NAME; false with *error when one is not a host
    // name, or names come without --http.
    bool addNames(const QStringList &given, bool http, QString *error);
    // An address as it goes in a URL or a Host field: an IPv6 one in brackets.
    static QString hostText(const QHostAddress &host);
    // The page's address for a listening port: http://HOST:PORT/.
    static QString url(const QHostAddress &host, quint16 port);
    // Where a station listening at host is reached: host itself, or for an
    // address of every interface (0.0.0.0, ::) each of this computer's.
    static QList<QHostAddress> reachableAt(const QHostAddress &host);
    // The Host fields a request to a station listening at host:port may
    // carry, lower case: each address it is reached at and each of names
    // with the port (without it too on port 80), and localhost where this
    // computer's own loopback reaches it. A page of another site that made
    // the browser's name for itself lead here (DNS rebinding) carries
    // its own name, and is refused.
    static QByteArrayList acceptedHosts(const QHostAddress &host, quint16 port,
                                        const QStringList &names);
};

#endif // HTTPADDRESS_H
