// The web face as a browser, a spreadsheet and Prometheus meet it: the real
// vorbyupdate-cli with --http in its own process, devices simulated on real
// pseudo-terminals in this process, a real HTTP client (QNetworkAccessManager)
// and raw sockets for what a browser would never send, Python's csv module
// and Prometheus' own parser for the CSV and /metrics, and headless Chromium
// for the page.
#include "browser.h"
#include "eventwait.h"
#include "firmwareimage.h"
#include "httpaddress.h"
#include "httpgate.h"
#include "metricstext.h"
#include "minisigner.h"
#include "outsideprograms.h"
#include "requesthead.h"
#include "resultscsv.h"

#include <QCryptographicHash>
#include <QFile>
#include <QHash>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QProcess>
#include <QRegularExpression>
#include <QStandardPaths>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTemporaryDir>
#include <QTest>

#include <memory>
#include <vector>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

// The test tables carry this enum as a column type, and addColumn and QFETCH pass values through
// Qt's meta-type system. The macro specialises a Qt template, so it stands at global scope,
// outside the unnamed namespace.
Q_DECLARE_METATYPE(RequestHead::Verdict)

namespace {

constexpr int kImageSize = 9999;
constexpr int kLargeImageSize = 256 * 1024; // long enough to be seen mid-update
// Counts the boards that reach a result: whileDevicesUpdate starts kDevices - 1 = 3 good ones and
// 1 that cancels. The silent board it adds is not counted here, so that station has 5 ports and 4
// results.
constexpr int kDevices = 4;                 // the last one cancels
// Unlike kDevices this includes the silent board: 1 cancelling, 5 - 2 = 3 good and 1 silent. Four
// of the five reach a result.
constexpr int kBrowserDevices = 5;          // the first cancels, the last never answers
// Smaller than both image sizes, so the cancel comes before an update can finish. The same number
// bounds what the cancelled board may add to sentBytes.
constexpr qint64 kCancelAt = 4096;
const QRegularExpression kServing(QStringLiteral("serving (http://\\S+) \\(read-only\\)"));

// What one GET brought back.
struct Reply
{
    // Stays 0 when the reply carries no HTTP status, as after a refused connection: the missing
    // attribute converts to 0, so a comparison with 200 fails.
    int status = 0;
    QByteArray contentType;
    QByteArray body;
};

// Turns the asynchronous request into a blocking call by running the event loop inside waitUntil.
// It must therefore not be called from a waitUntil predicate; askUntil is there for conditions
// that need it.
Reply get(QNetworkAccessManager &network, const QString &url)
{
    QNetworkReply *reply = network.get(QNetworkRequest(QUrl(url)));
    waitUntil([reply] { return reply->isFinished(); });
    Reply r;
    r.status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
    r.contentType = reply->header(QNetworkRequest::ContentTypeHeader).toByteArray();
    r.body = reply->readAll();
    // QNetworkAccessManager::get hands the reply to its caller to free. Everything needed has been
    // copied into r by now, and deleteLater leaves the deletion to the event loop.
    reply->deleteLater();
    return r;
}

// Asks again and again until pred (which asks the station itself, waiting
// for its answer) holds or ms pass; pred may not run inside waitUntil, whose
// check it would re-enter.
template <typename Pred> bool askUntil(Pred pred, int ms = kEventWaitMs)
{
    constexpr int kGapMs = 20;
    const QDeadlineTimer deadline(ms);
    // The condition is tried before the clock is looked at, so it runs at least once even with ms
    // = 0. The deadline counts only between tries: a call of pred that has begun is let finish and
    // may still succeed.
    while (!pred()) {
        if (deadline.hasExpired())
            return false;
        // Keeps the event loop running between tries and holds the asking to at most about 50
        // requests a second, since the station's gate also limits the rate of connections.
        QTest::qWait(kGapMs);
    }
    return true;
}

// The first line of what the server answers to raw, sent on a socket of
// its own; empty when it closes without a word.
QByteArray statusLine(quint16 port, const QByteArray &raw)
{
    QTcpSocket socket;
    socket.connectToHost(QHostAddress::LocalHost, port);
    // A failed connection gets words of its own, so that a comparison that fails tells it apart
    // from a server that closed without an answer, which gives an empty line.
    if (!socket.waitForConnected(kEventWaitMs))
        return "not connected";
    socket.write(raw);
    QByteArray answer;
    // Collects whatever has come and stops at the first line end or at the close, whichever is
    // first. The read stands before the state check so that bytes delivered together with the
    // close are not lost.
    waitUntil([&] {
        answer += socket.readAll();
        return answer.contains("\r\n") || socket.state() == QAbstractSocket::UnconnectedState;
    });
    answer += socket.readAll();
    // For "HTTP/1.1 200 OK" followed by CR LF the index is 15 and the line comes back without its
    // end. With no line end in the answer the index is -1, and QByteArray::left gives an empty
    // array.
    return answer.left(answer.indexOf("\r\n"));
}

// The station's /api/status now.
QJsonObject statusOf(QNetworkAccessManager &network, const QString &url)
{
    // The base address ends in a slash, so the path is appended without one. A body that is not a
    // JSON object gives an empty object, whose totals read as 0; a caller inside askUntil then
    // simply asks again.
    return QJsonDocument::fromJson(get(network, url + QStringLiteral("api/status")).body).object();
}

// Debian's interpreter, which python3-prometheus-client is installed for
// (scripts/setup test), whatever python3 comes first on the PATH.
const QString kPython = QString::fromLocal8Bit(outside::kPython3);

// Runs a Python snippet with input on its stdin; its stdout, or why not.
bool python(const QString &code, const QByteArray &input, QByteArray *out)
{
    // Standard output and standard error both end up in *out, so a caller that passes *out as its
    // failure message shows the Python traceback.
    QProcess py;
    py.start(kPython, {QStringLiteral("-c"), code});
    if (!py.waitForStarted(kEventWaitMs)) {
        *out = "python3 did not start";
        return false;
    }
    py.write(input);
    // The snippets read their input to its end. Without closing the channel they would wait for
    // more, and the process would not finish.
    py.closeWriteChannel();
    py.waitForFinished(kEventWaitMs);
    *out = py.readAllStandardOutput() + py.readAllStandardError();
    // An uncaught exception makes Python exit with status 1, so a strict CSV error or a parser
    // error raised in the snippet comes back as false.
    return py.exitStatus() == QProcess::NormalExit && py.exitCode() == 0;
}

// The tiles the page rendered: port and state, in the order shown.
QList<QPair<QString, QString>> renderedTiles(const QByteArray &dom)
{
    // Depends on the page writing class, data-port and data-state in exactly this order and
    // spacing. Values come out as the HTML spells them; entities are not decoded.
    static const QRegularExpression tile(
        QStringLiteral("<div class=\"tile\" data-port=\"([^\"]*)\" data-state=\"([^\"]*)\""));
    QList<QPair<QString, QString>> tiles;
    for (const auto &m : tile.globalMatch(QString::fromUtf8(dom)))
        tiles.append({m.captured(1), m.captured(2)});
    return tiles;
}

// The words each tile the page rendered says, in the order shown.
QStringList renderedWords(const QByteArray &dom)
{
    // Takes text only up to the next tag, so a tile whose words held nested markup would not match
    // and the list would come out shorter than the list of tiles.
    static const QRegularExpression words(QStringLiteral("<div class=\"words\">([^<]*)</div>"));
    QStringList all;
    for (const auto &m : words.globalMatch(QString::fromUtf8(dom)))
        all << m.captured(1);
    return all;
}

// A total as the page shows it (data-total="updated"...).
QString renderedTotal(const QByteArray &dom, const QString &key)
{
    // The key goes into the pattern as it is, so it must hold no characters special to regular
    // expressions. A total that is not found gives an empty string, which fails the caller's
    // comparison. Built on each call because the pattern depends on key.
    const QRegularExpression total(
        QStringLiteral("data-total=\"%1\"><b>[^<]*</b><span class=\"value\">([^<]*)</span>")
            .arg(key));
    return total.match(QString::fromUtf8(dom)).captured(1);
}

// Devices of one vorby-devsim, in a process of its own so that they answer
// whatever this test's thread is waiting for.
class Simulator
{
public:
    // The fault options are given once for the whole process, so a test that wants boards of
    // different behaviour starts one Simulator for each kind.
    bool start(int devices, const QStringList &faults)
    {
        process.start(QStringLiteral(VORBY_DEVSIM),
                      QStringList{QStringLiteral("--devices"), QString::number(devices),
                                  QStringLiteral("--quiet")} +
                          faults);
        QByteArray out;
        const bool started = waitUntil([&] {
            // Output may arrive in pieces, so it is gathered and its line ends counted: a path
            // that has come only in part does not count as a device. A simulator that dies early
            // ends the wait at once.
            out += process.readAllStandardOutput();
            return out.count('\n') >= devices || process.state() == QProcess::NotRunning;
        });
        for (const QByteArray &line : out.split('\n'))
            if (!line.isEmpty())
                paths << QString::fromLocal8Bit(line);
        // The wait also succeeds when the process has exited, so the number of paths decides. If 3
        // devices were asked for and the process died after printing 2 paths, started is true but
        // 2 != 3 gives false.
        return started && paths.size() == devices;
    }
    // The tests declare their simulators before the Cli. Destruction runs in reverse, so the
    // station has stopped before its devices are killed and does not see them vanish.
    ~Simulator()
    {
        process.kill();
        process.waitForFinished(kEventWaitMs);
    }

