// The web face as a browser, a spreadsheet and Prometheus meet it: the real
// vorbyupdate-cli with --http in its own process, devices simulated on real
// pseudo-terminals in this process, a real HTTP client (QNetworkAccessManager)
// and raw sockets for what a browser would never send, Python's csv module
// and Prometheus' own parser for the CSV and /metrics, and headless Chromium
// for the page.
#include "browser.h"
#include "devicerun.h"
#include "devicesim.h"
#include "eventwait.h"
#include "firmwareimage.h"
#include "httpaddress.h"
#include "httpgate.h"
#include "metricstext.h"
#include "minisigner.h"
#include "outsideprograms.h"
#include "requesthead.h"
#include "resultscsv.h"
#include "stationview.h"

#include <QCryptographicHash>
#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QHash>
#include <QHttpServer>
#include <QHttpServerRequest>
#include <QHttpServerResponder>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QProcess>
#include <QRegularExpression>
#include <QScopeGuard>
#include <QSet>
#include <QStandardPaths>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTemporaryDir>
#include <QTest>
#include <QUrlQuery>

#include <algorithm>
#include <functional>
#include <map>
#include <memory>
#include <vector>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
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
constexpr int kDevices = 4;                 // the last one cancels
constexpr int kBrowserDevices = 5;          // the first cancels, the last never answers
constexpr qint64 kCancelAt = 4096;
constexpr int kShiftImageSize = 64;              // a board of a shift passes in a moment
constexpr qsizetype kShiftCsvBytes = 192 * 1024; // a shift's /results.csv, a few hundred boards
constexpr int kCopiesAllowed = 4;
constexpr int kUnreadAnswerBytes = 256 * 1024; // an answer that waits in the station's buffer...
constexpr int kSmallSendBuffer = 4096;         // ...behind the kernel's, made this small
                                               // of it, whatever the clients that do not read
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

// A connection to port on 127.0.0.1, made in the kernel whether or not the
// server's event loop runs; its receive buffer receiveBuffer bytes when
// given. -1 when it could not be made.
int rawConnection(quint16 port, int receiveBuffer = 0)
{
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return -1;
    if (receiveBuffer > 0)
        ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &receiveBuffer, sizeof receiveBuffer);
    sockaddr_in address = {};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd, reinterpret_cast<const sockaddr *>(&address), sizeof address) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

// Sends all of data on fd; false when it could not.
bool sendAll(int fd, const QByteArray &data)
{
    return ::send(fd, data.constData(), size_t(data.size()), MSG_NOSIGNAL) == data.size();
}

// A GET of path from a station listening on port of 127.0.0.1, with its
// address as the Host.
QByteArray request(quint16 port, const QByteArray &path)
{
    return "GET " + path + " HTTP/1.1\r\nHost: 127.0.0.1:" + QByteArray::number(port) + "\r\n\r\n";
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

// The recording rules of the shipped rules file: each record's name and
// its expression.
QHash<QString, QString> recordingRules(QString *problem)
{
    QFile file(QStringLiteral(VORBY_SOURCE_DIR) +
               QStringLiteral("/resources/monitoring/vorbyupdate.rules.yml"));
    if (!file.open(QIODevice::ReadOnly | QIODevice::Text)) {
        *problem = file.fileName() + QStringLiteral(": ") + file.errorString();
        return {};
    }
    static const QRegularExpression record(QStringLiteral("^\\s*- record: (\\S+)$"));
    static const QRegularExpression expr(QStringLiteral("^(\\s*)expr: (\\|)?(.*)$"));
    QHash<QString, QString> rules;
    QString name;
    int blockIndent = -1; // in a block scalar: the expr key's indent
    for (const QString &line : QString::fromUtf8(file.readAll()).split(QLatin1Char('\n'))) {
        if (blockIndent >= 0) {
            const int indent = int(line.size() - line.trimmed().size());
            if (line.trimmed().isEmpty() || indent > blockIndent) {
                rules[name] += line.trimmed() + QLatin1Char(' ');
                continue;
            }
            blockIndent = -1;
        }
        if (const QRegularExpressionMatch m = record.match(line); m.hasMatch()) {
            name = m.captured(1);
        } else if (const QRegularExpressionMatch e = expr.match(line);
                   e.hasMatch() && !name.isEmpty()) {
            rules[name] = e.captured(3);
            if (!e.captured(2).isEmpty())
                blockIndent = int(e.captured(1).size());
            else
                name.clear();
        }
    }
    return rules;
}

// The queries docs/http.md lists for a plant, each under its comment.
QStringList documentedQueries(QString *problem)
{
    QFile file(QStringLiteral(VORBY_SOURCE_DIR) + QStringLiteral("/docs/http.md"));
    if (!file.open(QIODevice::ReadOnly | QIODevice::Text)) {
        *problem = file.fileName() + QStringLiteral(": ") + file.errorString();
        return {};
    }
    const QString text = QString::fromUtf8(file.readAll());
    static const QRegularExpression block(QStringLiteral("```promql\\n(.*?)```"),
                                          QRegularExpression::DotMatchesEverythingOption);
    QStringList queries;
    for (const auto &m : block.globalMatch(text)) {
        for (const QString &one : m.captured(1).split(QStringLiteral("\n\n"))) {
            QStringList lines;
            for (const QString &line : one.split(QLatin1Char('\n')))
                if (!line.startsWith(QLatin1Char('#')) && !line.trimmed().isEmpty())
                    lines << line.trimmed();
            if (!lines.isEmpty())
                queries << lines.join(QLatin1Char(' '));
        }
    }
    return queries;
}

// One instant query to Prometheus' HTTP API at time (seconds since the
// epoch): the result's samples, each its labels (without the name) and value.
struct PromSample
{
    QJsonObject labels;
    double value = 0;
};

QList<PromSample> promQuery(QNetworkAccessManager &network, const QString &base,
                            const QString &expr, const QString &time, QString *problem)
{
    QUrl url(base + QStringLiteral("/api/v1/query"));
    QUrlQuery query;
    query.addQueryItem(QStringLiteral("query"), QString::fromLatin1(QUrl::toPercentEncoding(expr)));
    if (!time.isEmpty())
        query.addQueryItem(QStringLiteral("time"), time);
    url.setQuery(query);
    const Reply reply = get(network, url.toString());
    const QJsonObject answer = QJsonDocument::fromJson(reply.body).object();
    if (reply.status != 200 ||
        answer.value(QStringLiteral("status")) != QStringLiteral("success")) {
        *problem = expr + QStringLiteral(": ") + QString::fromUtf8(reply.body);
        return {};
    }
    QList<PromSample> samples;
    for (const QJsonValue &r : answer.value(QStringLiteral("data"))
                                   .toObject()
                                   .value(QStringLiteral("result"))
                                   .toArray()) {
        PromSample sample;
        sample.labels = r.toObject().value(QStringLiteral("metric")).toObject();
        sample.labels.remove(QStringLiteral("__name__"));
        sample.value =
            r.toObject().value(QStringLiteral("value")).toArray().at(1).toString().toDouble();
        samples.append(sample);
    }
    return samples;
}

// A port on 127.0.0.1 that nothing listens on now.
quint16 freePort()
{
    QTcpServer server;
    server.listen(QHostAddress::LocalHost, 0);
    return server.serverPort();
}

} // namespace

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
    void metricsLint();
    void rulesChecked_data();
    void rulesChecked();
    void pageEscapes_data();
    void pageEscapes();
    void headAnswered_data();
    void headAnswered();
    void badRequests_data();
    void badRequests();
    void oneRequestPerConnection_data();
    void oneRequestPerConnection();
    void clientsThatHold();
    void clientsThatDoNotReadHoldNoCopy();
    void unreadAnswersLetAScraperIn();
    void slowClientsLetAScraperIn();
    void fullHouseGivesWay_data();
    void fullHouseGivesWay();
    void rateCutsAFlood();
    void slowReaderGetsAWholeAnswer();
    void everyAddressWarns();
    void portInUse();
    void whileDevicesUpdate();
    void pageInBrowser_data();
    void pageInBrowser();
    void signedImage();
    void prometheusAgreesWithLog();
    void lineWithFailures();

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
    QTest::addColumn<QByteArray>("method"); // what a refusal knows of it too
    QTest::addColumn<QByteArray>("target"); // in origin form
    QTest::addColumn<QByteArray>("host");
    using V = RequestHead::Verdict;
    const QByteArray longTarget = '/' + QByteArray(RequestHead::kMaxTargetBytes, 'a');
    const auto row = [](const char *name, const QByteArray &data, V verdict,
                        const QByteArray &method, const QByteArray &target = {},
                        const QByteArray &host = {}) {
        QTest::newRow(name) << data << verdict << method << target << host;
    };

    row("GET", "GET /metrics HTTP/1.1\r\nHost: X:1\r\n\r\n", V::ok, "GET", "/metrics", "x:1");
    row("query kept", "GET /api/status?x=1 HTTP/1.0\r\n\r\n", V::ok, "GET", "/api/status?x=1");
    row("no blank line yet", "GET / HTTP/1.1\r\nHost: x\r\n", V::incomplete, "GET");
    row("HEAD", "HEAD /metrics HTTP/1.1\r\nHost: x\r\n\r\n", V::ok, "HEAD", "/metrics", "x");
    row("POST", "POST / HTTP/1.1\r\n\r\n", V::methodNotAllowed, "POST");
    row("PUT", "PUT / HTTP/1.1\r\n\r\n", V::methodNotAllowed, "PUT");
    row("another method, as soon as its line ends", "DELETE / HTTP/1.1\r\n", V::methodNotAllowed,
        "DELETE");
    row("OPTIONS *", "OPTIONS * HTTP/1.1\r\nHost: x\r\n\r\n", V::methodNotAllowed, "OPTIONS");
    row("CONNECT", "CONNECT x:443 HTTP/1.1\r\nHost: x:443\r\n\r\n", V::methodNotAllowed, "CONNECT");
    row("POST in absolute form", "POST http://x/ HTTP/1.1\r\n\r\n", V::methodNotAllowed, "POST");
    row("absolute form", "GET http://a/ HTTP/1.1\r\nHost: a\r\n\r\n", V::ok, "GET", "/", "a");
    row("absolute form: the authority, not the Host field",
        "GET HTTP://A:9310/metrics?x=1 HTTP/1.1\r\nHost: b:9310\r\n\r\n", V::ok, "GET",
        "/metrics?x=1", "a:9310");
    row("absolute form, no path", "HEAD http://a:80 HTTP/1.1\r\nHost: a\r\n\r\n", V::ok, "HEAD",
        "/", "a:80");
    row("absolute form, a query and no path", "GET http://a?x HTTP/1.1\r\nHost: a\r\n\r\n", V::ok,
        "GET", "/?x", "a");
    row("absolute form, no authority", "GET http:///metrics HTTP/1.1\r\n\r\n", V::badRequest,
        "GET");
    row("absolute form, user information", "GET http://u@a/ HTTP/1.1\r\n\r\n", V::badRequest,
        "GET");
    row("another scheme", "GET https://a/ HTTP/1.1\r\n\r\n", V::badRequest, "GET");
    row("GET *", "GET * HTTP/1.1\r\n\r\n", V::badRequest, "GET");
    row("garbage", "GARBAGE\r\n\r\n", V::badRequest, "");
    row("a method that cannot be read", "HEAD/ HTTP/1.1\r\n\r\n", V::badRequest, "");
    row("HTTP/0.9 line, no head to wait for", "GET /\r\n", V::badRequest, "GET");
    row("two Host fields", "GET / HTTP/1.1\r\nHost: a\r\nHost: b\r\n\r\n", V::badRequest, "GET");
    row("HTTP/2", "HEAD / HTTP/2.0\r\n\r\n", V::badRequest, "HEAD");
    row("two spaces", "GET  / HTTP/1.1\r\n\r\n", V::badRequest, "GET");
    row("bare LF", "GET / HTTP/1.1\n\n", V::badRequest, "GET");
    row("NUL", QByteArray("GET /\0 HTTP/1.1", 15), V::badRequest, "GET");
    row("field without colon", "GET / HTTP/1.1\r\nHost: a\r\nHost x\r\n\r\n", V::badRequest, "GET");
    row("folded field", "GET / HTTP/1.1\r\nHost: a\r\nA: b\r\n c\r\n\r\n", V::badRequest, "GET");
    row("body", "GET / HTTP/1.1\r\nHost: a\r\nContent-Length: 5\r\n\r\nhello", V::badRequest,
        "GET");
    row("chunked body", "GET / HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: chunked\r\n\r\n",
        V::badRequest, "GET");
    row("empty body", "GET / HTTP/1.1\r\nHost: x\r\nContent-Length: 0\r\n\r\n", V::ok, "GET", "/",
        "x");
    row("HTTP/1.1 without a Host field", "GET / HTTP/1.1\r\n\r\n", V::badRequest, "GET");
    row("HTTP/1.1 without a Host field, absolute form", "GET http://a/ HTTP/1.1\r\n\r\n",
        V::badRequest, "GET");
    row("HTTP/1.0 without a Host field", "GET / HTTP/1.0\r\n\r\n", V::ok, "GET", "/");
    row("long target", "GET " + longTarget + " HTTP/1.1\r\n\r\n", V::uriTooLong, "GET");
    row("long target, head unfinished", "HEAD " + longTarget + longTarget, V::uriTooLong, "HEAD");
    row("head too large",
        "GET / HTTP/1.1\r\nX: " + QByteArray(RequestHead::kMaxHeadBytes, 'x') + "\r\n\r\n",
        V::headTooLarge, "GET");
    row("head too large, unfinished",
        "HEAD / HTTP/1.1\r\nX: " + QByteArray(RequestHead::kMaxHeadBytes, 'x'), V::headTooLarge,
        "HEAD");
}

