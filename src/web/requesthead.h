// The head of one HTTP/1.x request, checked before anything answers it: the
// request line, the header fields and their size, with the status a request
// that fails a check gets. The web face only reads, so a request is a GET
// (or a HEAD) with no body; anything else is refused here, before the routes
// see it. A good head is handed on rebuilt (rebuilt()), so that nothing the
// client asked for besides the page (an upgrade, an interim answer, a
// connection kept open) reaches the server.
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
        ok,               // GET or HEAD of a path, no body
        badRequest,       // 400: not an HTTP/1.x request head (an HTTP/0.9 line as soon
                          // as it ends), one with a body, or with two Host fields
        methodNotAllowed, // 405: a method other than GET and HEAD, as soon as the
                          // request line ends
        uriTooLong,       // 414
        headTooLarge      // 431
    };

    Verdict verdict = Verdict::incomplete;
    // The method the request line starts with, whatever the verdict, so that
    // a refused HEAD is answered without a body; empty when none can be read.
    QByteArray method;
    // The target in origin form (the path and the query, percent-encoding
    // kept), an absolute-form one's included.
    QByteArray target;
    // The authority of an absolute-form target, which takes the place of the
    // Host field (RFC 9112, 3.2.2), else the Host field; lower case; empty
    // when there is none.
    QByteArray host;

    // Reads the head at the start of data (what the client sent so far).
    static RequestHead parse(const QByteArray &data);
    // The status code for verdict; 0 for incomplete and ok.
    static int statusOf(Verdict verdict);
    // What the server is handed for an ok head: its request line in origin
    // form and its Host, no other field (the routes read none).
    QByteArray rebuilt() const;
    // Whether the answer carries a body: a HEAD's has the GET's head alone.
    bool answerHasBody() const { return method != "HEAD"; }
};

#endif // REQUESTHEAD_H