    QProcess process;
    QStringList paths;
};

// vorbyupdate-cli serving --http on a free port of 127.0.0.1.
class Cli
{
public:
    bool start(const QStringList &args)
    {
        // Port 0 lets the system pick a free port, so stations can run side by side without
        // agreeing on numbers. The port chosen is known only from the address the program prints.
        process.start(QStringLiteral(VORBY_CLI),
                      QStringList{QStringLiteral("--http"), QStringLiteral("0")} + args);
        if (!process.waitForStarted(kEventWaitMs))
            return false;
        // Two things end the wait, the address or the end of the process, and only the first is a
        // success; hence the second look at url. The failure of a program that exits at once is
        // thus reported without sitting out the time limit.
        return waitUntil([this] {
                   // Gathered over all reads, because the line may come in pieces. The tests also
                   // print err when start fails, since it then holds the program's own reason.
                   err += process.readAllStandardError();
                   url = kServing.match(QString::fromLocal8Bit(err)).captured(1);
                   return !url.isEmpty() || process.state() == QProcess::NotRunning;
               }) &&
               !url.isEmpty();
    }
    quint16 port() const { return quint16(QUrl(url).port()); }
    ~Cli()
    {
        // The check matters beyond saving a wait: processId() is 0 for a process that is not
        // running, and kill() with pid 0 signals the caller's whole process group, this test
        // included.
        if (process.state() != QProcess::NotRunning) {
            ::kill(pid_t(process.processId()), SIGINT);
            // SIGINT asks the program to end by itself, and the wait lets it. If it does not end
            // in time, QProcess's destructor kills it.
            waitUntil([this] { return process.state() == QProcess::NotRunning; });
        }
    }

    QProcess process;
    QByteArray err;
    QString url; // http://127.0.0.1:PORT/
};

} // namespace

// Qt Test runs the private slots in the order declared and calls each _data slot to fill the table
// for the slot of the same name. Tests that need no board share idleStation; those that fill its
// places, start it with other options or attach devices start a program of their own.
class TestWeb : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void cleanupTestCase();
    void requestHead_data();
    void requestHead();
    void address_data();
    void address();
    void acceptedHosts_data();
    void acceptedHosts();
    void csvFields_data();
    void csvFields();
    void csvOpensInSpreadsheetParser();
    void metricsParse();
    void badRequests_data();
    void badRequests();
    void oneRequestPerConnection_data();
    void oneRequestPerConnection();
    void clientsThatHold();
    void slowClientsLetAScraperIn();
    void everyAddressWarns();
    void portInUse();
    void whileDevicesUpdate();
    void pageInBrowser_data();
    void pageInBrowser();
    // Declared last, and so run last: it signs the image file that the tests before it have loaded
    // unsigned.
    void signedImage();

private:
    // Holds the images, logs and keys of the whole run; QTemporaryDir deletes them all when the
    // test object goes.
    QTemporaryDir dir;
    QString imagePath;
    std::unique_ptr<Cli> idleStation; // watching, no board: one for all the rows that need no board
};

// If a check fails here, Qt Test runs none of the test functions, so they may rely on the image
// and the station being there.
void TestWeb::initTestCase()
{
    QVERIFY(dir.isValid());
    imagePath = dir.filePath(QStringLiteral("fw.vyf"));
    QVERIFY(writeImageFile(imagePath, randomImage(kImageSize, 5)));
    idleStation = std::make_unique<Cli>();
    // No file matching none* is ever made in the directory, so the station goes on watching,
    // without a board and without a reason to end.
    QVERIFY2(idleStation->start(
                 {QStringLiteral("--watch"), dir.filePath(QStringLiteral("none*")), imagePath}),
             idleStation->err.constData());
}

// Stops the shared station here, while the temporary directory it watches still exists and the
// event loop its shutdown waits on is still in use.
void TestWeb::cleanupTestCase()
{
    idleStation.reset();
}

void TestWeb::requestHead_data()
{
    QTest::addColumn<QByteArray>("data");
    QTest::addColumn<RequestHead::Verdict>("verdict");
    QTest::addColumn<QByteArray>("path");
    using V = RequestHead::Verdict;
    // One byte over the limit: the slash and kMaxTargetBytes letters make kMaxTargetBytes + 1.
    const QByteArray longTarget = '/' + QByteArray(RequestHead::kMaxTargetBytes, 'a');

    QTest::newRow("GET") << QByteArray("GET /metrics HTTP/1.1\r\nHost: x\r\n\r\n") << V::ok
                         << QByteArray("/metrics");
    QTest::newRow("query dropped")
        << QByteArray("GET /api/status?x=1 HTTP/1.0\r\n\r\n") << V::ok << QByteArray("/api/status");
    // The last field's line has ended but the empty line that closes the head has not come. This
    // is the one verdict in the table that asks for more data instead of settling the request.
    QTest::newRow("no blank line yet")
        << QByteArray("GET / HTTP/1.1\r\nHost: x\r\n") << V::incomplete << QByteArray();
    QTest::newRow("POST") << QByteArray("POST / HTTP/1.1\r\n\r\n") << V::methodNotAllowed
                          << QByteArray();
    QTest::newRow("HEAD") << QByteArray("HEAD / HTTP/1.1\r\n\r\n") << V::methodNotAllowed
                          << QByteArray();
    QTest::newRow("garbage") << QByteArray("GARBAGE\r\n\r\n") << V::badRequest << QByteArray();
    // Refused on the first line alone. A line without a version has no header fields after it, so
    // waiting for an empty line would only hold the connection until the time-out.
    QTest::newRow("HTTP/0.9 line, no head to wait for")
        << QByteArray("GET /\r\n") << V::badRequest << QByteArray();
    QTest::newRow("two Host fields") << QByteArray("GET / HTTP/1.1\r\nHost: a\r\nHost: b\r\n\r\n")
                                     << V::badRequest << QByteArray();
    QTest::newRow("HTTP/2") << QByteArray("GET / HTTP/2.0\r\n\r\n") << V::badRequest
                            << QByteArray();
    QTest::newRow("absolute target")
        << QByteArray("GET http://a/ HTTP/1.1\r\n\r\n") << V::badRequest << QByteArray();
    QTest::newRow("two spaces") << QByteArray("GET  / HTTP/1.1\r\n\r\n") << V::badRequest
                                << QByteArray();
    QTest::newRow("bare LF") << QByteArray("GET / HTTP/1.1\n\n") << V::badRequest << QByteArray();
    // The length is given because the constructor would otherwise stop at the NUL and test only
    // "GET /". The count is 3 + 1 for the method and space, 1 for the slash, 1 for the NUL, 1 for
    // the space and 8 for the version: 15.
    QTest::newRow("NUL") << QByteArray("GET /\0 HTTP/1.1", 15) << V::badRequest << QByteArray();
    QTest::newRow("field without colon")
        << QByteArray("GET / HTTP/1.1\r\nHost x\r\n\r\n") << V::badRequest << QByteArray();
    // The third line begins with a space, the old way of continuing a field's value on the next
    // line. It is refused, not joined to the field before it.
    QTest::newRow("folded field") << QByteArray("GET / HTTP/1.1\r\nA: b\r\n c\r\n\r\n")
                                  << V::badRequest << QByteArray();
    QTest::newRow("body") << QByteArray("GET / HTTP/1.1\r\nContent-Length: 5\r\n\r\nhello")
                          << V::badRequest << QByteArray();
    QTest::newRow("chunked body") << QByteArray(
                                         "GET / HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n")
                                  << V::badRequest << QByteArray();
    // The field alone is no reason to refuse: a length of 0 announces no body. Compare the row
    // with length 5 above.
    QTest::newRow("empty body") << QByteArray("GET / HTTP/1.1\r\nContent-Length: 0\r\n\r\n")
                                << V::ok << QByteArray("/");
    QTest::newRow("long target") << "GET " + longTarget + " HTTP/1.1\r\n\r\n"
                                 << V::uriTooLong << QByteArray();
    // No line end has come at all, yet the verdict is already settled: more bytes cannot make the
    // target shorter. Answering incomplete here would let a client go on sending.
    QTest::newRow("long target, head unfinished")
        << "GET " + longTarget + longTarget << V::uriTooLong << QByteArray();
    // The value of X alone is kMaxHeadBytes long, so with the request line and the field name the
    // head is over the limit. The target is short, which keeps this apart from uriTooLong.
    QTest::newRow("head too large")
        << "GET / HTTP/1.1\r\nX: " + QByteArray(RequestHead::kMaxHeadBytes, 'x') + "\r\n\r\n"
        << V::headTooLarge << QByteArray();
    QTest::newRow("head too large, unfinished")
        << "GET / HTTP/1.1\r\nX: " + QByteArray(RequestHead::kMaxHeadBytes, 'x') << V::headTooLarge
        << QByteArray();
}