void TestWeb::requestHead()
{
    QFETCH(QByteArray, data);
    QFETCH(RequestHead::Verdict, verdict);
    QFETCH(QByteArray, method);
    QFETCH(QByteArray, target);
    QFETCH(QByteArray, host);
    const RequestHead head = RequestHead::parse(data);
    QCOMPARE(head.verdict, verdict);
    QCOMPARE(head.method, method);
    QCOMPARE(head.target, target);
    QCOMPARE(head.host, host);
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
    QTest::newRow("free port") << "0" << true << "127.0.0.1" << 0;
    QTest::newRow("highest port") << "65535" << true << "127.0.0.1" << 65535;
    QTest::newRow("port too big") << "65536" << false << "" << 0;
    QTest::newRow("signed") << "+80" << false << "" << 0;
    QTest::newRow("name, not address") << "localhost:80" << false << "" << 0;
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
    QTest::newRow("quote") << QJsonValue(QStringLiteral("say \"hi\""))
                           << QByteArray("\"say \"\"hi\"\"\"");
    QTest::newRow("line end") << QJsonValue(QStringLiteral("a\r\nb")) << QByteArray("\"a\r\nb\"");
    QTest::newRow("formula") << QJsonValue(QStringLiteral("=HYPERLINK(\"x\")"))
                             << QByteArray("\"'=HYPERLINK(\"\"x\"\")\"");
    QTest::newRow("plus first") << QJsonValue(QStringLiteral("+1+1")) << QByteArray("'+1+1");
    QTest::newRow("minus first") << QJsonValue(QStringLiteral("-2+3")) << QByteArray("'-2+3");
    QTest::newRow("at first") << QJsonValue(QStringLiteral("@SUM(A1)")) << QByteArray("'@SUM(A1)");
    QTest::newRow("tab first") << QJsonValue(QStringLiteral("\t=1")) << QByteArray("'\t=1");
    QTest::newRow("carriage return first")
        << QJsonValue(QStringLiteral("\r=1")) << QByteArray("\"'\r=1\"");
    QTest::newRow("formula sign later") << QJsonValue(QStringLiteral("a=1")) << QByteArray("a=1");
    QTest::newRow("number is no text") << QJsonValue(-3) << QByteArray("-3");
    QTest::newRow("null") << QJsonValue() << QByteArray();
    QTest::newRow("whole number") << QJsonValue(9999) << QByteArray("9999");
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
    facts.sentFileBytes = 123456;
    facts.version = QStringLiteral("1.0 \"beta\"\\x\n");
    facts.station = QStringLiteral("line1-st2");
    facts.fileSha256 = QStringLiteral("cd").repeated(32);
    facts.imageSha256 = QStringLiteral("ab").repeated(32);
    facts.keyId = QStringLiteral("6A8827622196312F");
    facts.imageBytes = 10240;
    facts.startMs = 1700000000123;
    QByteArray out;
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
    const auto sample = [&](const QString &key) { return samples.value(key).toArray(); };
    QCOMPARE(sample(QStringLiteral("vorbyupdate_boards_finished_total{\"result\": \"updated\"}")),
             (QJsonArray{QStringLiteral("counter"), 12.0}));
    QCOMPARE(sample(QStringLiteral("vorbyupdate_boards_under_way{\"state\": \"updating\"}")),
             (QJsonArray{QStringLiteral("gauge"), 3.0}));
    QCOMPARE(sample(QStringLiteral("vorbyupdate_sent_file_bytes_total{}")),
             (QJsonArray{QStringLiteral("counter"), 123456.0}));
    QCOMPARE(sample(QStringLiteral("vorbyupdate_start_time_seconds{}")),
             (QJsonArray{QStringLiteral("gauge"), 1700000000.123}));
    const QString info =
        QStringLiteral("vorbyupdate_station_info{\"file_sha256\": \"%1\", \"image_sha256\": "
                       "\"%2\", \"key_id\": \"%3\", \"station\": \"%4\", \"version\": %5}")
            .arg(facts.fileSha256, facts.imageSha256, facts.keyId, facts.station,
                 QString::fromUtf8(
                     QJsonDocument(QJsonArray{facts.version}).toJson(QJsonDocument::Compact))
                     .mid(1)
                     .chopped(1));
    QVERIFY2(samples.contains(info), out.constData());
}

// Prometheus' own linter finds nothing to say: names, types, units, help.
void TestWeb::metricsLint()
{
    MetricsText::Facts facts;
    facts.finished = {{QStringLiteral("updated"), 12}, {QStringLiteral("left-alone"), 1}};
    facts.underWay = {{QStringLiteral("waiting"), 2}, {QStringLiteral("updating"), 3}};
    facts.version = QStringLiteral("1.0.0");
    facts.station = QStringLiteral("line1-st2");
    QProcess promtool;
    promtool.start(QString::fromLocal8Bit(outside::kPromtool),
                   {QStringLiteral("check"), QStringLiteral("metrics")});
    QVERIFY2(promtool.waitForStarted(kEventWaitMs), "promtool (scripts/setup test installs it)");
    promtool.write(MetricsText::render(facts));
    promtool.closeWriteChannel();
    QVERIFY(promtool.waitForFinished(kLongRunMs));
    const QByteArray said = promtool.readAllStandardOutput() + promtool.readAllStandardError();
    QVERIFY2(promtool.exitCode() == 0 && said.trimmed().isEmpty(), said.constData());
}

void TestWeb::rulesChecked_data()
{
    QTest::addColumn<QStringList>("args");
    const QString source = QStringLiteral(VORBY_SOURCE_DIR);
    QTest::newRow("check rules") << QStringList{
        QStringLiteral("check"), QStringLiteral("rules"),
        source + QStringLiteral("/resources/monitoring/vorbyupdate.rules.yml")};
    // Series for each alert and recording rule, and what each must give.
    QTest::newRow("unit tests") << QStringList{
        QStringLiteral("test"), QStringLiteral("rules"),
        source + QStringLiteral("/tests/monitoring/rules-test.yml")};
}

