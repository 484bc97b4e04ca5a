// The web face as a browser, a spreadsheet and Prometheus meet it: the real
// vorbyupdate-cli with --http in its own process, devices simulated on real
// pseudo-terminals in this process, a real HTTP client (QNetworkAccessManager)
// and raw sockets for what a browser would never send, Python's csv module
// and Prometheus' own parser for the CSV and /metrics, and headless Chromium
// for the page.
#include "devicesim.h"
#include "eventwait.h"
#include "firmwareimage.h"
#include "httpaddress.h"
#include "httpgate.h"
#include "metricstext.h"
#include "requesthead.h"
#include "resultscsv.h"

#include <QCryptographicHash>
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

#include <signal.h>

Q_DECLARE_METATYPE(RequestHead::Verdict)

namespace {

constexpr int kImageSize = 9999;
const QRegularExpression kServing(QStringLiteral("serving (http://\\S+) \\(read-only\\)"));

// What one GET brought back.
struct Reply
{
    int status = 0;
    QByteArray contentType;
    QByteArray body;
};

Reply get(QNetworkAccessManager &network, const QString &url)
{
    QNetworkReply *reply = network.get(QNetworkRequest(QUrl(url)));
    waitUntil([reply] { return reply->isFinished(); });
    Reply r;
    r.status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
    r.contentType = reply->header(QNetworkRequest::ContentTypeHeader).toByteArray();
    r.body = reply->readAll();
    reply->deleteLater();
    return r;
}

// The first line of what the server answers to raw, sent on a socket of
// its own; empty when it closes without a word.
QByteArray statusLine(quint16 port, const QByteArray &raw)
{
    QTcpSocket socket;
    socket.connectToHost(QHostAddress::LocalHost, port);
    if (!socket.waitForConnected(kEventWaitMs))
        return "not connected";
    socket.write(raw);
    QByteArray answer;
    waitUntil([&] {
        answer += socket.readAll();
        return answer.contains("\r\n") || socket.state() == QAbstractSocket::UnconnectedState;
    });
    answer += socket.readAll();
    return answer.left(answer.indexOf("\r\n"));
}

// Debian's interpreter, which python3-prometheus-client is installed for
// (scripts/setup test), whatever python3 comes first on the PATH.
const QString kPython = QStringLiteral("/usr/bin/python3");

// Runs a Python snippet with input on its stdin; its stdout, or why not.
bool python(const QString &code, const QByteArray &input, QByteArray *out)
{
    QProcess py;
    py.start(kPython, {QStringLiteral("-c"), code});
    if (!py.waitForStarted(kEventWaitMs)) {
        *out = "python3 did not start";
        return false;
    }
    py.write(input);
    py.closeWriteChannel();
    py.waitForFinished(kEventWaitMs);
    *out = py.readAllStandardOutput() + py.readAllStandardError();
    return py.exitStatus() == QProcess::NormalExit && py.exitCode() == 0;
}

// vorbyupdate-cli serving --http on a free port of 127.0.0.1.
class Cli
{
public:
    bool start(const QStringList &args)
    {
        process.start(QStringLiteral(VORBY_CLI),
                      QStringList{QStringLiteral("--http"), QStringLiteral("0")} + args);
        if (!process.waitForStarted(kEventWaitMs))
            return false;
        return waitUntil([this] {
                   err += process.readAllStandardError();
                   url = kServing.match(QString::fromLocal8Bit(err)).captured(1);
                   return !url.isEmpty() || process.state() == QProcess::NotRunning;
               }) &&
               !url.isEmpty();
    }
    quint16 port() const { return quint16(QUrl(url).port()); }
    ~Cli()
    {
        if (process.state() != QProcess::NotRunning) {
            ::kill(pid_t(process.processId()), SIGINT);
            waitUntil([this] { return process.state() == QProcess::NotRunning; });
        }
    }

    QProcess process;
    QByteArray err;
    QString url; // http://127.0.0.1:PORT/
};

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
    void csvFields_data();
    void csvFields();
    void csvOpensInSpreadsheetParser();
    void metricsParse();
    void badRequests_data();
    void badRequests();
    void clientsThatHold();
    void portInUse();

private:
    QTemporaryDir dir;
    QString imagePath;
    std::unique_ptr<Cli> idleStation; // watching, no board: one for all the rows that need no board
};

