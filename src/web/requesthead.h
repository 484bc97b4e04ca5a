// The head of one HTTP/1.x request, checked before anything answers it: the
// request line, the header fields and their size, with the status a request
// that fails a check gets. The web face only reads, so a request is a GET
// with no body; anything else is refused here, before the routes see it.
#ifndef REQUESTHEAD_H
#define REQUESTHEAD_H

#include <QByteArray>

struct RequestHead
{
    // A request line longer than this is refused with 414 (the target is what
    // makes it long); a whole head longer than kMaxHeadBytes with 431.
    static constexpr int kMaxTargetBytes = 2048;
    static constexpr int kMaxHeadBytes = 8192;

    enum class Verdict
    {
        incomplete,       // the blank line that ends the head has not come yet
        ok,               // GET of a path, no body
        badRequest,       // 400: not an HTTP/1.x request head (an HTTP/0.9 line as soon
                          // as it ends), one with a body, or with two Host fields
        methodNotAllowed, // 405: a method other than GET
        uriTooLong,       // 414
        headTooLarge      // 431
    };

    Verdict verdict = Verdict::incomplete;
    QByteArray method;
    QByteArray path;    // the target's path, without the query; percent-encoding kept
    QByteArray host;    // the Host field, lower case; empty when there is none
    qsizetype size = 0; // bytes of the head, the blank line included

    // Reads the head at the start of data (what the client sent so far).
    static RequestHead parse(const QByteArray &data);
    // The status code for verdict; 0 for incomplete and ok.
    static int statusOf(Verdict verdict);
};

#endif // REQUESTHEAD_H