// The rules file the package ships, as Prometheus' promtool reads it.
void TestWeb::rulesChecked()
{
    QFETCH(QStringList, args);
    QProcess promtool;
    promtool.start(QString::fromLocal8Bit(outside::kPromtool), args);
    QVERIFY2(promtool.waitForStarted(kEventWaitMs), "promtool (scripts/setup test installs it)");
    QVERIFY(promtool.waitForFinished(kLongRunMs));
    const QByteArray said = promtool.readAllStandardOutput() + promtool.readAllStandardError();
    QVERIFY2(promtool.exitStatus() == QProcess::NormalExit && promtool.exitCode() == 0,
             said.constData());
}

void TestWeb::pageEscapes_data()
{
    QTest::addColumn<QString>("text");
    QTest::newRow("tag") << QStringLiteral("<script>alert(1)</script>");
    QTest::newRow("attribute") << QStringLiteral("\" onmouseover=\"alert(1)");
    QTest::newRow("entity") << QStringLiteral("&lt;b&gt; & <b>");
    QTest::newRow("placeholder") << QStringLiteral("{{rows}}");
}

// The page a browser without scripts gets: every text the station does not
// choose (a file, a port, a socket's name, a failure's reason) is text, read
// back by an HTML parser as it was, and adds no element or attribute.
void TestWeb::pageEscapes()
{
    QFETCH(QString, text);
    StationView view;
    view.programName = QStringLiteral("vorbyupdate-cli");
    view.host = QStringLiteral("host");
    view.name = text;
    view.file = text;
    view.watch = text;
    LineView::Row row;
    row.port = text;
    row.name = text;
    row.serial = text;
    row.words = text;
    view.line.rows = {row};
    const QByteArray page = view.page(
        QByteArrayLiteral("<title>{{title}}</title><div>{{facts}}</div><table>{{rows}}</table>"),
        1000, 5);
    QByteArray out;
    QVERIFY2(python(QStringLiteral("import sys, json\n"
                                   "from html.parser import HTMLParser\n"
                                   "class P(HTMLParser):\n"
                                   "    def __init__(self):\n"
                                   "        super().__init__(convert_charrefs=True)\n"
                                   "        self.tags, self.texts = [], []\n"
                                   "    def handle_starttag(self, tag, attrs):\n"
                                   "        self.tags.append([tag] + sorted(k for k, v in attrs))\n"
                                   "        self.texts += [v for k, v in attrs if k == 'title']\n"
                                   "    def handle_data(self, data):\n"
                                   "        self.texts.append(data)\n"
                                   "p = P()\n"
                                   "p.feed(sys.stdin.read())\n"
                                   "print(json.dumps({'tags': p.tags, 'texts': p.texts}))"),
                    page, &out),
             out.constData());
    const QJsonObject parsed = QJsonDocument::fromJson(out).object();
    static const QStringList kAllowed = {QStringLiteral("title"), QStringLiteral("div"),
                                         QStringLiteral("span"),  QStringLiteral("table"),
                                         QStringLiteral("tr"),    QStringLiteral("td")};
    static const QStringList kAttributes = {QStringLiteral("class"), QStringLiteral("title"),
                                            QStringLiteral("style")};
    for (const QJsonValue &tag : parsed.value(QStringLiteral("tags")).toArray()) {
        const QStringList parts = tag.toVariant().toStringList();
        QVERIFY2(kAllowed.contains(parts.constFirst()), out.constData());
        for (const QString &attribute : parts.mid(1))
            QVERIFY2(kAttributes.contains(attribute), out.constData());
    }
    int whole = 0;
    for (const QJsonValue &t : parsed.value(QStringLiteral("texts")).toArray())
        whole += t.toString().contains(text) ? 1 : 0;
    // The file, the name in the title, the watched pattern, the port (a
    // cell's title), the socket's name, the serial and the words.
    QVERIFY2(whole >= 7, out.constData());
}

void TestWeb::headAnswered_data()
{
    // {method} is GET, then HEAD; {host} the station's own address and port.
    QTest::addColumn<QByteArray>("raw");
    QTest::addColumn<QByteArray>("status");
    QTest::addColumn<bool>("bodiless"); // the HEAD's answer has no body
    for (const char *path : {"/", "/api/status", "/api/results", "/results.csv", "/metrics"})
        QTest::newRow(path) << "{method} " + QByteArray(path) + " HTTP/1.1\r\nHost: {host}\r\n\r\n"
                            << QByteArray("HTTP/1.1 200 OK") << true;
    QTest::newRow("no such page") << QByteArray("{method} /admin HTTP/1.1\r\nHost: {host}\r\n\r\n")
                                  << QByteArray("HTTP/1.1 404 Not Found") << true;
    QTest::newRow("refused: a Host of another site")
        << QByteArray("{method} /metrics HTTP/1.1\r\nHost: attacker.example\r\n\r\n")
        << QByteArray("HTTP/1.1 421 Misdirected Request") << true;
    QTest::newRow("refused: a body")
        << QByteArray("{method} / HTTP/1.1\r\nHost: {host}\r\nContent-Length: 3\r\n\r\nabc")
        << QByteArray("HTTP/1.1 400 Bad Request") << true;
    QTest::newRow("refused: a long target")
        << "{method} /" + QByteArray(4000, 'a') + " HTTP/1.1\r\n\r\n"
        << QByteArray("HTTP/1.1 414 URI Too Long") << true;
    QTest::newRow("refused: a huge head")
        << "{method} / HTTP/1.1\r\nX: " + QByteArray(7000, 'x') +
               "\r\nY: " + QByteArray(7000, 'y') + "\r\n\r\n"
        << QByteArray("HTTP/1.1 431 Request Header Fields Too Large") << true;
    // Which method it is cannot be told: answered as a GET.
    QTest::newRow("refused: a line whose method cannot be read")
        << QByteArray("{method}/ HTTP/1.1\r\n\r\n") << QByteArray("HTTP/1.1 400 Bad Request")
        << false;
}