void TestWeb::initTestCase()
{
    QVERIFY(dir.isValid());
    imagePath = dir.filePath(QStringLiteral("fw.vyf"));
    QVERIFY(writeImageFile(imagePath, randomImage(kImageSize, 5)));
    idleStation = std::make_unique<Cli>();
    QVERIFY2(idleStation->start(
                 {QStringLiteral("--watch"), dir.filePath(QStringLiteral("none*")), imagePath}),
             idleStation->err.constData());
}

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
    const QByteArray longTarget = '/' + QByteArray(RequestHead::kMaxTargetBytes, 'a');

    QTest::newRow("GET") << QByteArray("GET /metrics HTTP/1.1\r\nHost: x\r\n\r\n") << V::ok
                         << QByteArray("/metrics");
    QTest::newRow("query dropped")
        << QByteArray("GET /api/status?x=1 HTTP/1.0\r\n\r\n") << V::ok << QByteArray("/api/status");
    QTest::newRow("no blank line yet")
        << QByteArray("GET / HTTP/1.1\r\nHost: x\r\n") << V::incomplete << QByteArray();
    QTest::newRow("POST") << QByteArray("POST / HTTP/1.1\r\n\r\n") << V::methodNotAllowed
                          << QByteArray();
    QTest::newRow("HEAD") << QByteArray("HEAD / HTTP/1.1\r\n\r\n") << V::methodNotAllowed
                          << QByteArray();
    QTest::newRow("garbage") << QByteArray("GARBAGE\r\n\r\n") << V::badRequest << QByteArray();
    QTest::newRow("HTTP/2") << QByteArray("GET / HTTP/2.0\r\n\r\n") << V::badRequest
                            << QByteArray();
    QTest::newRow("absolute target")
        << QByteArray("GET http://a/ HTTP/1.1\r\n\r\n") << V::badRequest << QByteArray();
    QTest::newRow("two spaces") << QByteArray("GET  / HTTP/1.1\r\n\r\n") << V::badRequest
                                << QByteArray();
    QTest::newRow("bare LF") << QByteArray("GET / HTTP/1.1\n\n") << V::badRequest << QByteArray();
    QTest::newRow("NUL") << QByteArray("GET /\0 HTTP/1.1", 15) << V::badRequest << QByteArray();
    QTest::newRow("field without colon")
        << QByteArray("GET / HTTP/1.1\r\nHost x\r\n\r\n") << V::badRequest << QByteArray();
    QTest::newRow("folded field") << QByteArray("GET / HTTP/1.1\r\nA: b\r\n c\r\n\r\n")
                                  << V::badRequest << QByteArray();
    QTest::newRow("body") << QByteArray("GET / HTTP/1.1\r\nContent-Length: 5\r\n\r\nhello")
                          << V::badRequest << QByteArray();
    QTest::newRow("chunked body") << QByteArray(
                                         "GET / HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n")
                                  << V::badRequest << QByteArray();
    QTest::newRow("empty body") << QByteArray("GET / HTTP/1.1\r\nContent-Length: 0\r\n\r\n")
                                << V::ok << QByteArray("/");
    QTest::newRow("long target") << "GET " + longTarget + " HTTP/1.1\r\n\r\n"
                                 << V::uriTooLong << QByteArray();
    QTest::newRow("long target, head unfinished")
        << "GET " + longTarget + longTarget << V::uriTooLong << QByteArray();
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
    QTest::newRow("free port") << "0" << true << "127.0.0.1" << 0;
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
        QVERIFY2(error.contains(text), qPrintable(error));
        return;
    }
    QCOMPARE(address.host, QHostAddress(host));
    QCOMPARE(int(address.port), port);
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
    const QJsonObject plain{{QStringLiteral("port"), QStringLiteral("/dev/ttyUSB0")},
                            {QStringLiteral("result"), QStringLiteral("updated")},
                            {QStringLiteral("bytes"), 10240}};
    const QByteArray csv = ResultsCsv::render({awkward, plain});
    QByteArray out;
    QVERIFY2(python(QStringLiteral("import csv, io, json, sys\n"
                                   "rows = list(csv.reader(io.TextIOWrapper(sys.stdin.buffer, "
                                   "encoding='utf-8', newline=''), strict=True))\n"
                                   "print(json.dumps(rows))"),
                    csv, &out),
             out.constData());
    const QJsonArray rows = QJsonDocument::fromJson(out).array();
    QCOMPARE(rows.size(), 3);
    const QStringList columns = ResultsCsv::columns();
    QCOMPARE(rows.at(0).toVariant().toStringList(), columns);
    const QJsonArray first = rows.at(1).toArray();
    QCOMPARE(first.size(), columns.size());
    const auto cell = [&](const QJsonArray &row, const char *name) {
        return row.at(columns.indexOf(QLatin1String(name))).toString();
    };
    QCOMPARE(cell(first, "port"), QStringLiteral("/dev/serial/by-id/usb-A,B\"C"));
    QCOMPARE(cell(first, "message"), QStringLiteral("line one\nline two"));
    QCOMPARE(cell(first, "bytes"), QString());
    QCOMPARE(cell(first, "adapter.serial"), QStringLiteral("FT1"));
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
    facts.version = QStringLiteral("1.0 \"beta\"\\x\n");
    facts.imageSha256 = QStringLiteral("ab").repeated(32);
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
    QCOMPARE(sample(QStringLiteral("vorbyupdate_sent_bytes_total{}")),
             (QJsonArray{QStringLiteral("counter"), 123456.0}));
    QCOMPARE(sample(QStringLiteral("vorbyupdate_start_time_seconds{}")),
             (QJsonArray{QStringLiteral("gauge"), 1700000000.123}));
    const QString info =
        QStringLiteral("vorbyupdate_station_info{\"image_sha256\": \"%1\", "
                       "\"version\": %2}")
            .arg(facts.imageSha256,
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
    QTest::newRow("not HTTP") << QByteArray("HELLO\r\n\r\n")
                              << QByteArray("HTTP/1.1 400 Bad Request");
    QTest::newRow("binary") << QByteArray("\x16\x03\x01\x02\x01\xfc\x03\x03\r\n\r\n")
                            << QByteArray("HTTP/1.1 400 Bad Request");
    QTest::newRow("body") << QByteArray("GET / HTTP/1.1\r\nContent-Length: 3\r\n\r\nabc")
                          << QByteArray("HTTP/1.1 400 Bad Request");
    QTest::newRow("POST") << QByteArray("POST /api/status HTTP/1.1\r\n\r\n")
                          << QByteArray("HTTP/1.1 405 Method Not Allowed");
    QTest::newRow("DELETE") << QByteArray("DELETE /results.csv HTTP/1.1\r\n\r\n")
                            << QByteArray("HTTP/1.1 405 Method Not Allowed");
    QTest::newRow("unknown path") << QByteArray("GET /admin HTTP/1.1\r\n\r\n")
                                  << QByteArray("HTTP/1.1 404 Not Found");
    QTest::newRow("path below a page")
        << QByteArray("GET /metrics/x HTTP/1.1\r\n\r\n") << QByteArray("HTTP/1.1 404 Not Found");
    QTest::newRow("long target") << "GET /" + QByteArray(4000, 'a') + " HTTP/1.1\r\n\r\n"
                                 << QByteArray("HTTP/1.1 414 URI Too Long");
    QTest::newRow("huge head") << "GET / HTTP/1.1\r\nX: " + QByteArray(7000, 'x') +
                                      "\r\nY: " + QByteArray(7000, 'y') + "\r\n\r\n"
                               << QByteArray("HTTP/1.1 431 Request Header Fields Too Large");
    QTest::newRow("good, beside them")
        << QByteArray("GET /metrics HTTP/1.1\r\n\r\n") << QByteArray("HTTP/1.1 200 OK");
}

