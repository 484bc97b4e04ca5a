#include "requesthead.h"

#include <QByteArrayView>
#include <QList>

namespace {

const QByteArray kEndOfHead = QByteArrayLiteral("\r\n\r\n");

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

RequestHead headWith(RequestHead::Verdict v)
{
    RequestHead head;
    head.verdict = v;
    return head;
}

} // namespace

RequestHead RequestHead::parse(const QByteArray &data)
{
    const qsizetype end = data.indexOf(kEndOfHead);
    const qsizetype firstLineEnd = data.indexOf("\r\n");
    // The request line alone too long: the target is at fault (a method name
    // is a few letters), whether or not the head has ended yet.
    const qsizetype lineLength = firstLineEnd < 0 ? data.size() : firstLineEnd;
    if (lineLength > kMaxTargetBytes + qsizetype(sizeof "OPTIONS  HTTP/1.1"))
        return headWith(Verdict::uriTooLong);
    // A request line is judged as soon as it ends: an HTTP/0.9 line (no
    // version) has no head to wait for.
    if (firstLineEnd >= 0 && !isRequestLine(data.left(firstLineEnd)))
        return headWith(Verdict::badRequest);
    if (end < 0) {
        if (data.size() >= kMaxHeadBytes)
            return headWith(Verdict::headTooLarge);
        // A bare LF or a NUL never makes a head; say so before the time-out.
        if (data.contains('\0') || (firstLineEnd < 0 && data.contains('\n')))
            return headWith(Verdict::badRequest);
        return headWith(Verdict::incomplete);
    }
    const qsizetype size = end + kEndOfHead.size();
    if (size > kMaxHeadBytes)
        return headWith(Verdict::headTooLarge);

    // Every line with its CRLF; the split leaves an empty last element.
    QList<QByteArray> lines = data.left(end + 2).split('\n');
    lines.removeLast();
    const QList<QByteArray> parts = data.left(firstLineEnd).split(' ');
    const QByteArray &target = parts.at(1);
    if (target.size() > kMaxTargetBytes)
        return headWith(Verdict::uriTooLong);
    if (!target.startsWith('/'))
        return headWith(Verdict::badRequest);

    // Two Host fields name two sites: which one is meant cannot be told.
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

    RequestHead head;
    if (hosts > 1)
        return headWith(Verdict::badRequest);
    head.host = host;
    head.method = parts.at(0);
    if (head.method != "GET")
        return headWith(Verdict::methodNotAllowed);
    const qsizetype query = target.indexOf('?');
    head.path = query < 0 ? target : target.left(query);
    head.size = size;
    head.verdict = Verdict::ok;
    return head;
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