// HEAD, as uptime checkers ask: the GET's status and head, its length
// included, and no body, whether it is answered or refused.
void TestWeb::headAnswered()
{
    QFETCH(QByteArray, raw);
    QFETCH(QByteArray, status);
    QFETCH(bool, bodiless);
    raw.replace("{host}", "127.0.0.1:" + QByteArray::number(idleStation->port()));
    const auto exchange = [this, &raw](const QByteArray &method) {
        QTcpSocket socket;
        socket.connectToHost(QHostAddress::LocalHost, idleStation->port());
        if (!socket.waitForConnected(kEventWaitMs))
            return QByteArray("not connected");
        socket.write(QByteArray(raw).replace("{method}", method));
        QByteArray answer;
        waitUntil([&] {
            answer += socket.readAll();
            return socket.state() == QAbstractSocket::UnconnectedState;
        });
        return answer + socket.readAll();
    };
    const QByteArray got = exchange("GET");
    const QByteArray head = exchange("HEAD");
    const qsizetype getEnd = got.indexOf("\r\n\r\n");
    const qsizetype headEnd = head.indexOf("\r\n\r\n");
    QVERIFY2(getEnd > 0 && headEnd > 0, (got + "\n---\n" + head).constData());
    QCOMPARE(got.left(got.indexOf("\r\n")), status);
    QCOMPARE(head.left(head.indexOf("\r\n")), status);
    const auto field = [](const QByteArray &answer, const QByteArray &name) {
        for (const QByteArray &line : answer.left(answer.indexOf("\r\n\r\n")).split('\n')) {
            if (line.toLower().startsWith(name.toLower() + ':'))
                return line.mid(name.size() + 1).trimmed();
        }
        return QByteArray("(none)");
    };
    const QByteArray body = got.mid(getEnd + 4);
    QCOMPARE(field(head, "Content-Length"), QByteArray::number(body.size()));
    QCOMPARE(field(head, "Content-Type"), field(got, "Content-Type"));
    // Nothing after the head; or, for a refusal that could not tell a HEAD,
    // the GET's body.
    QCOMPARE(head.mid(headEnd + 4), bodiless ? QByteArray() : body);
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
    // The method is judged before the target: whatever its form.
    QTest::newRow("OPTIONS *") << QByteArray("OPTIONS * HTTP/1.1\r\nHost: {host}\r\n\r\n")
                               << QByteArray("HTTP/1.1 405 Method Not Allowed");
    QTest::newRow("CONNECT") << QByteArray("CONNECT {host} HTTP/1.1\r\nHost: {host}\r\n\r\n")
                             << QByteArray("HTTP/1.1 405 Method Not Allowed");
    QTest::newRow("POST in absolute form")
        << QByteArray("POST http://{host}/api/status HTTP/1.1\r\nHost: {host}\r\n\r\n")
        << QByteArray("HTTP/1.1 405 Method Not Allowed");
    // An absolute-form target's authority takes the place of the Host field.
    QTest::newRow("absolute form")
        << QByteArray("GET http://{host}/metrics HTTP/1.1\r\nHost: {host}\r\n\r\n")
        << QByteArray("HTTP/1.1 200 OK");
    QTest::newRow("absolute form, no Host field")
        << QByteArray("HEAD http://localhost:{port}/api/status HTTP/1.1\r\n\r\n")
        << QByteArray("HTTP/1.1 400 Bad Request");
    QTest::newRow("absolute form, the Host field of another site")
        << QByteArray("GET http://{host}/metrics HTTP/1.1\r\nHost: attacker.example\r\n\r\n")
        << QByteArray("HTTP/1.1 200 OK");
    QTest::newRow("absolute form of another site")
        << QByteArray("GET http://attacker.example/metrics HTTP/1.1\r\nHost: {host}\r\n\r\n")
        << QByteArray("HTTP/1.1 421 Misdirected Request");
    QTest::newRow("absolute form of a page not here")
        << QByteArray("GET http://{host}/admin HTTP/1.1\r\nHost: {host}\r\n\r\n")
        << QByteArray("HTTP/1.1 404 Not Found");
    QTest::newRow("unknown path") << QByteArray("GET /admin HTTP/1.1\r\nHost: {host}\r\n\r\n")
                                  << QByteArray("HTTP/1.1 404 Not Found");
    QTest::newRow("path below a page")
        << QByteArray("GET /metrics/x HTTP/1.1\r\nHost: {host}\r\n\r\n")
        << QByteArray("HTTP/1.1 404 Not Found");
    QTest::newRow("long target") << "GET /" + QByteArray(4000, 'a') + " HTTP/1.1\r\n\r\n"
                                 << QByteArray("HTTP/1.1 414 URI Too Long");
    QTest::newRow("huge head") << "GET / HTTP/1.1\r\nX: " + QByteArray(7000, 'x') +
                                      "\r\nY: " + QByteArray(7000, 'y') + "\r\n\r\n"
                               << QByteArray("HTTP/1.1 431 Request Header Fields Too Large");
    QTest::newRow("Host of another site (DNS rebinding)")
        << QByteArray("GET /api/results HTTP/1.1\r\nHost: attacker.example\r\n\r\n")
        << QByteArray("HTTP/1.1 421 Misdirected Request");
    QTest::newRow("Host without the port")
        << QByteArray("GET /api/results HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n")
        << QByteArray("HTTP/1.1 421 Misdirected Request");
    QTest::newRow("no Host") << QByteArray("GET /api/results HTTP/1.0\r\n\r\n")
                             << QByteArray("HTTP/1.1 421 Misdirected Request");
    QTest::newRow("no Host, HTTP/1.1") << QByteArray("GET /api/results HTTP/1.1\r\n\r\n")
                                       << QByteArray("HTTP/1.1 400 Bad Request");
    QTest::newRow("Host: localhost")
        << QByteArray("GET /metrics HTTP/1.1\r\nHost: localhost:{port}\r\n\r\n")
        << QByteArray("HTTP/1.1 200 OK");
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
    QTest::addColumn<QByteArray>("status");    // the answer's status line...
    QTest::addColumn<QByteArray>("body");      // ...and something its body holds
    const QByteArray get = "GET /metrics HTTP/1.1\r\nHost: {host}\r\n\r\n";
    const QByteArray post = "POST /api/status HTTP/1.1\r\nHost: {host}\r\n\r\n";
    const QByteArray del = "DELETE /results.csv HTTP/1.1\r\nHost: {host}\r\n\r\n";
    const QByteArray ok = "HTTP/1.1 200 OK";
    const QByteArray metrics = "vorbyupdate_boards_finished_total";
    const int moment = 100;
    QTest::newRow("pipelined in one write")
        << QByteArrayList{get + post + get} << 0 << false << ok << metrics;
    QTest::newRow("pipelined right after the head")
        << QByteArrayList{get, del, get} << 0 << false << ok << metrics;
    QTest::newRow("pipelined a moment after the head")
        << QByteArrayList{get, del, get} << moment << false << ok << metrics;
    QTest::newRow("half-closed after the request")
        << QByteArrayList{get} << 0 << true << ok << metrics;
    QTest::newRow("half-closed, pipelined")
        << QByteArrayList{get + post} << 0 << true << ok << metrics;
    QTest::newRow("half-closed a moment after the request")
        << QByteArrayList{get} << moment << true << ok << metrics;
    QTest::newRow("half-closed in the head")
        << QByteArrayList{"GET /metrics HTTP/1.1\r\nHost: {host}\r\n", "\r\n"} << moment << true
        << ok << metrics;
    // The server is handed the page and nothing else the head asks for:
    // no upgrade to another protocol, no interim answer, no connection kept.
    const QByteArray page = "<!DOCTYPE html>";
    const QByteArray statusJson = "\"program\"";
    const QByteArray websocket = "Upgrade: websocket\r\nConnection: Upgrade\r\n"
                                 "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n"
                                 "Sec-WebSocket-Version: 13\r\n";
    for (const auto &[path, holds] : {std::pair{"/", page}, std::pair{"/metrics", metrics},
                                      std::pair{"/api/status", statusJson}}) {
        QTest::addRow("Upgrade: websocket, %s", path)
            << QByteArrayList{"GET " + QByteArray(path) + " HTTP/1.1\r\nHost: {host}\r\n" +
                              websocket + "\r\n"}
            << 0 << false << ok << holds;
    }
    QTest::newRow("Upgrade: h2c")
        << QByteArrayList{"GET /metrics HTTP/1.1\r\nHost: {host}\r\nConnection: Upgrade, "
                          "HTTP2-Settings\r\nUpgrade: h2c\r\nHTTP2-Settings: "
                          "AAMAAABkAARAAAAAAAIAAAAA\r\n\r\n"}
        << 0 << false << ok << metrics;
    QTest::newRow("Expect: 100-continue")
        << QByteArrayList{"GET /metrics HTTP/1.1\r\nHost: {host}\r\nExpect: "
                          "100-continue\r\n\r\n"}
        << 0 << false << ok << metrics;
    QTest::newRow("Connection: keep-alive")
        << QByteArrayList{"GET /metrics HTTP/1.1\r\nHost: {host}\r\nConnection: "
                          "keep-alive\r\n\r\n",
                          get}
        << moment << false << ok << metrics;
    QTest::newRow("OPTIONS *: what is allowed")
        << QByteArrayList{"OPTIONS * HTTP/1.1\r\nHost: {host}\r\n\r\n"} << 0 << false
        << QByteArray("HTTP/1.1 405 Method Not Allowed") << QByteArray("Allow: GET, HEAD\r\n");
    // Nothing more will come: what came is refused at once, not left to
    // the head time-out.
    QTest::newRow("half-closed before the head ends")
        << QByteArrayList{"GET /metrics HTTP/1.1\r\nHost: {host}\r\n"} << moment << true
        << QByteArray("HTTP/1.1 400 Bad Request") << QByteArray("not a request this server reads");
}

