// Where the web face listens, as --http gives it: PORT alone (this computer
// only, 127.0.0.1), ADDRESS:PORT or [IPv6]:PORT. Another computer reaches
// the station only when an address is named, so that a station never shows
// itself to the network by surprise.
#ifndef HTTPADDRESS_H
#define HTTPADDRESS_H

#include <QHostAddress>
#include <QString>

struct HttpAddress
{
    QHostAddress host = QHostAddress(QHostAddress::LocalHost);
    quint16 port = 0; // 0: a free port the system picks (said at the start)

    // False with *error saying what is wrong with text.
    static bool parse(const QString &text, HttpAddress *address, QString *error);
    // The page's address for a listening port: http://HOST:PORT/.
    static QString url(const QHostAddress &host, quint16 port);
};

#endif // HTTPADDRESS_H
