/*
 * Turns the texts of --http and --http-host into an address, a port and names, and works out from
 * them which Host fields a request may carry. parse() fills a whole HttpAddress and addNames()
 * appends to its names. acceptedHosts() expands the listening address through reachableAt() and
 * spells each result with hostText(), as url() does, so that links and accepted Host fields agree
 * on IPv6 brackets. The two that can fail return false and set *error, which they leave alone on
 * success.
 */
#include "httpaddress.h"

#include <QNetworkInterface>
#include <QRegularExpression>

#include <algorithm>
#include <limits>

bool HttpAddress::parse(const QString &text, HttpAddress *address, QString *error)
{
    const auto bad = [&](const QString &why) {
        *error = QStringLiteral("--http wants PORT or ADDRESS:PORT, not '%1': %2").arg(text, why);
        return false;
    };
    // Filled apart and copied out only on success, so a failed parse leaves *address untouched.
    // The copy also replaces its names with an empty list, so addNames() has to come after
    // parse().
    HttpAddress result;
    QString portText = text;
    // The last colon splits "[::1]:8080" into "[::1]" and "8080". A bare "::1" leaves ":" as the
    // host, which the bracket check below refuses.
    const qsizetype colon = text.lastIndexOf(QLatin1Char(':'));
    if (colon >= 0) {
        QString hostText = text.left(colon);
        portText = text.mid(colon + 1);
        if (hostText.startsWith(QLatin1Char('[')) && hostText.endsWith(QLatin1Char(']')))
            hostText = hostText.mid(1, hostText.size() - 2);
        else if (hostText.contains(QLatin1Char(':')))
            return bad(QStringLiteral("an IPv6 address goes in brackets, e.g. [::1]:8080"));
        if (!result.host.setAddress(hostText))
            return bad(QStringLiteral("'%1' is not an IP address").arg(hostText));
    }
    bool ok = false;
    const uint port = portText.toUInt(&ok);
    // Digits only: toUInt takes a sign and spaces.
    const bool digits =
        !portText.isEmpty() && std::all_of(portText.cbegin(), portText.cend(), [](QChar c) {
            return c >= QLatin1Char('0') && c <= QLatin1Char('9');
        });
    // The range check must precede the cast: 65536 converts without error but would wrap to 0, the
    // port that lets the system pick.
    if (!ok || !digits || port > std::numeric_limits<quint16>::max())
        return bad(QStringLiteral("the port is a number from 0 to 65535"));
    result.port = quint16(port);
    *address = result;
    return true;
}

QString HttpAddress::hostText(const QHostAddress &host)
{
    return host.protocol() == QAbstractSocket::IPv6Protocol
               ? QStringLiteral("[%1]").arg(host.toString())
               : host.toString();
}

QString HttpAddress::url(const QHostAddress &host, quint16 port)
{
    return QStringLiteral("http://%1:%2/").arg(hostText(host)).arg(port);
}

QCommandLineOption HttpAddress::namesOption()
{
    return QCommandLineOption(
        QStringLiteral("http-host"),
        QStringLiteral("A name other computers reach the station by (line3-station2); with "
                       "--http, a request naming neither it nor an address the station listens "
                       "at is refused. Repeat it for several names."),
        QStringLiteral("name"));
}

bool HttpAddress::addNames(const QStringList &given, bool http, QString *error)
{
    if (!given.isEmpty() && !http) {
        *error = QStringLiteral("--http-host goes with --http");
        return false;
    }
    // A DNS name: letters, digits, hyphens and dots, as a browser sends it.
    static const QRegularExpression kName(
        QStringLiteral("^[A-Za-z0-9]([A-Za-z0-9-]{0,62})(\\.[A-Za-z0-9]([A-Za-z0-9-]{0,62}))*$"));
    constexpr int kMaxNameLength = 253;
    for (const QString &name : given) {
        if (name.size() > kMaxNameLength || !kName.match(name).hasMatch()) {
            *error = QStringLiteral("--http-host wants a host name (line3-station2, "
                                    "station2.plant.example), not '%1'")
                         .arg(name);
            return false;
        }
        // Names ahead of a bad one are already appended when false is returned. Repeats are kept
        // here; acceptedHosts() drops them.
        names.append(name.toLower());
    }
    return true;
}

QList<QHostAddress> HttpAddress::reachableAt(const QHostAddress &host)
{
    const bool anyV4 = host == QHostAddress(QHostAddress::AnyIPv4);
    const bool anyV6 = host == QHostAddress(QHostAddress::AnyIPv6) || host == QHostAddress::Any;
    if (!anyV4 && !anyV6)
        return {host};
    QList<QHostAddress> all;
    for (const QHostAddress &a : QNetworkInterface::allAddresses()) {
        // A link-local IPv6 address needs its interface named: no browser
        // takes it from a link.
        if (!a.scopeId().isEmpty())
            continue;
        if (a.protocol() == QAbstractSocket::IPv4Protocol ||
            (anyV6 && a.protocol() == QAbstractSocket::IPv6Protocol))
            all.append(a);
    }
    return all;
}

// Needs the port really bound: a 0 would give entries ending in ":0".
QByteArrayList HttpAddress::acceptedHosts(const QHostAddress &host, quint16 port,
                                          const QStringList &names)
{
    constexpr quint16 kDefaultPort = 80;
    QStringList bare;
    for (const QHostAddress &a : reachableAt(host)) {
        bare << hostText(a);
        if (a.isLoopback())
            bare << QStringLiteral("localhost");
    }
    bare << names;
    QByteArrayList accepted;
    for (const QString &name : std::as_const(bare)) {
        const QByteArray lower = name.toLower().toUtf8();
        if (!accepted.contains(lower + ':' + QByteArray::number(port)))
            accepted << lower + ':' + QByteArray::number(port);
        // Browsers leave the default port out of the Host field, so on port 80 both "station2:80"
        // and "station2" are listed.
        if (port == kDefaultPort && !accepted.contains(lower))
            accepted << lower;
    }
    return accepted;
}
