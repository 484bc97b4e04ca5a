#include "httpaddress.h"

#include <algorithm>
#include <limits>

bool HttpAddress::parse(const QString &text, HttpAddress *address, QString *error)
{
    const auto bad = [&](const QString &why) {
        *error = QStringLiteral("--http wants PORT or ADDRESS:PORT, not '%1': %2").arg(text, why);
        return false;
    };
    HttpAddress result;
    QString portText = text;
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
    if (!ok || !digits || port > std::numeric_limits<quint16>::max())
        return bad(QStringLiteral("the port is a number from 0 to 65535"));
    result.port = quint16(port);
    *address = result;
    return true;
}

QString HttpAddress::url(const QHostAddress &host, quint16 port)
{
    const QString name = host.protocol() == QAbstractSocket::IPv6Protocol
                             ? QStringLiteral("[%1]").arg(host.toString())
                             : host.toString();
    return QStringLiteral("http://%1:%2/").arg(name).arg(port);
}