void TestWeb::requestHead()
{
    QFETCH(QByteArray, data);
    QFETCH(RequestHead::Verdict, verdict);
    QFETCH(QByteArray, path);
    const RequestHead head = RequestHead::parse(data);
    // Refused and incomplete heads must also leave path empty; their rows hold an empty path for
    // the comparison below.
    QCOMPARE(head.verdict, verdict);
    QCOMPARE(head.path, path);
}

void TestWeb::address_data()
{
    QTest::addColumn<QString>("text");
    QTest::addColumn<bool>("ok");
    QTest::addColumn<QString>("host");
    QTest::addColumn<int>("port");

    QTest::newRow("port alone: this computer only") << "8080" << true << "127.0.0.1" << 8080;
    QTest::newRow("every address, when named") << "0.0.0.0:9100" << true << "0.0.0.0" << 9100;
    QTest::newRow("IPv6 in brackets") << "[::1]:8080" << true << "::1" << 8080;
    // A valid port here, meaning that the system chooses; Cli::start depends on it.
    QTest::newRow("free port") << "0" << true << "127.0.0.1" << 0;
    // One more than the largest port, 65535. The host and port columns of this and the other
    // refused rows are fillers, since address() returns before it compares them.
    QTest::newRow("port too big") << "65536" << false << "" << 0;
    // The sign is refused although the digits after it make a valid port.
    QTest::newRow("signed") << "+80" << false << "" << 0;
    QTest::newRow("name, not address") << "localhost:80" << false << "" << 0;
    // Without brackets the text is ambiguous: ::1:80 is itself a complete IPv6 address, so nothing
    // tells where the port would begin.
    QTest::newRow("IPv6 without brackets") << "::1:80" << false << "" << 0;
    QTest::newRow("no port") << "127.0.0.1:" << false << "" << 0;
}

void TestWeb::address()
{
    QFETCH(QString, text);
    QFETCH(bool, ok);
    QFETCH(QString, host);
    QFETCH(int, port);
    HttpAddress address;
    QString error;
    QCOMPARE(HttpAddress::parse(text, &address, &error), ok);
    if (!ok) {
        // The message must quote the text that was refused, so that the user sees which argument
        // is meant.
        QVERIFY2(error.contains(text), qPrintable(error));
        return;
    }
    QCOMPARE(address.host, QHostAddress(host));
    QCOMPARE(int(address.port), port);
}

void TestWeb::acceptedHosts_data()
{
    QTest::addColumn<QString>("bound");
    QTest::addColumn<int>("port");
    QTest::addColumn<QStringList>("names");
    QTest::addColumn<QByteArray>("host");
    QTest::addColumn<bool>("accepted");
    const QStringList none;
    // Names as an operator would give them for a station. The rows that use them show both sides:
    // a name from the list is accepted with the port, and one outside it is refused.
    const QStringList line = {QStringLiteral("line3-st2"), QStringLiteral("st2.plant.example")};

    QTest::newRow("loopback: its address")
        << "127.0.0.1" << 8080 << none << QByteArray("127.0.0.1:8080") << true;
    QTest::newRow("loopback: localhost")
        << "127.0.0.1" << 8080 << none << QByteArray("localhost:8080") << true;
    QTest::newRow("loopback: another site's name (rebinding)")
        << "127.0.0.1" << 8080 << none << QByteArray("attacker.example:8080") << false;
    // A Host without a port means port 80 in HTTP, so it does not name a station on 8080. The row
    // for port 80 below shows the opposite case.
    QTest::newRow("loopback: no port")
        << "127.0.0.1" << 8080 << none << QByteArray("127.0.0.1") << false;
    QTest::newRow("loopback: another port")
        << "127.0.0.1" << 8080 << none << QByteArray("localhost:8081") << false;
    QTest::newRow("loopback: no Host") << "127.0.0.1" << 8080 << none << QByteArray() << false;
    QTest::newRow("loopback IPv6: in brackets")
        << "::1" << 8080 << none << QByteArray("[::1]:8080") << true;
    // Browsers leave out the port when it is the default of the scheme, so on port 80 the bare
    // name has to be accepted.
    QTest::newRow("port 80: the name alone")
        << "127.0.0.1" << 80 << none << QByteArray("localhost") << true;
    QTest::newRow("address: itself")
        << "192.0.2.7" << 8080 << line << QByteArray("192.0.2.7:8080") << true;
    QTest::newRow("address: a name given")
        << "192.0.2.7" << 8080 << line << QByteArray("st2.plant.example:8080") << true;
    QTest::newRow("address: a name not given")
        << "192.0.2.7" << 8080 << line << QByteArray("attacker.example:8080") << false;
    QTest::newRow("address: localhost does not lead there")
        << "192.0.2.7" << 8080 << line << QByteArray("localhost:8080") << false;
    QTest::newRow("every address: localhost")
        << "0.0.0.0" << 8080 << none << QByteArray("localhost:8080") << true;
    QTest::newRow("every address: a name not given")
        << "0.0.0.0" << 8080 << line << QByteArray("attacker.example:8080") << false;
}

// The Host fields a station answers: its own addresses and names, never
// the name of another site that was made to lead to it.
void TestWeb::acceptedHosts()
{
    QFETCH(QString, bound);
    QFETCH(int, port);
    QFETCH(QStringList, names);
    QFETCH(QByteArray, host);
    QFETCH(bool, accepted);
    HttpAddress address;
    QString error;
    // The names go through addNames first, and the list it fills is what acceptedHosts receives. A
    // failure here is one in the test's own data, not in the verdict.
    QVERIFY2(address.addNames(names, true, &error), qPrintable(error));
    const QByteArrayList hosts =
        HttpAddress::acceptedHosts(QHostAddress(bound), quint16(port), address.names);
    // One check serves both outcomes: the Host must be in the list exactly when the row says so.
    // The comparison is byte for byte, port included, and a failure prints the whole list.
    QVERIFY2(hosts.contains(host) == accepted, hosts.join(' ').constData());
}

