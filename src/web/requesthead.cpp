#include "requesthead.h"

#include <QByteArrayView>
#include <QList>

#include <algorithm>

namespace {

const QByteArray kEndOfHead = QByteArrayLiteral("\r\n\r\n");
const QByteArray kHttpScheme = QByteArrayLiteral("http://");

// RFC 9110's token characters: what a method and a field name are made of.
bool isToken(QByteArrayView text)
{
    if (text.isEmpty())
        return false;
    for (const char c : text) {
        const auto u = static_cast<unsigned char>(c);
        const bool alnum =
            (u >= '0' && u <= '9') || (u >= 'a' && u <= 'z') || (u >= 'A' && u <= 'Z');
        if (!alnum && !QByteArrayView("!#$%&'*+-.^_`|~").contains(c))
            return false;
    }
    return true;
}

// Visible ASCII only: no space, no control character, nothing above 0x7e.
bool isVisible(QByteArrayView text)
{
    for (const char c : text) {
        const auto u = static_cast<unsigned char>(c);
        if (u <= 0x20 || u >= 0x7f)
            return false;
    }
    return true;
}

// METHOD SP TARGET SP HTTP/1.x, without its CRLF.
bool isRequestLine(const QByteArray &line)
{
    const QList<QByteArray> parts = line.split(' ');
    return parts.size() == 3 && isToken(parts.at(0)) && isVisible(parts.at(1)) &&
           (parts.at(2) == "HTTP/1.1" || parts.at(2) == "HTTP/1.0");
}

// The token before the first space: the method, as far as it can be read.
QByteArray leadingMethod(const QByteArray &data)
{
    const qsizetype space = data.indexOf(' ');
    const QByteArray method = data.left(space);
    return space > 0 && isToken(method) ? method : QByteArray();
}

// An absolute-form target (http://authority/path?query): its authority and
// the target in origin form. False when it names no host: an empty
// authority, or one with user information, which an http URI never carries.
bool splitAbsolute(const QByteArray &target, QByteArray *authority, QByteArray *origin)
{
    const QByteArray rest = target.mid(kHttpScheme.size());
    qsizetype end = rest.size();
    for (const char c : {'/', '?'}) {
        const qsizetype at = rest.indexOf(c);
        if (at >= 0)
            end = std::min(end, at);
    }
    *authority = rest.left(end);
    *origin = rest.mid(end);
    if (!origin->startsWith('/'))
        origin->prepend('/');
    return !authority->isEmpty() && !authority->contains('@');
}

} // namespace

RequestHead RequestHead::parse(const QByteArray &data)
{
    const QByteArray method = leadingMethod(data);
    const auto headWith = [&method](Verdict v) {
        RequestHead head;
        head.verdict = v;
        head.method = method;
        return head;
    };
    const qsizetype end = data.indexOf(kEndOfHead);
    const qsizetype firstLineEnd = data.indexOf("\r\n");
    // The request line alone too long: the target is at fault (a method name
    // is a few letters), whether or not the head has ended yet.
    const qsizetype lineLength = firstLineEnd < 0 ? data.size() : firstLineEnd;
    if (lineLength > kMaxTargetBytes + qsizetype(sizeof "OPTIONS  HTTP/1.1"))
        return headWith(Verdict::uriTooLong);
    // A request line is judged as soon as it ends: an HTTP/0.9 line (no
    // version) has no head to wait for, and a method other than GET and
    // HEAD is refused whatever its target (OPTIONS *, CONNECT host:port).
    if (firstLineEnd >= 0 && !isRequestLine(data.left(firstLineEnd)))
        return headWith(Verdict::badRequest);
    if (firstLineEnd >= 0 && method != "GET" && method != "HEAD")
        return headWith(Verdict::methodNotAllowed);
    if (end < 0) {
        if (data.size() >= kMaxHeadBytes)
            return headWith(Verdict::headTooLarge);
        // A bare LF or a NUL never makes a head; say so before the time-out.
        if (data.contains('\0') || (firstLineEnd < 0 && data.contains('\n')))
            return headWith(Verdict::badRequest);
        return headWith(Verdict::incomplete);
    }
    if (end + kEndOfHead.size() > kMaxHeadBytes)
        return headWith(Verdict::headTooLarge);

    // Every line with its CRLF; the split leaves an empty last element.
    QList<QByteArray> lines = data.left(end + 2).split('\n');
    lines.removeLast();
    const QByteArray target = data.left(firstLineEnd).split(' ').at(1);
    if (target.size() > kMaxTargetBytes)
        return headWith(Verdict::uriTooLong);
    // The absolute form is what a request through a proxy carries; a server
    // takes it as well (RFC 9112, 3.2.2).
    const bool absolute = target.toLower().startsWith(kHttpScheme);
    QByteArray authority;
    QByteArray origin = target;
    if (absolute && !splitAbsolute(target, &authority, &origin))
        return headWith(Verdict::badRequest);
    if (!origin.startsWith('/'))
        return headWith(Verdict::badRequest);

    int hosts = 0;
    QByteArray host;
    for (qsizetype i = 1; i < lines.size(); ++i) {
        QByteArray line = lines.at(i);
        if (!line.endsWith('\r'))
            return headWith(Verdict::badRequest);
        line.chop(1);
        const qsizetype colon = line.indexOf(':');
        // No colon, an empty or spaced name (obsolete line folding included).
        if (colon <= 0 || !isToken(QByteArrayView(line).first(colon)))
            return headWith(Verdict::badRequest);
        for (const char c : QByteArrayView(line).sliced(colon + 1)) {
            const auto u = static_cast<unsigned char>(c);
            if ((u < 0x20 && c != '\t') || u == 0x7f)
                return headWith(Verdict::badRequest);
        }
        const QByteArray name = line.left(colon).toLower();
        const QByteArray value = line.mid(colon + 1).trimmed();
        // Nothing here takes a body; one announced would be read as the
        // next request.
        if (name == "transfer-encoding" || (name == "content-length" && value != "0"))
            return headWith(Verdict::badRequest);
        if (name == "host") {
            ++hosts;
            host = value.toLower();
        }
    }
    // Two Host fields name two sites; an HTTP/1.1 request without one names
    // none, whatever its target's form (RFC 9112, 3.2).
    const bool http11 = data.left(firstLineEnd).endsWith(" HTTP/1.1");
    if (hosts > 1 || (hosts == 0 && http11))
        return headWith(Verdict::badRequest);

    RequestHead head = headWith(Verdict::ok);
    head.target = origin;
    head.host = absolute ? authority.toLower() : host;
    return head;
}

QByteArray RequestHead::rebuilt() const
{
    return method + ' ' + target + " HTTP/1.1\r\nHost: " + host + kEndOfHead;
}

int RequestHead::statusOf(Verdict verdict)
{
    switch (verdict) {
    case Verdict::incomplete:
    case Verdict::ok:
        return 0;
    case Verdict::badRequest:
        return 400;
    case Verdict::methodNotAllowed:
        return 405;
    case Verdict::uriTooLong:
        return 414;
    case Verdict::headTooLarge:
        return 431;
    }
    return 400;
}