// A connection carries one request: its answer and the close, whatever
// else the client sends after the head (a second request is never seen),
// whatever the head asks for besides the page (an upgrade, an interim
// answer, a connection kept open), and whether or not the client closed its
// sending half after asking; one that closes it before its head has ended
// is refused.
void TestWeb::oneRequestPerConnection()
{
    QFETCH(QByteArrayList, parts);
    QFETCH(int, gapMs);
    QFETCH(bool, halfClose);
    QFETCH(QByteArray, status);
    QFETCH(QByteArray, body);
    const quint16 port = idleStation->port();
    const int fd = rawConnection(port);
    QVERIFY(fd >= 0);
    const timeval limit = {kEventWaitMs / 1000, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    for (QByteArray part : parts) {
        part.replace("{host}", "127.0.0.1:" + QByteArray::number(port));
        QVERIFY(sendAll(fd, part));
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
    while ((n = ::recv(fd, buffer, sizeof buffer, 0)) > 0)
        answer.append(buffer, n);
    const bool closed = n == 0;
    ::close(fd);
    QVERIFY2(answer.startsWith(status + "\r\n"), answer.left(200).constData());
    QVERIFY2(answer.contains(body), answer.constData());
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

namespace {

// The peak of the process's resident memory so far, in bytes.
qint64 peakResidentBytes(qint64 pid)
{
    QFile status(QStringLiteral("/proc/%1/status").arg(pid));
    if (!status.open(QIODevice::ReadOnly))
        return 0;
    constexpr qint64 kBytesPerKb = 1024;
    for (const QByteArray &line : status.readAll().split('\n')) {
        if (line.startsWith("VmHWM:"))
            return line.mid(6).trimmed().split(' ').value(0).toLongLong() * kBytesPerKb;
    }
    return 0;
}

// count connections that ask for path together (every one connected
// before the first asks) and never read the answer, their receive buffers
// small, so that the answers wait at the station; fewer when some could
// not connect.
std::vector<int> askAndNeverRead(quint16 port, const QByteArray &path, int count)
{
    constexpr int kReceiveBuffer = 4096;
    std::vector<int> fds;
    for (int i = 0; i < count; ++i) {
        const int fd = rawConnection(port, kReceiveBuffer);
        if (fd < 0)
            break;
        fds.push_back(fd);
    }
    for (const int fd : fds)
        sendAll(fd, request(port, path));
    return fds;
}

// Whether the answer has begun to come on each of fds (looked at, not read).
bool answersBegun(const std::vector<int> &fds)
{
    return std::all_of(fds.begin(), fds.end(), [](int fd) {
        char first = 0;
        return ::recv(fd, &first, 1, MSG_PEEK | MSG_DONTWAIT) == 1;
    });
}

// Whether the other end of fd has closed it (its end read, or reset),
// looked at, not read.
bool closedByPeer(int fd)
{
    char first = 0;
    const ssize_t n = ::recv(fd, &first, 1, MSG_PEEK | MSG_DONTWAIT);
    return n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK);
}

// Reads each of fds to its end, running the event loop meanwhile: what each
// brought. False when some did not end in time.
bool readToEnd(const std::vector<int> &fds, std::vector<QByteArray> *got)
{
    got->assign(fds.size(), QByteArray());
    std::vector<bool> ended(fds.size(), false);
    return waitUntil([&] {
        for (size_t i = 0; i < fds.size(); ++i) {
            char buffer[64 * 1024];
            while (!ended[i]) {
                const ssize_t n = ::recv(fds[i], buffer, sizeof buffer, MSG_DONTWAIT);
                if (n > 0) {
                    (*got)[i].append(buffer, n);
                    continue;
                }
                ended[i] = n == 0 || (errno != EAGAIN && errno != EWOULDBLOCK);
                break;
            }
        }
        return std::all_of(ended.begin(), ended.end(), [](bool end) { return end; });
    });
}

// How many of answers ended before a body of bodyBytes was whole.
int answersCutShort(const std::vector<QByteArray> &answers, qsizetype bodyBytes)
{
    return int(std::count_if(answers.begin(), answers.end(), [bodyBytes](const QByteArray &a) {
        const qsizetype head = a.indexOf("\r\n\r\n");
        return head < 0 || a.size() - head - 4 < bodyBytes;
    }));
}

// Whether answer is a whole one with status 200.
bool answeredOk(const QByteArray &answer)
{
    return answer.startsWith("HTTP/1.1 200 OK\r\n");
}

// Qt's HTTP server behind a gate of this process, on a free port of
// 127.0.0.1: /metrics answers a line, /large kUnreadAnswerBytes that wait
// in the connection's buffer behind a small kernel one. The gate runs in the
// test's own event loop: what clients send while the test does not wait is
// in the kernel before the gate has read any of it, as when a station's
// loop is late.
class GatedServer
{
public:
    // Room in the kernel for more connections than the gate takes in a
    // burst, all made before its loop runs.
    static constexpr int kBacklog = 4 * HttpGate::kBurst;

    GatedServer()
    {
        gate->setListenBacklogSize(kBacklog);
        listening = gate->listen(QHostAddress::LocalHost, 0);
        gate->acceptHosts(
            HttpAddress::acceptedHosts(gate->serverAddress(), gate->serverPort(), {}));
        server.route(QStringLiteral("/large"),
                     [this](const QHttpServerRequest &, QHttpServerResponder &&responder) {
                         // The kernel takes little of it; the rest waits in
                         // the connection's buffer until the client reads.
                         responder.socket()->setSocketOption(
                             QAbstractSocket::SendBufferSizeSocketOption, kSmallSendBuffer);
                         responder.write(large, "application/octet-stream");
                     });
        server.route(QStringLiteral("/metrics"),
                     [](const QHttpServerRequest &, QHttpServerResponder &&responder) {
                         responder.write(QByteArray("up 1\n"), "text/plain");
                     });
        server.bind(gate);
    }
    quint16 port() const { return gate->serverPort(); }

    QHttpServer server;
    HttpGate *gate = new HttpGate(&server);
    bool listening = false;
    const QByteArray large = QByteArray(kUnreadAnswerBytes, 'x');
};

// Closes each of fds when it goes.
struct Connections
{
    ~Connections()
    {
        for (const int fd : fds)
            ::close(fd);
    }
    std::vector<int> fds;
};

} // namespace

// Clients that ask for a shift's /results.csv and never read it hold no
// copy of it each: the answers share the face's body, so that a house full
// of them costs the station less than a few copies at its peak.
void TestWeb::clientsThatDoNotReadHoldNoCopy()
{
#ifdef __SANITIZE_ADDRESS__
    QSKIP("AddressSanitizer keeps freed memory from reuse for a while: the resident set tells "
          "nothing of copies held");
#endif
    QTemporaryDir work;
    QVERIFY(work.isValid());
    const QString links = work.filePath(QStringLiteral("line"));
    const QString logPath = work.filePath(QStringLiteral("results.jsonl"));
    const QString shiftImage = work.filePath(QStringLiteral("shift.vyf"));
    QVERIFY(writeImageFile(shiftImage, randomImage(kShiftImageSize, 6)));
    QProcess line;
    line.start(QStringLiteral(VORBY_DEVSIM),
               {QStringLiteral("--quiet"), QStringLiteral("--devices"), QStringLiteral("8"),
                QStringLiteral("--links"), links, QStringLiteral("--cycle"), QStringLiteral("0")});
    QVERIFY(line.waitForStarted(kEventWaitMs));
    auto stopLine = qScopeGuard([&line] {
        ::kill(pid_t(line.processId()), SIGINT);
        line.waitForFinished(kEventWaitMs);
    });
    Cli cli;
    QVERIFY2(cli.start({QStringLiteral("--watch"), links + QStringLiteral("/*"),
                        QStringLiteral("--log"), logPath, shiftImage}),
             cli.err.constData());
    // The log, which the CSV carries a row a record of, grows past it.
    QVERIFY(waitUntil([&] { return QFileInfo(logPath).size() > kShiftCsvBytes * 2; }, kLongRunMs));
    stopLine.dismiss();
    ::kill(pid_t(line.processId()), SIGINT);
    QVERIFY(line.waitForFinished(kEventWaitMs));
    QNetworkAccessManager network;
    const qsizetype csvBytes = get(network, cli.url + QStringLiteral("results.csv")).body.size();
    QVERIFY2(csvBytes >= kShiftCsvBytes, qPrintable(QString::number(csvBytes)));

    const qint64 before = peakResidentBytes(cli.process.processId());
    Connections clients;
    clients.fds = askAndNeverRead(cli.port(), "/results.csv", HttpGate::kMaxConnections);
    QCOMPARE(int(clients.fds.size()), HttpGate::kMaxConnections);
    // Each has its answer coming, and reads none of it.
    QVERIFY(waitUntil([&] { return answersBegun(clients.fds); }));
    const qint64 grown = peakResidentBytes(cli.process.processId()) - before;
    QVERIFY2(grown < kCopiesAllowed * csvBytes,
             qPrintable(QStringLiteral("%1 clients that do not read grew the station by %2 "
                                       "bytes at its peak, a CSV being %3")
                            .arg(clients.fds.size())
                            .arg(grown)
                            .arg(csvBytes)));
}

// With every place held by a large answer its client does not read, a
// scraper still gets in: it takes the place of the oldest of them.
void TestWeb::unreadAnswersLetAScraperIn()
{
    GatedServer gated;
    QVERIFY(gated.listening);
    Connections holders;
    holders.fds = askAndNeverRead(gated.port(), "/large", HttpGate::kMaxConnections);
    QCOMPARE(int(holders.fds.size()), HttpGate::kMaxConnections);
    QVERIFY(waitUntil([&] { return answersBegun(holders.fds); }));
    QCOMPARE(statusLine(gated.port(), request(gated.port(), "/metrics")),
             QByteArray("HTTP/1.1 200 OK"));
    // In the place of one of them, whose answer is cut short: the cap holds.
    // The station's close of a connection whose answer waits is seen only
    // so: its end waits behind the bytes already sent.
    std::vector<QByteArray> answers;
    QVERIFY(readToEnd(holders.fds, &answers));
    QCOMPARE(answersCutShort(answers, kUnreadAnswerBytes), 1);
}

// A house full of slow clients (each has sent a byte of its head, and
// sends no more) keeps no scraper out: it takes the place of one of them,
// the one that has sent the least: a client further on with its head
// (all of it but its last line end) is not the one dropped.
void TestWeb::slowClientsLetAScraperIn()
{
    Cli cli;
    QVERIFY2(
        cli.start({QStringLiteral("--watch"), dir.filePath(QStringLiteral("none*")), imagePath}),
        cli.err.constData());
    const QByteArray scrape = request(cli.port(), "/metrics");
    std::vector<std::unique_ptr<QTcpSocket>> slow;
    for (int i = 0; i < HttpGate::kMaxConnections; ++i) {
        slow.push_back(std::make_unique<QTcpSocket>());
        slow.back()->connectToHost(QHostAddress::LocalHost, cli.port());
        QVERIFY(slow.back()->waitForConnected(kEventWaitMs));
        slow.back()->write(i == 0 ? scrape.chopped(2) : QByteArray("G"));
        QVERIFY(slow.back()->waitForBytesWritten(kEventWaitMs));
    }
    QCOMPARE(statusLine(cli.port(), scrape), QByteArray("HTTP/1.1 200 OK"));
    // One slow client made way, the others are still waited for.
    QVERIFY(waitUntil([&] {
        return std::count_if(slow.begin(), slow.end(), [](const auto &s) {
                   return s->state() == QAbstractSocket::UnconnectedState;
               }) == 1;
    }));
    // The one furthest on is still there, and answered once its head ends.
    QTcpSocket &furthest = *slow.front();
    QCOMPARE(furthest.state(), QAbstractSocket::ConnectedState);
    furthest.write("\r\n");
    QByteArray answer;
    QVERIFY(waitUntil([&] {
        answer += furthest.readAll();
        return answer.contains("\r\n");
    }));
    QVERIFY2(answer.startsWith("HTTP/1.1 200 OK\r\n"), answer.constData());
}

namespace {

// In fullHouseGivesWay's rows: a client that has sent all of its head but
// its last line end.
constexpr int kAllButTheEnd = -1;

} // namespace

void TestWeb::fullHouseGivesWay_data()
{
    QTest::addColumn<bool>("lingering");  // one answered, not closed yet, holds a place
    QTest::addColumn<QList<int>>("sent"); // what each client still sending its head has sent
    QTest::addColumn<int>("dropped");     // the one of them whose place is taken; -1: none
    // count clients, the first of them furthest on, the others bytes each.
    const auto furthestFirst = [](int count, int bytes) {
        QList<int> sent(count, bytes);
        sent[0] = kAllButTheEnd;
        return sent;
    };
    QList<int> leastBetween = furthestFirst(HttpGate::kMaxConnections, 2);
    leastBetween[5] = 1;
    QTest::newRow("the one that has sent least, not the oldest")
        << false << furthestFirst(HttpGate::kMaxConnections, 1) << 1;
    QTest::newRow("the one that has sent least, wherever it is") << false << leastBetween << 5;
    QTest::newRow("one answered, not closed yet: it, before any still sending")
        << true << furthestFirst(HttpGate::kMaxConnections - 1, 1) << -1;
}

// With every place taken, a scraper takes the place of the client that was
// answered and has not closed yet, else of the one that has sent least of
// its head, counting what the kernel holds for it. Every client comes, and
// sends, before the gate's loop runs: it has read nothing of any of them
// when it must choose.
void TestWeb::fullHouseGivesWay()
{
    QFETCH(bool, lingering);
    QFETCH(QList<int>, sent);
    QFETCH(int, dropped);
    GatedServer gated;
    QVERIFY(gated.listening);
    const QByteArray scrape = request(gated.port(), "/metrics");
    Connections all;
    const auto connectAndSend = [&](const QByteArray &part) {
        const int fd = rawConnection(gated.port());
        if (fd >= 0)
            all.fds.push_back(fd);
        return fd >= 0 && sendAll(fd, part) ? fd : -1;
    };
    std::vector<QByteArray> answers;
    if (lingering) {
        const int fd = connectAndSend(scrape);
        QVERIFY(fd >= 0);
        // Answered, and closed on the gate's side; open on this one.
        QVERIFY(readToEnd({fd}, &answers));
        QVERIFY2(answeredOk(answers.at(0)), answers.at(0).constData());
    }
    std::vector<int> slow;
    for (const int bytes : sent) {
        slow.push_back(
            connectAndSend(bytes == kAllButTheEnd ? scrape.chopped(2) : scrape.left(bytes)));
        QVERIFY(slow.back() >= 0);
    }
    const int scraper = connectAndSend(scrape);
    QVERIFY(scraper >= 0);
    QVERIFY(readToEnd({scraper}, &answers));
    QVERIFY2(answeredOk(answers.at(0)), answers.at(0).constData());
    QList<int> closed;
    for (int i = 0; i < int(slow.size()); ++i) {
        if (closedByPeer(slow.at(i)))
            closed << i;
    }
    QCOMPARE(closed, dropped < 0 ? QList<int>() : QList<int>{dropped});
    // The one furthest on is answered once its head ends.
    const int furthest = slow.at(sent.indexOf(kAllButTheEnd));
    QVERIFY(sendAll(furthest, "\r\n"));
    QVERIFY(readToEnd({furthest}, &answers));
    QVERIFY2(answeredOk(answers.at(0)), answers.at(0).constData());
}

// A flood is cut to the rate: of kBurst connections and as many again past
// them, all come at once (before the gate's loop runs, so that it takes
// them in one go), those past the burst are closed as they come. Within the
// burst, each new one takes the place of the oldest (all have sent as much),
// so that the last within it keeps its place and is answered; without the
// rate, those past the burst would take the places of all within it. Once
// the budget has refilled, a request is answered again.
void TestWeb::rateCutsAFlood()
{
    GatedServer gated;
    QVERIFY(gated.listening);
    const QByteArray scrape = request(gated.port(), "/metrics");
    constexpr int kPast = HttpGate::kMaxConnections;
    static_assert(HttpGate::kBurst + kPast <= GatedServer::kBacklog);
    Connections flood;
    for (int i = 0; i < HttpGate::kBurst + kPast; ++i) {
        flood.fds.push_back(rawConnection(gated.port()));
        QVERIFY(flood.fds.back() >= 0);
        QVERIFY(sendAll(flood.fds.back(), scrape));
    }
    std::vector<QByteArray> answers;
    QVERIFY(readToEnd(flood.fds, &answers));
    QVERIFY2(answeredOk(answers.at(HttpGate::kBurst - 1)),
             "the last connection within the burst lost its place to those past it");
    const auto pastAnswered =
        std::count_if(answers.begin() + HttpGate::kBurst, answers.end(), answeredOk);
    QVERIFY2(
        pastAnswered < kPast,
        qPrintable(
            QStringLiteral("%1 of the %2 past the burst answered").arg(pastAnswered).arg(kPast)));
    QVERIFY(askUntil(
        [&] { return statusLine(gated.port(), scrape) == QByteArray("HTTP/1.1 200 OK"); }));
}

// A client that reads a large answer slowly but steadily, for longer in
// all than the answer time-out, gets it whole: the time-out is a time
// without progress.
void TestWeb::slowReaderGetsAWholeAnswer()
{
    GatedServer gated;
    QVERIFY(gated.listening);
    // At most kChunk bytes a step, the steps paced to take half as long
    // again as the time-out, however quickly the bytes come; the kernel
    // holds a few steps of it, the rest waits at the gate's end.
    constexpr int kChunk = 4096;
    constexpr int kReceiveBuffer = 4 * kChunk;
    constexpr int kSteps = kUnreadAnswerBytes / kChunk;
    Connections reader;
    reader.fds.push_back(rawConnection(gated.port(), kReceiveBuffer));
    const int fd = reader.fds.back();
    QVERIFY(fd >= 0);
    QVERIFY(sendAll(fd, request(gated.port(), "/large")));
    constexpr int kGapMs = HttpGate::kAnswerTimeoutMs * 3 / 2 / kSteps;
    QByteArray answer;
    const QDeadlineTimer limit(kLongRunMs);
    bool ended = false;
    while (!ended && !limit.hasExpired()) {
        QTest::qWait(kGapMs);
        char buffer[kChunk];
        const ssize_t n = ::recv(fd, buffer, sizeof buffer, MSG_DONTWAIT);
        if (n > 0)
            answer.append(buffer, n);
        ended = n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK);
    }
    QVERIFY2(ended, "the answer did not end");
    QCOMPARE(answersCutShort({answer}, kUnreadAnswerBytes), 0);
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
    QStringList args = {QStringLiteral("--find-timeout"), QStringLiteral("0")};
    for (const QString &path : good.paths + cancelling.paths + silent.paths)
        args << QStringLiteral("--port") << path;
    const QString logPath = dir.filePath(QStringLiteral("while.jsonl"));
    Cli cli;
    QVERIFY2(cli.start(args + QStringList{QStringLiteral("--log"), logPath, image}),
             cli.err.constData());
    QNetworkAccessManager network;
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
            totals.insert(QStringLiteral("lastFailure"),
                          status.value(QStringLiteral("lastFailure")));
            return totals.value(QStringLiteral("updated")).toInt() +
                       totals.value(QStringLiteral("failed")).toInt() ==
                   kDevices;
        },
        kLongRunMs));
    QVERIFY2(wentBack.isEmpty(), qPrintable(wentBack.join(QLatin1Char('\n'))));
    QVERIFY2(midUpdate > 0, "no snapshot caught a board mid-update");
    QVERIFY2(totals.value(QStringLiteral("updated")).toInt() == kDevices - 1,
             QJsonDocument(totals).toJson().constData());
    QCOMPARE(totals.value(QStringLiteral("underWay")).toInt(), 1);
    // The cancelled run counts what its progress reached, within its last packets.
    const qint64 sent = totals.value(QStringLiteral("sentBytes")).toInteger();
    QVERIFY2(sent > qint64(kDevices - 1) * paddedImage(content).size() &&
                 sent <= qint64(kDevices - 1) * paddedImage(content).size() + kCancelAt,
             qPrintable(QString::number(sent)));

    QFile log(logPath);
    QVERIFY(log.open(QIODevice::ReadOnly));
    const QByteArray logLines = log.readAll();
    QCOMPARE(logLines.count('\n'), kDevices);
    const Reply results = get(network, cli.url + QStringLiteral("api/results"));
    QCOMPARE(results.status, 200);
    QCOMPARE(results.body, logLines);

    const Reply csv = get(network, cli.url + QStringLiteral("results.csv"));
    QCOMPARE(csv.status, 200);
    QVERIFY2(csv.contentType.startsWith("text/csv"), csv.contentType.constData());
    QByteArray rows;
    QVERIFY2(
        python(QStringLiteral("import csv, io, sys\n"
                              "rows = list(csv.DictReader(io.TextIOWrapper(sys.stdin.buffer, "
                              "encoding='utf-8', newline=''), strict=True))\n"
                              "print('\\n'.join(r['port'] + ' ' + r['result'] for r in rows))"),
               csv.body, &rows),
        rows.constData());
    QStringList expectedRows;
    for (const QByteArray &line : logLines.trimmed().split('\n')) {
        const QJsonObject record = QJsonDocument::fromJson(line).object();
        expectedRows << record.value(QStringLiteral("port")).toString() + QLatin1Char(' ') +
                            record.value(QStringLiteral("result")).toString();
    }
    QCOMPARE(QString::fromUtf8(rows.trimmed()).split(QLatin1Char('\n')), expectedRows);
    // A column for every key of every record, those inside an object too.
    const QStringList columns = ResultsCsv::columns();
    for (const QByteArray &line : logLines.trimmed().split('\n')) {
        const QJsonObject record = QJsonDocument::fromJson(line).object();
        for (auto key = record.begin(); key != record.end(); ++key) {
            QStringList names{key.key()};
            if (key.value().isObject()) {
                names.clear();
                for (const QString &inner : key.value().toObject().keys())
                    names << key.key() + QLatin1Char('.') + inner;
            }
            // A null object (no adapter on a pseudo-terminal) has its columns.
            const bool nullObject =
                key.value().isNull() &&
                !columns.filter(QRegularExpression(QStringLiteral("^%1\\.").arg(key.key())))
                     .isEmpty();
            for (const QString &column : std::as_const(names))
                QVERIFY2(columns.contains(column) || nullObject,
                         qPrintable(column + QStringLiteral(" missing")));
        }
    }

    const Reply metrics = get(network, cli.url + QStringLiteral("metrics"));
    QCOMPARE(metrics.status, 200);
    QByteArray samples;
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
// metrics; the trusted comment as text escaped (no control byte, markup
// shown as written) and as signed in hex.
void TestWeb::signedImage()
{
    QVERIFY2(Minisigner::installed(), "minisign is not installed (scripts/setup test installs it)");
    const QString key = dir.filePath(QStringLiteral("release"));
    QVERIFY(Minisigner::makeKey(key));
    QVERIFY(Minisigner::sign(imagePath, key, Minisigner::kAwkwardComment));
    const QString keyId = Minisigner::keyId(key);
    Simulator device;
    Simulator silent; // never answers: the station runs on to be looked at
    QVERIFY(device.start(1, {}));
    QVERIFY(silent.start(1, {QStringLiteral("--silence-after"), QStringLiteral("0")}));
    Cli cli;
    QVERIFY2(cli.start({QStringLiteral("--trusted-key"), key + QStringLiteral(".pub"),
                        QStringLiteral("--find-timeout"), QStringLiteral("0"),
                        QStringLiteral("--port"), device.paths.constFirst(),
                        QStringLiteral("--port"), silent.paths.constFirst(), imagePath}),
             cli.err.constData());
    QNetworkAccessManager network;
    QJsonObject status;
    QVERIFY2(askUntil([&] {
                 status = statusOf(network, cli.url);
                 return status.value(QStringLiteral("totals"))
                            .toObject()
                            .value(QStringLiteral("updated")) == 1;
             }),
             (cli.err + cli.process.readAllStandardError()).constData());
    const QJsonObject image = status.value(QStringLiteral("image")).toObject();
    QCOMPARE(image.value(QStringLiteral("keyId")).toString(), keyId);
    QCOMPARE(image.value(QStringLiteral("trustedComment")).toString(), Minisigner::kAwkwardShown);
    const QString hex = QString::fromLatin1(Minisigner::kAwkwardComment.toHex());
    QCOMPARE(image.value(QStringLiteral("trustedCommentHex")).toString(), hex);

    const QByteArray csv = get(network, cli.url + QStringLiteral("results.csv")).body;
    QVERIFY2(!csv.contains('\x1b'), csv.constData());
    QByteArray rows;
    QVERIFY2(python(QStringLiteral("import csv, io, json, sys\n"
                                   "for r in csv.DictReader(io.TextIOWrapper(sys.stdin.buffer, "
                                   "encoding='utf-8', newline=''), strict=True):\n"
                                   "    print(json.dumps([r['keyId'], r['trustedComment'], "
                                   "r['trustedCommentHex']]))"),
                    csv, &rows),
             rows.constData());
    QCOMPARE(QJsonDocument::fromJson(rows).array().toVariantList(),
             QVariantList({keyId, Minisigner::kAwkwardShown, hex}));
    const QByteArray metrics = get(network, cli.url + QStringLiteral("metrics")).body;
    QVERIFY2(metrics.contains("key_id=\"" + keyId.toLatin1() + '"'), metrics.constData());

    const QByteArray signer =
        (keyId + QStringLiteral(": ") + Minisigner::kAwkwardShown).toHtmlEscaped().toUtf8();
    const QByteArray plain = get(network, cli.url).body;
    QVERIFY2(plain.contains("<span>Signed by: " + signer + "</span>"), plain.constData());
    QVERIFY2(!plain.contains('\x1b'), plain.constData());
    if (kChromium.isEmpty())
        QSKIP("chromium is not installed (scripts/setup test installs it)");
    QString error;
    const QByteArray dom = runChromium({QStringLiteral("--dump-dom"), cli.url}, &error);
    QVERIFY2(error.isEmpty(), qPrintable(error));
    QVERIFY2(dom.contains("<span>Signed by: <span>" + signer + "</span></span>"), dom.constData());
    QVERIFY2(!dom.contains('\x1b'), dom.constData());
}