void TestWeb::csvFields_data()
{
    QTest::addColumn<QJsonValue>("value");
    QTest::addColumn<QByteArray>("field");
    QTest::newRow("plain") << QJsonValue(QStringLiteral("updated")) << QByteArray("updated");
    QTest::newRow("comma") << QJsonValue(QStringLiteral("a, b")) << QByteArray("\"a, b\"");
    // The field is wrapped in quotes and each quote inside is doubled: say "hi" becomes "say
    // ""hi""".
    QTest::newRow("quote") << QJsonValue(QStringLiteral("say \"hi\""))
                           << QByteArray("\"say \"\"hi\"\"\"");
    QTest::newRow("line end") << QJsonValue(QStringLiteral("a\r\nb")) << QByteArray("\"a\r\nb\"");
    // A spreadsheet would evaluate a cell that begins with an equals sign, so an apostrophe goes
    // first to make it text. The usual quoting comes after that, which is why the apostrophe
    // stands inside the outer quotes and the inner quotes are doubled.
    QTest::newRow("formula") << QJsonValue(QStringLiteral("=HYPERLINK(\"x\")"))
                             << QByteArray("\"'=HYPERLINK(\"\"x\"\")\"");
    // A null gives an empty field, not the word null, so the columns after it keep their places.
    QTest::newRow("null") << QJsonValue() << QByteArray();
    QTest::newRow("whole number") << QJsonValue(9999) << QByteArray("9999");
    // Fractions are rounded to three decimals, 1.23456 to 1.235, while the whole number in the row
    // above gets no decimal point at all.
    QTest::newRow("seconds") << QJsonValue(1.23456) << QByteArray("1.235");
    QTest::newRow("UTF-8") << QJsonValue(QStringLiteral("Prüfplatz")) << QByteArray("Prüfplatz");
}

void TestWeb::csvFields()
{
    QFETCH(QJsonValue, value);
    QFETCH(QByteArray, field);
    QCOMPARE(ResultsCsv::field(value), field);
}

// Records with every awkward field read back by a real CSV reader, field
// for field, one row per record under the header.
void TestWeb::csvOpensInSpreadsheetParser()
{
    // Each value strains a different rule: a comma and a quote in the port, a line end in the
    // message, a null, a nested object, and a description that begins with a minus sign. The
    // nested object must spread into columns named adapter.serial and adapter.description.
    const QJsonObject awkward{
        {QStringLiteral("time"), QStringLiteral("2026-01-02T03:04:05.678Z")},
        {QStringLiteral("port"), QStringLiteral("/dev/serial/by-id/usb-A,B\"C")},
        {QStringLiteral("result"), QStringLiteral("timeout")},
        {QStringLiteral("message"), QStringLiteral("line one\nline two")},
        {QStringLiteral("bytes"), QJsonValue()},
        {QStringLiteral("adapter"),
         QJsonObject{{QStringLiteral("serial"), QStringLiteral("FT1")},
                     {QStringLiteral("description"), QStringLiteral("-1+1")}}},
    };
    // Lacks most of the columns. Its row must still line up under the header, which the last check
    // tests by finding bytes in its place.
    const QJsonObject plain{{QStringLiteral("port"), QStringLiteral("/dev/ttyUSB0")},
                            {QStringLiteral("result"), QStringLiteral("updated")},
                            {QStringLiteral("bytes"), 10240}};
    const QByteArray csv = ResultsCsv::render({awkward, plain});
    QByteArray out;
    // strict=True makes the reader raise an error on bad quoting where it would otherwise guess,
    // and newline='' keeps line ends inside quoted fields as they are. Reading the raw buffer as
    // UTF-8 makes the result independent of the locale.
    QVERIFY2(python(QStringLiteral("import csv, io, json, sys\n"
                                   "rows = list(csv.reader(io.TextIOWrapper(sys.stdin.buffer, "
                                   "encoding='utf-8', newline=''), strict=True))\n"
                                   "print(json.dumps(rows))"),
                    csv, &out),
             out.constData());
    const QJsonArray rows = QJsonDocument::fromJson(out).array();
    // The header and two records. The line end inside the quoted message must not make a fourth
    // row, though the text has more than three physical lines.
    QCOMPARE(rows.size(), 3);
    const QStringList columns = ResultsCsv::columns();
    QCOMPARE(rows.at(0).toVariant().toStringList(), columns);
    const QJsonArray first = rows.at(1).toArray();
    QCOMPARE(first.size(), columns.size());
    // A name that is not a column gives index -1, and an undefined value reads as an empty string.
    // The empty bytes cell below therefore means something only together with the last check,
    // which finds 10240 in the same column.
    const auto cell = [&](const QJsonArray &row, const char *name) {
        return row.at(columns.indexOf(QLatin1String(name))).toString();
    };
    QCOMPARE(cell(first, "port"), QStringLiteral("/dev/serial/by-id/usb-A,B\"C"));
    QCOMPARE(cell(first, "message"), QStringLiteral("line one\nline two"));
    QCOMPARE(cell(first, "bytes"), QString());
    QCOMPARE(cell(first, "adapter.serial"), QStringLiteral("FT1"));
    // The minus sign gets the same leading apostrophe as an equals sign, since a spreadsheet takes
    // it for the start of a formula too.
    QCOMPARE(cell(first, "adapter.description"), QStringLiteral("'-1+1"));
    QCOMPARE(cell(rows.at(2).toArray(), "bytes"), QStringLiteral("10240"));
}

// Prometheus' own parser reads every family, its type and its samples,
// with a label value that needs escaping.
void TestWeb::metricsParse()
{
    MetricsText::Facts facts;
    facts.finished = {{QStringLiteral("updated"), 12}, {QStringLiteral("timeout"), 1}};
    facts.underWay = {{QStringLiteral("finding"), 2}, {QStringLiteral("updating"), 3}};
    facts.sentBytes = 123456;
    // Holds a quote, a backslash and a line end, the three characters that must be escaped in a
    // label value. If one were not, the parser would fail or read back another version.
    facts.version = QStringLiteral("1.0 \"beta\"\\x\n");
    facts.imageSha256 = QStringLiteral("ab").repeated(32);
    facts.keyId = QStringLiteral("6A8827622196312F");
    facts.imageBytes = 10240;
    // Milliseconds here, seconds in the metric: 1700000000123 must come out as 1700000000.123.
    facts.startMs = 1700000000123;
    QByteArray out;
    // Each sample is filed under its name followed by its labels as JSON, for example
    // vorbyupdate_boards_under_way{"state": "updating"}, with the value [type, number]. A sample
    // without labels ends in {}. Sorting the labels makes the key independent of the order in
    // which they were rendered.
    QVERIFY2(python(QStringLiteral(
                        "import sys, json\n"
                        "from prometheus_client.parser import text_string_to_metric_families\n"
                        "out = {}\n"
                        "for f in text_string_to_metric_families(sys.stdin.read()):\n"
                        "    for s in f.samples:\n"
                        "        out[s.name + json.dumps(s.labels, sort_keys=True)] = "
                        "[f.type, s.value]\n"
                        "print(json.dumps(out))"),
                    MetricsText::render(facts), &out),
             out.constData());
    const QJsonObject samples = QJsonDocument::fromJson(out).object();
    // A sample that is missing gives an empty array, so the comparison fails and no separate check
    // for its presence is needed.
    const auto sample = [&](const QString &key) { return samples.value(key).toArray(); };
    QCOMPARE(sample(QStringLiteral("vorbyupdate_boards_finished_total{\"result\": \"updated\"}")),
             (QJsonArray{QStringLiteral("counter"), 12.0}));
    QCOMPARE(sample(QStringLiteral("vorbyupdate_boards_under_way{\"state\": \"updating\"}")),
             (QJsonArray{QStringLiteral("gauge"), 3.0}));
    QCOMPARE(sample(QStringLiteral("vorbyupdate_sent_bytes_total{}")),
             (QJsonArray{QStringLiteral("counter"), 123456.0}));
    QCOMPARE(sample(QStringLiteral("vorbyupdate_start_time_seconds{}")),
             (QJsonArray{QStringLiteral("gauge"), 1700000000.123}));
    // Rebuilds the key Python made, down to the space after each colon and comma and the labels in
    // alphabetical order. To escape the version as JSON it is put in a one-element array, written
    // compactly, and the brackets are cut off both ends.
    const QString info =
        QStringLiteral("vorbyupdate_station_info{\"image_sha256\": \"%1\", "
                       "\"key_id\": \"%2\", \"version\": %3}")
            .arg(facts.imageSha256, facts.keyId,
                 QString::fromUtf8(
                     QJsonDocument(QJsonArray{facts.version}).toJson(QJsonDocument::Compact))
                     .mid(1)
                     .chopped(1));
    QVERIFY2(samples.contains(info), out.constData());
}