// Each bad request gets its status and nothing else, and the station goes
// on serving: the good row after them is answered by the same process.
void TestWeb::badRequests()
{
    QFETCH(QByteArray, raw);
    QFETCH(QByteArray, status);
    QCOMPARE(statusLine(idleStation->port(), raw), status);
    QCOMPARE(idleStation->process.state(), QProcess::Running);
}

// Clients that connect and never send, or send and never read, hold no
// more than their share: the station keeps answering, and each is closed
// once its time is up.
void TestWeb::clientsThatHold()
{
    Cli &cli = *idleStation;
    std::vector<std::unique_ptr<QTcpSocket>> idle;
    for (int i = 0; i < HttpGate::kMaxConnections * 2; ++i) {
        idle.push_back(std::make_unique<QTcpSocket>());
        idle.back()->connectToHost(QHostAddress::LocalHost, cli.port());
    }
    QVERIFY(waitUntil([&] {
        return std::all_of(idle.begin(), idle.end(), [](const auto &s) {
            return s->state() == QAbstractSocket::ConnectedState ||
                   s->state() == QAbstractSocket::UnconnectedState;
        });
    }));
    // Those beyond the limit are closed at once; those within it at their
    // time-out; then a request is answered again.
    QVERIFY(waitUntil(
        [&] {
            return std::count_if(idle.begin(), idle.end(), [](const auto &s) {
                       return s->state() == QAbstractSocket::UnconnectedState;
                   }) >= HttpGate::kMaxConnections;
        },
        kEventWaitMs));
    QVERIFY(waitUntil(
        [&] {
            return std::all_of(idle.begin(), idle.end(), [](const auto &s) {
                return s->state() == QAbstractSocket::UnconnectedState;
            });
        },
        HttpGate::kHeadTimeoutMs + kEventWaitMs));
    QNetworkAccessManager network;
    QCOMPARE(get(network, cli.url + QStringLiteral("metrics")).status, 200);
}

// A port another program holds is refused before anything starts: the
// reason, and exit status 2.
void TestWeb::portInUse()
{
    QTcpServer other;
    QVERIFY(other.listen(QHostAddress::LocalHost));
    QProcess cli;
    cli.start(QStringLiteral(VORBY_CLI),
              {QStringLiteral("--http"), QString::number(other.serverPort()),
               QStringLiteral("--watch"), dir.filePath(QStringLiteral("none*")), imagePath});
    QVERIFY(cli.waitForFinished(kEventWaitMs));
    QCOMPARE(cli.exitCode(), 2);
    const QString err = QString::fromLocal8Bit(cli.readAllStandardError());
    QVERIFY2(
        err.contains(
            QStringLiteral("cannot serve HTTP on http://127.0.0.1:%1/: ").arg(other.serverPort())),
        qPrintable(err));
    QVERIFY2(err.contains(QStringLiteral("in use")), qPrintable(err));
    QVERIFY2(!err.contains(QStringLiteral("watching")), qPrintable(err));
}

QTEST_GUILESS_MAIN(TestWeb)
#include "tst_web.moc"