// A plant's Prometheus (Debian's, on 127.0.0.1 with its own storage)
// scraping a station every second while a simulated line updates boards,
// some failing and one left alone: every recording rule and every query
// the docs list gives what the station's results log says. Each is asked
// at the last scrape's time, where rate() and increase() over series that
// start at 0 count exactly what was scraped.
void TestWeb::prometheusAgreesWithLog()
{
    const QString prometheus = QString::fromLocal8Bit(outside::kPrometheus);
    QVERIFY2(!prometheus.isEmpty(), "prometheus is not installed (scripts/setup test installs it)");
    QString problem;
    const QHash<QString, QString> rules = recordingRules(&problem);
    QVERIFY2(problem.isEmpty(), qPrintable(problem));
    const QStringList documented = documentedQueries(&problem);
    QVERIFY2(problem.isEmpty(), qPrintable(problem));

    QTemporaryDir work;
    QVERIFY(work.isValid());
    const QString links = work.filePath(QStringLiteral("line"));
    QVERIFY(QDir().mkpath(links));
    const QString logPath = work.filePath(QStringLiteral("results.jsonl"));
    const QString name = QStringLiteral("line9-st4");
    Cli cli;
    QVERIFY2(cli.start({QStringLiteral("--watch"), links + QStringLiteral("/*"),
                        QStringLiteral("--settle"), QStringLiteral("30"), QStringLiteral("--name"),
                        name, QStringLiteral("--log"), logPath, imagePath}),
             cli.err.constData());

    const quint16 promPort = freePort();
    QFile config(work.filePath(QStringLiteral("prometheus.yml")));
    QVERIFY(config.open(QIODevice::WriteOnly));
    config.write(QStringLiteral("global:\n  scrape_interval: 1s\n  evaluation_interval: 1s\n"
                                "rule_files: ['%1']\n"
                                "scrape_configs:\n  - job_name: vorbyupdate\n"
                                "    static_configs:\n      - targets: ['127.0.0.1:%2']\n")
                     .arg(QStringLiteral(VORBY_SOURCE_DIR) +
                          QStringLiteral("/resources/monitoring/vorbyupdate.rules.yml"))
                     .arg(cli.port())
                     .toUtf8());
    config.close();
    QProcess server;
    server.setProcessChannelMode(QProcess::MergedChannels);
    server.setStandardOutputFile(work.filePath(QStringLiteral("prometheus.log")));
    server.start(prometheus,
                 {QStringLiteral("--config.file=") + config.fileName(),
                  QStringLiteral("--storage.tsdb.path=") + work.filePath(QStringLiteral("data")),
                  QStringLiteral("--web.listen-address=127.0.0.1:%1").arg(promPort)});
    QVERIFY(server.waitForStarted(kEventWaitMs));
    const auto stopServer = qScopeGuard([&server] {
        server.terminate();
        if (!server.waitForFinished(kEventWaitMs))
            server.kill();
        server.waitForFinished(kEventWaitMs);
    });
    const auto serverLog = [&work] {
        QFile log(work.filePath(QStringLiteral("prometheus.log")));
        log.open(QIODevice::ReadOnly);
        return log.readAll().right(4000);
    };
    const QString base = QStringLiteral("http://127.0.0.1:%1").arg(promPort);
    QNetworkAccessManager network;
    // The station scraped once before any board: every series starts at 0.
    QVERIFY2(askUntil(
                 [&] {
                     QString p;
                     return !promQuery(network, base, QStringLiteral("vorbyupdate_station_info"),
                                       {}, &p)
                                 .isEmpty();
                 },
                 kLongRunMs),
             serverLog().constData());

    // Two sockets of a line where a board in three fails, each board pulled
    // after its result; beside them a board that restarts after its update.
    QProcess line;
    line.start(QStringLiteral(VORBY_DEVSIM),
               {QStringLiteral("--quiet"), QStringLiteral("--devices"), QStringLiteral("2"),
                QStringLiteral("--links"), links, QStringLiteral("--cycle"), QStringLiteral("0.2"),
                QStringLiteral("--fail-one-in"), QStringLiteral("3"), QStringLiteral("--seed"),
                QStringLiteral("5")});
    QByteArray linePaths;
    QVERIFY(waitUntil([&] {
        linePaths += line.readAllStandardOutput();
        return linePaths.count('\n') >= 2;
    }));
    // The restarting board is played here: silent for a few probes after
    // its update, then answering again, well within the settle time.
    DeviceSim restarting;
    QVERIFY(restarting.openPty());
    const QString restartingPort = links + QStringLiteral("/usb-restarting");
    QVERIFY(QFile::link(restarting.slavePath(), restartingPort));
    int probes = 0;
    connect(&restarting, &DeviceSim::hostFrameReceived, this, [&probes](const HostFrame &f) {
        probes += f.type() == vorby::typeByte(vorby::MessageType::findRequest) ? 1 : 0;
    });
    enum class Restart
    {
        updating,
        silent,
        back
    } restart = Restart::updating;
    constexpr int kSilentProbes = DeviceRun::kSilentProbes + 2;
    const auto records = [&logPath] {
        QFile log(logPath);
        QList<QJsonObject> all;
        if (!log.open(QIODevice::ReadOnly))
            return all;
        for (const QByteArray &l : log.readAll().split('\n'))
            if (!l.isEmpty())
                all.append(QJsonDocument::fromJson(l).object());
        return all;
    };
    const auto count = [](const QList<QJsonObject> &all, const QString &result) {
        return std::count_if(all.begin(), all.end(), [&](const QJsonObject &r) {
            return r.value(QStringLiteral("result")).toString() == result;
        });
    };
    constexpr int kUpdated = 4;
    constexpr int kFailed = 2;
    QVERIFY2(waitUntil(
                 [&] {
                     const QList<QJsonObject> all = records();
                     if (restart == Restart::updating &&
                         std::any_of(all.begin(), all.end(), [&](const QJsonObject &r) {
                             return r.value(QStringLiteral("port")).toString() == restartingPort;
                         })) {
                         restarting.setAutoReply(false);
                         probes = 0;
                         restart = Restart::silent;
                     } else if (restart == Restart::silent && probes > kSilentProbes) {
                         restarting.setAutoReply(true);
                         restart = Restart::back;
                     }
                     const qsizetype updated = count(all, QStringLiteral("updated"));
                     const qsizetype leftAlone = count(all, QStringLiteral("left-alone"));
                     return updated >= kUpdated && leftAlone >= 1 &&
                            all.size() - updated - leftAlone >= kFailed;
                 },
                 kLongRunMs),
             qPrintable(QString::number(records().size()) + QStringLiteral(" records")));
    ::kill(pid_t(line.processId()), SIGINT);
    QVERIFY(line.waitForFinished(kEventWaitMs));
    // The line is empty: no run under way, no record coming.
    QVERIFY(askUntil([&] {
        return statusOf(network, cli.url)
                   .value(QStringLiteral("totals"))
                   .toObject()
                   .value(QStringLiteral("underWay"))
                   .toInt(-1) == 0;
    }));
    const QList<QJsonObject> all = records();
    QVERIFY(!all.isEmpty());

    // A scrape well after the last record: its time is the time every
    // query is asked at.
    const double settled = double(QDateTime::currentMSecsSinceEpoch()) / 1000.0;
    constexpr double kScrapesAfter = 2.5;
    double scrapedAt = 0;
    QVERIFY2(askUntil([&] {
                 QString p;
                 const QList<PromSample> last = promQuery(
                     network, base, QStringLiteral("timestamp(vorbyupdate_station_info)"), {}, &p);
                 scrapedAt = last.isEmpty() ? 0 : last.constFirst().value;
                 return scrapedAt > settled + kScrapesAfter;
             }),
             serverLog().constData());
    const QString at = QString::number(scrapedAt, 'f', 3);

    // What the log says. In this line every board has a port of its own,
    // so each board's first record is its first attempt.
    std::map<QString, double> byResult;
    QSet<QString> triedPorts;
    double firstTried = 0;
    double firstUpdated = 0;
    for (const QJsonObject &r : all) {
        const QString result = r.value(QStringLiteral("result")).toString();
        byResult[result] += 1;
        if (result == QLatin1String("left-alone") || result == QLatin1String("stopped"))
            continue;
        if (!triedPorts.contains(r.value(QStringLiteral("port")).toString())) {
            triedPorts.insert(r.value(QStringLiteral("port")).toString());
            firstTried += 1;
            firstUpdated += result == QLatin1String("updated") ? 1 : 0;
        }
    }
    const auto logCount = [&](const QString &result) {
        const auto it = byResult.find(result);
        return it == byResult.end() ? 0.0 : it->second;
    };
    const double leftAlone = logCount(QStringLiteral("left-alone"));
    const double stopped = logCount(QStringLiteral("stopped"));
    const double finished = double(all.size()) - leftAlone - stopped;
    const double updated = logCount(QStringLiteral("updated"));
    constexpr double kPerHourOf15Min = 3600.0 / (15 * 60);
    const QString fileSha = all.constFirst().value(QStringLiteral("fileSha256")).toString();
    const QString imageSha = all.constFirst().value(QStringLiteral("sha256")).toString();

    // Each query the docs list, and what the log says it gives: for each
    // sample, its value by its result label (empty for none).
    using Expected = std::function<double(const QString &result)>;
    const QList<QPair<QString, Expected>> known = {
        {QStringLiteral("station:vorbyupdate_boards_finished:rate1h"),
         [&](const QString &) { return finished * kPerHourOf15Min; }},
        {QStringLiteral("station:vorbyupdate_boards_updated:rate1h"),
         [&](const QString &) { return updated * kPerHourOf15Min; }},
        {QStringLiteral("station:vorbyupdate_first_pass_yield:ratio1h"),
         [&](const QString &) { return firstUpdated / firstTried; }},
        {QStringLiteral("station:vorbyupdate_failures:increase1h"),
         [&](const QString &result) { return logCount(result); }},
        {QStringLiteral("sum by (instance, result) "
                        "(increase(vorbyupdate_boards_finished_total[1h]))"),
         [&](const QString &result) { return logCount(result); }},
        {QStringLiteral("sum by (instance) (increase(vorbyupdate_boards_left_alone_total[1h]))"),
         [&](const QString &) { return leftAlone; }},
        {QStringLiteral("vorbyupdate_station_info unless on (file_sha256) "
                        "vorbyupdate:released_file"),
         [&](const QString &) { return 1.0; }},
        {QStringLiteral("up{job=\"vorbyupdate\"} == 0"), nullptr},
        {QStringLiteral("vorbyupdate_station_holding == 1"), nullptr},
    };
    QStringList knownQueries;
    for (const auto &[query, expected] : known)
        knownQueries << query;
    for (const QString &query : documented)
        QVERIFY2(knownQueries.contains(query),
                 qPrintable(QStringLiteral("documented, never checked: ") + query));
    for (auto it = rules.begin(); it != rules.end(); ++it) {
        if (it.key().startsWith(QLatin1String("station:")))
            QVERIFY2(knownQueries.contains(it.key()),
                     qPrintable(QStringLiteral("a rule never checked: ") + it.key()));
    }
    QVERIFY(byResult.size() >= 3); // updated, left-alone and a failure at least

    for (const auto &[query, expected] : known) {
        // A recording rule is asked as its expression: its recorded series
        // are of the rule's own evaluation times, not the scrape's.
        QString asked = query;
        if (rules.contains(query)) {
            asked = QLatin1Char('(') + rules.value(query) + QLatin1Char(')');
            QString p;
            QVERIFY2(!promQuery(network, base, query, {}, &p).isEmpty(),
                     qPrintable(query + QStringLiteral(": not recorded ") + p));
        }
        const QList<PromSample> samples = promQuery(network, base, asked, at, &problem);
        QVERIFY2(problem.isEmpty(), qPrintable(problem));
        if (!expected) {
            QVERIFY2(samples.isEmpty(), qPrintable(query));
            continue;
        }
        QVERIFY2(!samples.isEmpty(), qPrintable(query));
        QSet<QString> seen;
        for (const PromSample &sample : samples) {
            const QString result = sample.labels.value(QStringLiteral("result")).toString();
            seen.insert(result);
            const QString what = query + QStringLiteral(" {result=\"") + result +
                                 QStringLiteral("\"}: ") + QString::number(sample.value) +
                                 QStringLiteral(", the log says ") +
                                 QString::number(expected(result));
            QVERIFY2(qAbs(sample.value - expected(result)) < 1e-9 * qMax(1.0, expected(result)),
                     qPrintable(what));
            if (query.startsWith(QLatin1String("station:")))
                QCOMPARE(sample.labels.value(QStringLiteral("station")).toString(), name);
        }
        // Every failure the log has, where the query is by result.
        if (seen.size() > 1 || !seen.contains(QString())) {
            for (const auto &[result, n] : byResult) {
                const bool counted = query.contains(QLatin1String("failures"))
                                         ? result != QLatin1String("updated") &&
                                               result != QLatin1String("stopped") &&
                                               result != QLatin1String("left-alone")
                                         : result != QLatin1String("left-alone");
                if (counted)
                    QVERIFY2(seen.contains(result),
                             qPrintable(query + QStringLiteral(": ") + result));
            }
        }
    }
    // The station as the other-image alert names it: the file and image the
    // log's records were updated with.
    const QList<PromSample> info =
        promQuery(network, base, QStringLiteral("vorbyupdate_station_info"), at, &problem);
    QCOMPARE(info.size(), 1);
    QCOMPARE(info.constFirst().labels.value(QStringLiteral("file_sha256")).toString(), fileSha);
    QCOMPARE(info.constFirst().labels.value(QStringLiteral("image_sha256")).toString(), imageSha);
    QCOMPARE(info.constFirst().labels.value(QStringLiteral("station")).toString(), name);
}