void TestWeb::badRequests_data()
{
    QTest::addColumn<QByteArray>("raw");
    QTest::addColumn<QByteArray>("status");
    // {host} is the station's own address and port.
    QTest::newRow("not HTTP") << QByteArray("HELLO\r\n\r\n")
                              << QByteArray("HTTP/1.1 400 Bad Request");
    QTest::newRow("binary") << QByteArray("\x16\x03\x01\x02\x01\xfc\x03\x03\r\n\r\n")
                            << QByteArray("HTTP/1.1 400 Bad Request");
    QTest::newRow("HTTP/0.9 line")
        << QByteArray("GET /\r\n") << QByteArray("HTTP/1.1 400 Bad Request");
    QTest::newRow("body") << QByteArray("GET / HTTP/1.1\r\nHost: {host}\r\nContent-Length: "
                                        "3\r\n\r\nabc")
                          << QByteArray("HTTP/1.1 400 Bad Request");
    QTest::newRow("POST") << QByteArray("POST /api/status HTTP/1.1\r\nHost: {host}\r\n\r\n")
                          << QByteArray("HTTP/1.1 405 Method Not Allowed");
    QTest::newRow("DELETE") << QByteArray("DELETE /results.csv HTTP/1.1\r\nHost: {host}\r\n\r\n")
                            << QByteArray("HTTP/1.1 405 Method Not Allowed");
    QTest::newRow("unknown path") << QByteArray("GET /admin HTTP/1.1\r\nHost: {host}\r\n\r\n")
                                  << QByteArray("HTTP/1.1 404 Not Found");
    QTest::newRow("path below a page")
        << QByteArray("GET /metrics/x HTTP/1.1\r\nHost: {host}\r\n\r\n")
        << QByteArray("HTTP/1.1 404 Not Found");
    // The target is 4001 bytes with its slash. There is no Host field in this request, so the
    // answer 414 also shows that the length is settled before the Host is looked at.
    QTest::newRow("long target") << "GET /" + QByteArray(4000, 'a') + " HTTP/1.1\r\n\r\n"
                                 << QByteArray("HTTP/1.1 414 URI Too Long");
    // Spreads about 14,000 bytes over two fields, so it is the size of the whole head that is
    // refused and not the length of the target, which is a single slash.
    QTest::newRow("huge head") << "GET / HTTP/1.1\r\nX: " + QByteArray(7000, 'x') +
                                      "\r\nY: " + QByteArray(7000, 'y') + "\r\n\r\n"
                               << QByteArray("HTTP/1.1 431 Request Header Fields Too Large");
    QTest::newRow("Host of another site (DNS rebinding)")
        << QByteArray("GET /api/results HTTP/1.1\r\nHost: attacker.example\r\n\r\n")
        << QByteArray("HTTP/1.1 421 Misdirected Request");
    QTest::newRow("Host without the port")
        << QByteArray("GET /api/results HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n")
        << QByteArray("HTTP/1.1 421 Misdirected Request");
    // HTTP/1.0 does not require a Host, and RequestHead::parse accepts such a head. The refusal
    // comes from the later check that the Host names this station.
    QTest::newRow("no Host") << QByteArray("GET /api/results HTTP/1.0\r\n\r\n")
                             << QByteArray("HTTP/1.1 421 Misdirected Request");
    QTest::newRow("Host: localhost")
        << QByteArray("GET /metrics HTTP/1.1\r\nHost: localhost:{port}\r\n\r\n")
        << QByteArray("HTTP/1.1 200 OK");
    // The last row of the table, and so sent after all the refused ones to the same process.
    QTest::newRow("good, beside them")
        << QByteArray("GET /metrics HTTP/1.1\r\nHost: {host}\r\n\r\n")
        << QByteArray("HTTP/1.1 200 OK");
}

// Each bad request gets its status and nothing else, and the station goes
// on serving: the good row after them is answered by the same process.
void TestWeb::badRequests()
{
    QFETCH(QByteArray, raw);
    QFETCH(QByteArray, status);
    const quint16 port = idleStation->port();
    // The port was picked by the system when the station started, so the table can hold only
    // placeholders, filled in here. QFETCH makes raw a local copy, and changing it leaves the
    // table as it was.
    raw.replace("{host}", "127.0.0.1:" + QByteArray::number(port));
    raw.replace("{port}", QByteArray::number(port));
    QCOMPARE(statusLine(port, raw), status);
    // A right answer followed by a crash would pass the comparison above; this catches a station
    // that has already ended.
    QCOMPARE(idleStation->process.state(), QProcess::Running);
}

void TestWeb::oneRequestPerConnection_data()
{
    QTest::addColumn<QByteArrayList>("parts"); // sent in turn...
    QTest::addColumn<int>("gapMs");            // ...this far apart
    QTest::addColumn<bool>("halfClose");       // shutdown(SHUT_WR) right after the last
    const QByteArray get = "GET /metrics HTTP/1.1\r\nHost: {host}\r\n\r\n";
    const QByteArray post = "POST /api/status HTTP/1.1\r\nHost: {host}\r\n\r\n";
    const QByteArray del = "DELETE /results.csv HTTP/1.1\r\nHost: {host}\r\n\r\n";
    const int moment = 100;
    QTest::newRow("pipelined in one write") << QByteArrayList{get + post + get} << 0 << false;
    // The same requests as in the row above, but in three sends with no wait between them, so the
    // later ones may arrive while the first is being answered.
    QTest::newRow("pipelined right after the head") << QByteArrayList{get, del, get} << 0 << false;
    QTest::newRow("pipelined a moment after the head")
        << QByteArrayList{get, del, get} << moment << false;
    QTest::newRow("half-closed after the request") << QByteArrayList{get} << 0 << true;
    QTest::newRow("half-closed, pipelined") << QByteArrayList{get + post} << 0 << true;
    QTest::newRow("half-closed a moment after the request")
        << QByteArrayList{get} << moment << true;
    // The head arrives in two pieces 100 ms apart and its closing empty line comes last, with the
    // half-close after it. The end of the client's data must not make the station drop a request
    // that is complete.
    QTest::newRow("half-closed in the head")
        << QByteArrayList{"GET /metrics HTTP/1.1\r\nHost: {host}\r\n", "\r\n"} << moment << true;
}