// One socket of a simulated line where every other board fails: each
// board, failed ones included, is pulled after its result and the next one
// takes its place, so the line goes on; each way of failing shows as a
// failure of its own kind in the log.
void TestWeb::lineWithFailures()
{
    QTemporaryDir work;
    QVERIFY(work.isValid());
    const QString links = work.filePath(QStringLiteral("line"));
    const QString logPath = work.filePath(QStringLiteral("results.jsonl"));
    QProcess line;
    line.start(QStringLiteral(VORBY_DEVSIM),
               {QStringLiteral("--quiet"), QStringLiteral("--links"), links,
                QStringLiteral("--cycle"), QStringLiteral("0.1"), QStringLiteral("--fail-one-in"),
                QStringLiteral("2"), QStringLiteral("--seed"), QStringLiteral("3")});
    QVERIFY(line.waitForStarted(kEventWaitMs));
    const auto stopLine = qScopeGuard([&line] {
        ::kill(pid_t(line.processId()), SIGINT);
        line.waitForFinished(kEventWaitMs);
    });
    Cli cli;
    QVERIFY2(cli.start({QStringLiteral("--watch"), links + QStringLiteral("/*"),
                        QStringLiteral("--log"), logPath, imagePath}),
             cli.err.constData());
    constexpr int kEach = 4;
    QSet<QString> failures;
    int updated = 0;
    QVERIFY2(waitUntil(
                 [&] {
                     QFile log(logPath);
                     if (!log.open(QIODevice::ReadOnly))
                         return false;
                     failures.clear();
                     updated = 0;
                     int failed = 0;
                     for (const QByteArray &l : log.readAll().split('\n')) {
                         const QString result = QJsonDocument::fromJson(l)
                                                    .object()
                                                    .value(QStringLiteral("result"))
                                                    .toString();
                         if (result == QLatin1String("updated"))
                             ++updated;
                         else if (!result.isEmpty()) {
                             ++failed;
                             failures.insert(result);
                         }
                     }
                     return updated >= kEach && failed >= kEach && failures.size() >= 2;
                 },
                 kLongRunMs),
             qPrintable(QStringLiteral("updated %1, failures: ").arg(updated) +
                        QStringList(failures.begin(), failures.end()).join(QLatin1Char(' '))));
}

// Provides main() with a QCoreApplication: the event loop that the sockets, processes and waits
// need, without a display. The moc output is included below because the Q_OBJECT class is defined
// in this source file and not in a header.
QTEST_GUILESS_MAIN(TestWeb)
#include "tst_web.moc"