// A connection carries one request: its answer and the close, whatever
// else the client sends after the head (a second request is never seen),
// and whether or not the client closed its sending half after asking.
void TestWeb::oneRequestPerConnection()
{
    QFETCH(QByteArrayList, parts);
    QFETCH(int, gapMs);
    QFETCH(bool, halfClose);
    const quint16 port = idleStation->port();
    // A plain socket, because closing only the sending half needs shutdown(), which QTcpSocket
    // does not offer. Blocking this thread is harmless, as the station is another process.
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    QVERIFY(fd >= 0);
    // Limits how long recv waits, so a station that keeps the connection open fails the test and
    // does not hang it. The division gives whole seconds, and 0 would mean no limit, so
    // kEventWaitMs has to stay at 1000 or more.
    const timeval limit = {kEventWaitMs / 1000, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    sockaddr_in address = {};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    QCOMPARE(::connect(fd, reinterpret_cast<const sockaddr *>(&address), sizeof address), 0);
    for (QByteArray part : parts) {
        part.replace("{host}", "127.0.0.1:" + QByteArray::number(port));
        // MSG_NOSIGNAL turns a write to a closed connection into an error return where SIGPIPE
        // would end the test program. The send must still succeed in full: the station may not
        // reset the connection while the client's extra requests arrive.
        QCOMPARE(::send(fd, part.constData(), size_t(part.size()), MSG_NOSIGNAL),
                 ssize_t(part.size()));
        if (gapMs > 0 && part != parts.constLast())
            QTest::qWait(gapMs);
    }
    if (halfClose && gapMs > 0)
        QTest::qWait(gapMs);
    if (halfClose)
        ::shutdown(fd, SHUT_WR);
    QByteArray answer;
    char buffer[4096];
    ssize_t n = 0;
    // Reads until the station closes. recv returns 0 for an orderly close and -1 for a time-out or
    // a reset, and a reset could also discard an answer not yet read; closed is therefore true
    // only for 0.
    while ((n = ::recv(fd, buffer, sizeof buffer, 0)) > 0)
        answer.append(buffer, n);
    const bool closed = n == 0;
    ::close(fd);
    QVERIFY2(answer.startsWith("HTTP/1.1 200 OK\r\n"), answer.left(200).constData());
    QVERIFY2(answer.contains("vorbyupdate_boards_finished_total"), answer.constData());
    // A second answer would bring a second status line. The count covers everything received up to
    // the close, so a late answer to a pipelined request would show too.
    QCOMPARE(answer.count("HTTP/1.1 "), 1);
    QVERIFY2(closed, "the connection stayed open after the answer");
}

// Clients that connect and never send hold no more than their share: with
// every place taken, each new one takes an idle one's place at once (well
// before any head time-out), each is closed once its time is up, and then
// a request is answered again.
void TestWeb::clientsThatHold()
{
    // Has its own station, because it takes up every place and part of the connection allowance;
    // on the shared one, other tests would meet the consequences.
    Cli cli;
    QVERIFY2(
        cli.start({QStringLiteral("--watch"), dir.filePath(QStringLiteral("none*")), imagePath}),
        cli.err.constData());
    // Within the gate's burst: none is turned away for the rate.
    constexpr int kClients = HttpGate::kMaxConnections + HttpGate::kMaxConnections / 2;
    static_assert(kClients <= HttpGate::kBurst);
    std::vector<std::unique_ptr<QTcpSocket>> idle;
    for (int i = 0; i < kClients; ++i) {
        idle.push_back(std::make_unique<QTcpSocket>());
        // Only starts the connection. The event loop inside the waits below completes it and
        // notices the closes, so all the clients arrive nearly at once.
        idle.back()->connectToHost(QHostAddress::LocalHost, cli.port());
    }
    const auto closed = [&] {
        return std::count_if(idle.begin(), idle.end(), [](const auto &s) {
            return s->state() == QAbstractSocket::UnconnectedState;
        });
    };
    // Half as many clients again as there are places, so that half is the surplus that must go.
    // Waiting only half the head time-out proves that they were displaced and did not merely run
    // out of time.
    QVERIFY2(waitUntil([&] { return closed() >= kClients - HttpGate::kMaxConnections; },
                       HttpGate::kHeadTimeoutMs / 2),
             qPrintable(QStringLiteral("%1 of %2 idle clients closed before the head time-out")
                            .arg(closed())
                            .arg(kClients)));
    // The rest leave when their own time-out ends. The added kEventWaitMs covers delays in the
    // processes and the event loop, and the clients already displaced go on counting as closed.
    QVERIFY(
        waitUntil([&] { return closed() == kClients; }, HttpGate::kHeadTimeoutMs + kEventWaitMs));
    QNetworkAccessManager network;
    QCOMPARE(get(network, cli.url + QStringLiteral("metrics")).status, 200);
}

// A house full of slow clients (each has sent a byte of its head, and
// sends no more) keeps no scraper out: it takes the place of one of them.
void TestWeb::slowClientsLetAScraperIn()
{
    Cli cli;
    QVERIFY2(
        cli.start({QStringLiteral("--watch"), dir.filePath(QStringLiteral("none*")), imagePath}),
        cli.err.constData());
    std::vector<std::unique_ptr<QTcpSocket>> slow;
    for (int i = 0; i < HttpGate::kMaxConnections; ++i) {
        slow.push_back(std::make_unique<QTcpSocket>());
        slow.back()->connectToHost(QHostAddress::LocalHost, cli.port());
        // Each client is connected, and its byte handed to the system, before the next one starts.
        // The house is therefore full of heads already begun, not of silent connections, when the
        // scraper arrives.
        QVERIFY(slow.back()->waitForConnected(kEventWaitMs));
        slow.back()->write("G");
        QVERIFY(slow.back()->waitForBytesWritten(kEventWaitMs));
    }
    const QByteArray scrape =
        "GET /metrics HTTP/1.1\r\nHost: 127.0.0.1:" + QByteArray::number(cli.port()) + "\r\n\r\n";
    QCOMPARE(statusLine(cli.port(), scrape), QByteArray("HTTP/1.1 200 OK"));
    // One slow client made way, the others are still waited for.
    QVERIFY(waitUntil([&] {
        // Exactly one: none would mean the scraper got in without a place being freed, and more
        // would mean that one newcomer costs several clients their places.
        return std::count_if(slow.begin(), slow.end(), [](const auto &s) {
                   return s->state() == QAbstractSocket::UnconnectedState;
               }) == 1;
    }));
}

// Listening on every address is said, with the addresses the station is
// reachable at, before the address it serves; a request to one of them
// with its own address as Host is answered.
void TestWeb::everyAddressWarns()
{
    // Started directly because Cli always passes --http 0, which means loopback only. Without
    // Cli's destructor, this test also has to send the SIGINT itself.
    QProcess cli;
    cli.start(QStringLiteral(VORBY_CLI),
              {QStringLiteral("--http"), QStringLiteral("0.0.0.0:0"), QStringLiteral("--watch"),
               dir.filePath(QStringLiteral("none*")), imagePath});
    QByteArray err;
    QVERIFY(waitUntil([&] {
        err += cli.readAllStandardError();
        return err.contains("(read-only)") || cli.state() == QProcess::NotRunning;
    }));
    const QString text = QString::fromLocal8Bit(err);
    // Anchored at the start, with the serving line right after the warning, so anything printed
    // before or between them fails the match. The dot does not match a line end, which keeps the
    // first capture to the list of addresses; the second is the port.
    const QRegularExpression warning(QStringLiteral(
        "^vorbyupdate-cli: warning: listening on every address of this computer: the station is "
        "reachable from the network, at (.*)\\nserving http://0\\.0\\.0\\.0:(\\d+)/ "
        "\\(read-only\\)"));
    const QRegularExpressionMatch m = warning.match(text);
    QVERIFY2(m.hasMatch(), qPrintable(text));
    const QString loopback = QStringLiteral("http://127.0.0.1:%1/").arg(m.captured(2));
    // The list is split at spaces and searched for a whole entry, so an address that merely begins
    // with the loopback address does not pass.
    QVERIFY2(m.captured(1).split(QLatin1Char(' ')).contains(loopback), qPrintable(text));
    QNetworkAccessManager network;
    QCOMPARE(get(network, loopback + QStringLiteral("metrics")).status, 200);
    ::kill(pid_t(cli.processId()), SIGINT);
    // Waits for the program to end after SIGINT, so a station that ignored the signal would fail
    // here.
    QVERIFY(cli.waitForFinished(kEventWaitMs));
}

// A port another program holds is refused before anything starts: the
// reason, and exit status 2.
void TestWeb::portInUse()
{
    // Listening without naming a port gets a free one from the system and holds it until the
    // function returns, so the port is certain to be taken while the program tries it.
    QTcpServer other;
    QVERIFY(other.listen(QHostAddress::LocalHost));
    QProcess cli;
    cli.start(QStringLiteral(VORBY_CLI),
              {QStringLiteral("--http"), QString::number(other.serverPort()),
               QStringLiteral("--watch"), dir.filePath(QStringLiteral("none*")), imagePath});
    // The program has to end by itself. One that got past the error and went on watching would
    // still be running when the wait is over.
    QVERIFY(cli.waitForFinished(kEventWaitMs));
    QCOMPARE(cli.exitCode(), 2);
    const QString err = QString::fromLocal8Bit(cli.readAllStandardError());
    QVERIFY2(
        err.contains(
            QStringLiteral("cannot serve HTTP on http://127.0.0.1:%1/: ").arg(other.serverPort())),
        qPrintable(err));
    QVERIFY2(err.contains(QStringLiteral("in use")), qPrintable(err));
    // The absence of this word shows that the program gave up before it began to look for devices.
    QVERIFY2(!err.contains(QStringLiteral("watching")), qPrintable(err));
}

// The API, the CSV and the metrics while devices update on pseudo-terminals:
// every snapshot of the status is whole and its progress only grows; once
// the boards have their results, /api/results is the log's records line for
// line, the CSV has a row for each, and /metrics counts them. A board that
// never answers keeps the station running meanwhile.
void TestWeb::whileDevicesUpdate()
{
    const QString image = dir.filePath(QStringLiteral("large.vyf"));
    const QByteArray content = randomImage(kLargeImageSize, 7);
    QVERIFY(writeImageFile(image, content));
    Simulator good;
    Simulator cancelling;
    Simulator silent; // never answers: a board still looked for, the station runs on
    QVERIFY(good.start(kDevices - 1, {}));
    QVERIFY(cancelling.start(1, {QStringLiteral("--cancel-at"), QString::number(kCancelAt)}));
    QVERIFY(silent.start(1, {QStringLiteral("--silence-after"), QStringLiteral("0")}));
    // With the search time at 0 the silent board gets no result during the test. That keeps the
    // station up after the other four are done, and it is the one board underWay and waiting in
    // the checks further down.
    QStringList args = {QStringLiteral("--find-timeout"), QStringLiteral("0")};
    for (const QString &path : good.paths + cancelling.paths + silent.paths)
        args << QStringLiteral("--port") << path;
    const QString logPath = dir.filePath(QStringLiteral("while.jsonl"));
    Cli cli;
    QVERIFY2(cli.start(args + QStringList{QStringLiteral("--log"), logPath, image}),
             cli.err.constData());
    QNetworkAccessManager network;
    // An unknown port reads as 0, so a board's first snapshot needs no special case.
    QHash<QString, int> lastPercent;
    QStringList wentBack;
    int midUpdate = 0; // snapshots with a board updating
    QJsonObject totals;
    QVERIFY(askUntil(
        [&] {
            const Reply r = get(network, cli.url + QStringLiteral("api/status"));
            const QJsonObject status = QJsonDocument::fromJson(r.body).object();
            for (const QJsonValue &b : status.value(QStringLiteral("boards")).toArray()) {
                const QJsonObject board = b.toObject();
                const QString port = board.value(QStringLiteral("port")).toString();
                const int percent = board.value(QStringLiteral("percent")).toInt();
                // Steps back are collected and not checked on the spot, because QVERIFY returns
                // without a value and cannot be used in a lambda that returns bool. It also lets
                // the failure message list them all.
                if (percent < lastPercent.value(port))
                    wentBack << QStringLiteral("%1: %2 -> %3")
                                    .arg(port)
                                    .arg(lastPercent.value(port))
                                    .arg(percent);
                lastPercent[port] = percent;
                midUpdate +=
                    board.value(QStringLiteral("state")).toString() == QLatin1String("updating");
            }
            totals = status.value(QStringLiteral("totals")).toObject();
            // Copied in only so that the message of the check on updated boards can show why one
            // failed; no check reads it.
            totals.insert(QStringLiteral("lastFailure"),
                          status.value(QStringLiteral("lastFailure")));
            // Done when 3 updated and 1 failed make kDevices = 4. The cancelled board counts as
            // failed, and the silent one as neither.
            return totals.value(QStringLiteral("updated")).toInt() +
                       totals.value(QStringLiteral("failed")).toInt() ==
                   kDevices;
        },
        kLongRunMs));
    QVERIFY2(wentBack.isEmpty(), qPrintable(wentBack.join(QLatin1Char('\n'))));
    // Makes the progress check mean something: if the updates were over before the first snapshot,
    // nothing could have been seen going back. The large image is there to give the polling time.
    QVERIFY2(midUpdate > 0, "no snapshot caught a board mid-update");
    QVERIFY2(totals.value(QStringLiteral("updated")).toInt() == kDevices - 1,
             QJsonDocument(totals).toJson().constData());
    QCOMPARE(totals.value(QStringLiteral("underWay")).toInt(), 1);
    // The cancelled run counts what its progress reached, within its last packets.
    const qint64 sent = totals.value(QStringLiteral("sentBytes")).toInteger();
    // The three good boards account for three times the padded image size. The total must be above
    // that, so the cancelled board counts for something, but by no more than the 4096 bytes at
    // which it cancelled.
    QVERIFY2(sent > qint64(kDevices - 1) * paddedImage(content).size() &&
                 sent <= qint64(kDevices - 1) * paddedImage(content).size() + kCancelAt,
             qPrintable(QString::number(sent)));

    QFile log(logPath);
    QVERIFY(log.open(QIODevice::ReadOnly));
    const QByteArray logLines = log.readAll();
    // One line for each board with a result; the silent one has left no record.
    QCOMPARE(logLines.count('\n'), kDevices);
    const Reply results = get(network, cli.url + QStringLiteral("api/results"));
    QCOMPARE(results.status, 200);
    // Compared byte for byte, so the order of the records, their spacing and the last line end
    // must match the log too.
    QCOMPARE(results.body, logLines);

    const Reply csv = get(network, cli.url + QStringLiteral("results.csv"));
    QCOMPARE(csv.status, 200);
    QVERIFY2(csv.contentType.startsWith("text/csv"), csv.contentType.constData());
    QByteArray rows;
    // DictReader takes its keys from the header row, so the snippet finds port and result by name
    // and does not depend on the order of the columns.
    QVERIFY2(
        python(QStringLiteral("import csv, io, sys\n"
                              "rows = list(csv.DictReader(io.TextIOWrapper(sys.stdin.buffer, "
                              "encoding='utf-8', newline=''), strict=True))\n"
                              "print('\\n'.join(r['port'] + ' ' + r['result'] for r in rows))"),
               csv.body, &rows),
        rows.constData());
    // Taken from the log in its own order. The comparison below is between lists, so the CSV must
    // have the same rows in the same order, with none missing or added.
    QStringList expectedRows;
    for (const QByteArray &line : logLines.trimmed().split('\n')) {
        const QJsonObject record = QJsonDocument::fromJson(line).object();
        expectedRows << record.value(QStringLiteral("port")).toString() + QLatin1Char(' ') +
                            record.value(QStringLiteral("result")).toString();
    }
    QCOMPARE(QString::fromUtf8(rows.trimmed()).split(QLatin1Char('\n')), expectedRows);

    const Reply metrics = get(network, cli.url + QStringLiteral("metrics"));
    QCOMPARE(metrics.status, 200);
    QByteArray samples;
    // Prints each sample as its name, its label values ordered by label name, and its value as a
    // whole number, for example "vorbyupdate_boards_finished_total updated 3".
    QVERIFY2(
        python(QStringLiteral(
                   "import sys\n"
                   "from prometheus_client.parser import text_string_to_metric_families\n"
                   "for f in text_string_to_metric_families(sys.stdin.read()):\n"
                   "    for s in f.samples:\n"
                   "        print(' '.join([s.name] + [v for k, v in sorted(s.labels.items())] "
                   "+ [str(int(s.value))]))"),
               metrics.body, &samples),
        samples.constData());
    const QStringList lines = QString::fromUtf8(samples).split(QLatin1Char('\n'));
    // The timeout sample must be present with the value 0 although no board timed out: a result
    // that has not occurred is reported as zero, not left out. Whole lines are compared, so 1 does
    // not match 10.
    for (const QString &sample :
         {QStringLiteral("vorbyupdate_boards_finished_total updated %1").arg(kDevices - 1),
          QStringLiteral("vorbyupdate_boards_finished_total cancelled 1"),
          QStringLiteral("vorbyupdate_boards_finished_total timeout 0"),
          QStringLiteral("vorbyupdate_boards_under_way waiting 1"),
          QStringLiteral("vorbyupdate_image_bytes %1").arg(paddedImage(content).size())})
        QVERIFY2(lines.contains(sample),
                 qPrintable(sample + QStringLiteral(" not in\n") + samples));
}

void TestWeb::pageInBrowser_data()
{
    QTest::addColumn<bool>("scripts");
    QTest::newRow("scripts on: tiles") << true;
    QTest::newRow("scripts off: the table, refreshed") << false;
}

// The page in a real browser while a station runs: what it rendered is the
// station's state, tile for tile and total for total.
void TestWeb::pageInBrowser()
{
    QFETCH(bool, scripts);
    // Skips both rows when there is no Chromium, the one without scripts included, although that
    // one only reads the HTML over the network.
    if (kChromium.isEmpty())
        QSKIP("chromium is not installed (scripts/setup test installs it)");
    Simulator good;
    Simulator cancelling;
    Simulator silent;
    QVERIFY(good.start(kBrowserDevices - 2, {}));
    QVERIFY(cancelling.start(1, {QStringLiteral("--cancel-at"), QString::number(kCancelAt)}));
    QVERIFY(silent.start(1, {QStringLiteral("--silence-after"), QStringLiteral("0")}));
    QStringList args = {QStringLiteral("--find-timeout"), QStringLiteral("0")};
    // The cancelling board comes first and the silent one last, giving the list boards in three
    // different states. The page is later compared with /api/status in order, not as a set.
    for (const QString &path : cancelling.paths + good.paths + silent.paths)
        args << QStringLiteral("--port") << path;
    Cli cli;
    QVERIFY2(
        cli.start(args + QStringList{QStringLiteral("--log"),
                                     dir.filePath(QStringLiteral("browser.jsonl")), imagePath}),
        cli.err.constData());
    QNetworkAccessManager network;
    QJsonObject status;
    // Waits until only the silent board is left, so that nothing changes between this last status
    // and the page read after it. The status kept here is what the page is compared with.
    QVERIFY(askUntil([&] {
        status = statusOf(network, cli.url);
        const QJsonObject totals = status.value(QStringLiteral("totals")).toObject();
        return totals.value(QStringLiteral("updated")).toInt() == kBrowserDevices - 2 &&
               totals.value(QStringLiteral("failed")).toInt() == 1;
    }));

    // Chromium's --dump-dom needs scripts, so the page without them is read
    // as such a browser gets it: the HTML the station sends.
    QByteArray dom;
    if (scripts) {
        QString error;
        // Prints the document as it stands after the scripts have run, so the tiles they built are
        // in it.
        dom = runChromium({QStringLiteral("--dump-dom"), cli.url}, &error);
        QVERIFY2(error.isEmpty(), qPrintable(error));
    } else {
        dom = get(network, cli.url).body;
    }

    QList<QPair<QString, QString>> expected;
    QStringList words;
    for (const QJsonValue &b : status.value(QStringLiteral("boards")).toArray()) {
        expected.append({b.toObject().value(QStringLiteral("port")).toString(),
                         b.toObject().value(QStringLiteral("state")).toString()});
        words << b.toObject().value(QStringLiteral("words")).toString();
    }
    // All five boards, the silent one included. This also rules out an empty list, with which the
    // comparison of the tiles would prove nothing.
    QCOMPARE(expected.size(), kBrowserDevices);
    // The yield does not move with the clock: the page, /api/status and the
    // command line's tally say the same.
    const QString yield = status.value(QStringLiteral("figures"))
                              .toObject()
                              .value(QStringLiteral("firstPassYield"))
                              .toString();
    // Three of the four boards with a result were updated: 3 / 4 = 75.0 %. The silent board has no
    // result and does not enter; counting it would give 60.0 %.
    QCOMPARE(yield, QStringLiteral("75.0 %"));
    if (scripts) {
        QCOMPARE(renderedTiles(dom), expected);
        QCOMPARE(renderedWords(dom), words);
        QCOMPARE(renderedTotal(dom, QStringLiteral("firstPassYield")), yield);
        QCOMPARE(renderedTotal(dom, QStringLiteral("updated")),
                 QString::number(kBrowserDevices - 2));
        QCOMPARE(renderedTotal(dom, QStringLiteral("failed")), QStringLiteral("1"));
        QCOMPARE(renderedTotal(dom, QStringLiteral("underWay")), QStringLiteral("1"));
    } else {
        QVERIFY2(dom.contains("<noscript><meta http-equiv=\"refresh\""), dom.constData());
        // In the table a row's class is the board's state and the title of its first cell the
        // port. That is the reverse of the order in expected, so the captures are swapped when the
        // pairs are built.
        static const QRegularExpression row(
            QStringLiteral("<tr class=\"([a-z-]+)\"><td title=\"([^\"]*)\""));
        QList<QPair<QString, QString>> rows;
        for (const auto &m : row.globalMatch(QString::fromUtf8(dom)))
            rows.append({m.captured(2), m.captured(1)});
        QCOMPARE(rows, expected);
        QVERIFY2(dom.contains("<b>Updated:</b> " + QByteArray::number(kBrowserDevices - 2)),
                 dom.constData());
    }
}

// A station that takes only signed images: who signed the one it loads is
// in the status, the page (rendered by Chromium), every CSV row and the
// metrics.
void TestWeb::signedImage()
{
    // A missing minisign fails the test, where a missing Chromium only skips: without a signature
    // there is nothing left here to check.
    QVERIFY2(Minisigner::installed(), "minisign is not installed (scripts/setup test installs it)");
    const QString key = dir.filePath(QStringLiteral("release"));
    const QString comment = QStringLiteral("release 2.4.1 for board rev C");
    QVERIFY(Minisigner::makeKey(key));
    QVERIFY(Minisigner::sign(imagePath, key, comment));
    const QString keyId = Minisigner::keyId(key);
    Simulator device;
    Simulator silent; // never answers: the station runs on to be looked at
    QVERIFY(device.start(1, {}));
    QVERIFY(silent.start(1, {QStringLiteral("--silence-after"), QStringLiteral("0")}));
    Cli cli;
    // The station gets only the public half of the key, from the .pub file beside the secret one.
    QVERIFY2(cli.start({QStringLiteral("--trusted-key"), key + QStringLiteral(".pub"),
                        QStringLiteral("--find-timeout"), QStringLiteral("0"),
                        QStringLiteral("--port"), device.paths.constFirst(),
                        QStringLiteral("--port"), silent.paths.constFirst(), imagePath}),
             cli.err.constData());
    QNetworkAccessManager network;
    QJsonObject status;
    // Waits for the update to be counted, because the CSV needs a finished board to have a row.
    // The silent board keeps the station up for the requests that follow.
    QVERIFY2(askUntil([&] {
                 status = statusOf(network, cli.url);
                 return status.value(QStringLiteral("totals"))
                            .toObject()
                            .value(QStringLiteral("updated")) == 1;
             }),
             (cli.err + cli.process.readAllStandardError()).constData());
    const QJsonObject image = status.value(QStringLiteral("image")).toObject();
    QCOMPARE(image.value(QStringLiteral("keyId")).toString(), keyId);
    QCOMPARE(image.value(QStringLiteral("trustedComment")).toString(), comment);

    QByteArray rows;
    QVERIFY2(python(QStringLiteral("import csv, io, sys\n"
                                   "for r in csv.DictReader(io.TextIOWrapper(sys.stdin.buffer, "
                                   "encoding='utf-8', newline=''), strict=True):\n"
                                   "    print(r['keyId'] + ' ' + r['trustedComment'])"),
                    get(network, cli.url + QStringLiteral("results.csv")).body, &rows),
             rows.constData());
    // The whole output is one line, since only one board has a result. A row for the silent board
    // would add a second line and fail the comparison.
    QCOMPARE(QString::fromUtf8(rows.trimmed()), keyId + QLatin1Char(' ') + comment);
    const QByteArray metrics = get(network, cli.url + QStringLiteral("metrics")).body;
    QVERIFY2(metrics.contains("key_id=\"" + keyId.toLatin1() + '"'), metrics.constData());

    const QByteArray signer = (keyId + QStringLiteral(": ") + comment).toUtf8();
    const QByteArray plain = get(network, cli.url).body;
    // In the HTML as sent, the signer stands directly in the outer span. The rendered page checked
    // at the end has it in a span of its own, so the two patterns differ on purpose.
    QVERIFY2(plain.contains("<span>Signed by: " + signer + "</span>"), plain.constData());
    // Placed after the checks that need no browser, so the status, CSV, metrics and plain HTML are
    // tested even where Chromium is missing.
    if (kChromium.isEmpty())
        QSKIP("chromium is not installed (scripts/setup test installs it)");
    QString error;
    const QByteArray dom = runChromium({QStringLiteral("--dump-dom"), cli.url}, &error);
    QVERIFY2(error.isEmpty(), qPrintable(error));
    QVERIFY2(dom.contains("<span>Signed by: <span>" + signer + "</span></span>"), dom.constData());
}

// Provides main() with a QCoreApplication: the event loop that the sockets, processes and waits
// need, without a display. The moc output is included below because the Q_OBJECT class is defined
// in this source file and not in a header.
QTEST_GUILESS_MAIN(TestWeb)
#include "tst_web.moc"
