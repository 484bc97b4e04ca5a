#include "webface.h"

#include "httpgate.h"
#include "metricstext.h"
#include "resultscsv.h"
#include "station.h"

#include <QCoreApplication>
#include <QFile>
#include <QFileInfo>
#include <QHttpServerRequest>
#include <QHttpServerResponder>
#include <QHttpServerResponse>
#include <QJsonArray>
#include <QJsonDocument>
#include <QSysInfo>
#include <QTcpSocket>

namespace {

const QByteArray kHtml = QByteArrayLiteral("text/html; charset=utf-8");
const QByteArray kJson = QByteArrayLiteral("application/json");
const QByteArray kJsonLines = QByteArrayLiteral("application/x-ndjson; charset=utf-8");
const QByteArray kCsv = QByteArrayLiteral("text/csv; charset=utf-8; header=present");
const QByteArray kDisposition = QByteArrayLiteral("Content-Disposition");

QByteArray pageTemplate()
{
    QFile file(QStringLiteral(":/web/index.html"));
    file.open(QIODevice::ReadOnly);
    return file.readAll();
}

// The metrics of what view shows.
MetricsText::Facts facts(const StationView &view)
{
    MetricsText::Facts f;
    f.finished = view.finished;
    const Station::Totals &t = view.line.totals;
    f.leftAlone = t.leftAlone;
    f.firstTried = t.firstTried;
    f.firstUpdated = t.firstUpdated;
    for (const LineView::State state : StationView::kUnderWay)
        f.underWay.append({LineView::stateName(state), view.line.count(state)});
    f.sentFileBytes = t.bytesSent;
    f.holding = t.holding;
    f.version = view.programVersion;
    f.station = view.name;
    f.fileSha256 = view.fileSha256;
    f.imageSha256 = view.imageSha256;
    f.keyId = view.signer.keyId;
    f.fileBytes = view.fileBytes;
    f.imageBytes = view.imageBytes;
    f.startMs = view.startMs;
    return f;
}

} // namespace

const QString WebFace::kNameHelp = QStringLiteral(
    "The station's name on its page, in /api/status and in the station label of /metrics, "
    "where Prometheus' queries join on it (default: the host name).");

QString WebFace::nameProblem(const QString &name)
{
    if (name.trimmed().isEmpty())
        return QStringLiteral("--name wants a name, e.g. line1-st2");
    for (const QChar c : name) {
        if (!c.isPrint())
            return QStringLiteral("--name wants one line of printable text");
    }
    return {};
}

WebFace::WebFace(QObject *parent)
    : QObject(parent), gate(new HttpGate(this)), recordsCsv{ResultsCsv::render({})}
{
    // Each path answers a GET with its page and a HEAD with the same head
    // alone (an uptime checker's request). The records' pages give the head,
    // their body is the blocks.
    const auto serve = [this](const char *path, QHttpServerResponse (WebFace::*page)(),
                              const QByteArrayList WebFace::*blocks = nullptr) {
        server.route(QString::fromLatin1(path),
                     [this, page, blocks](const QHttpServerRequest &request,
                                          QHttpServerResponder &&responder) {
                         const QHttpServerResponse response = (this->*page)();
                         answer(request, std::move(responder), response,
                                blocks ? this->*blocks : QByteArrayList());
                     });
    };
    serve("/", &WebFace::pageResponse);
    serve("/api/status", &WebFace::statusResponse);
    serve("/api/results", &WebFace::resultsResponse, &WebFace::recordLines);
    serve("/results.csv", &WebFace::csvResponse, &WebFace::recordsCsv);
    serve("/metrics", &WebFace::metricsResponse);
    server.setMissingHandler(
        [](const QHttpServerRequest &request, QHttpServerResponder &&responder) {
            answer(request, std::move(responder),
                   QHttpServerResponse(QByteArrayLiteral("text/plain; charset=utf-8"),
                                       QByteArrayLiteral("no such page here\n"),
                                       QHttpServerResponse::StatusCode::NotFound));
        });
}

void WebFace::answer(const QHttpServerRequest &request, QHttpServerResponder &&responder,
                     const QHttpServerResponse &response, const QByteArrayList &body)
{
    const QByteArrayList blocks = body.isEmpty() ? QByteArrayList{response.data()} : body;
    qsizetype length = 0;
    for (const QByteArray &block : blocks)
        length += block.size();
    responder.writeStatusLine(response.statusCode());
    responder.writeHeader(QByteArrayLiteral("Content-Type"), response.mimeType());
    // A HEAD's length is the GET's: the head is the same, only the body is
    // left out.
    responder.writeHeader(QByteArrayLiteral("Content-Length"), QByteArray::number(length));
    for (const QByteArray &value : response.headers(kDisposition))
        responder.writeHeader(kDisposition, value);
    // Always what the station is now; one request per connection.
    responder.writeHeader(QByteArrayLiteral("Cache-Control"), QByteArrayLiteral("no-store"));
    responder.writeHeader(QByteArrayLiteral("X-Content-Type-Options"),
                          QByteArrayLiteral("nosniff"));
    responder.writeHeader(QByteArrayLiteral("Connection"), QByteArrayLiteral("close"));
    // The responder copies what it is given into the connection's buffer:
    // it ends the head alone, and the body goes to the socket as the face's
    // own bytes, which the buffer shares until they are written. A client
    // that does not read then holds no copy of its answer: 32 of them asking
    // for a shift's CSV of megabytes cost the station no more than one.
    responder.writeBody(QByteArray());
    if (request.method() == QHttpServerRequest::Method::Head)
        return;
    for (const QByteArray &block : blocks)
        responder.socket()->write(block);
}

QHttpServerResponse WebFace::pageResponse()
{
    return QHttpServerResponse(kHtml, current(page, [this] {
                                   return view().page(pageTemplate(), kPollMs, kRefreshSeconds);
                               }));
}

QHttpServerResponse WebFace::statusResponse()
{
    return QHttpServerResponse(
        kJson, current(status, [this] {
            return QJsonDocument(view().toJson()).toJson(QJsonDocument::Compact);
        }));
}

QHttpServerResponse WebFace::resultsResponse()
{
    takeRecords();
    return QHttpServerResponse(kJsonLines, QByteArray());
}

QHttpServerResponse WebFace::csvResponse()
{
    takeRecords();
    QHttpServerResponse response(kCsv, QByteArray());
    response.addHeader(kDisposition, QByteArrayLiteral("attachment; filename=\"results.csv\""));
    return response;
}

QHttpServerResponse WebFace::metricsResponse()
{
    return QHttpServerResponse(MetricsText::kContentType, current(metrics, [this] {
                                   return MetricsText::render(facts(view()));
                               }));
}

// The gate has to listen first: with port 0 the real port is known only afterwards, and the
// accepted hosts are made from it. They are set before bind() hands the gate to the server. On
// failure the gate stays unbound and its message is kept in error.
bool WebFace::listen(const HttpAddress &address)
{
    if (!gate->listen(address.host, address.port)) {
        error = gate->errorString();
        return false;
    }
    gate->acceptHosts(
        HttpAddress::acceptedHosts(gate->serverAddress(), gate->serverPort(), address.names));
    server.bind(gate);
    return true;
}

QString WebFace::url() const
{
    return HttpAddress::url(gate->serverAddress(), gate->serverPort());
}

QString WebFace::networkWarning() const
{
    const QHostAddress bound = gate->serverAddress();
    // An address that leads only to itself is a specific one and gives no warning; otherwise each
    // address found is listed with the port in use.
    if (HttpAddress::reachableAt(bound) == QList<QHostAddress>{bound})
        return QString();
    QStringList urls;
    for (const QHostAddress &address : HttpAddress::reachableAt(bound))
        urls << HttpAddress::url(address, gate->serverPort());
    return QStringLiteral("listening on every address of this computer: the station is "
                          "reachable from the network, at %1")
        .arg(urls.join(QStringLiteral(" ")));
}

void WebFace::show(const Station *shown)
{
    if (station)
        disconnect(station, nullptr, this, nullptr);
    station = shown;
    changed();
    recordLines.clear();
    recordsCsv = {ResultsCsv::render({})};
    recordsTaken = 0;
    recordsAge.invalidate();
    if (!shown)
        return;
    // Whatever the station says, something a face shows has changed.
    connect(shown, &Station::deviceAdded, this, &WebFace::changed);
    connect(shown, &Station::deviceFound, this, &WebFace::changed);
    connect(shown, &Station::deviceProgress, this, &WebFace::changed);
    connect(shown, &Station::notice, this, &WebFace::changed);
    connect(shown, &Station::deviceFinished, this, &WebFace::changed);
    connect(shown, &Station::deviceLeftAlone, this, &WebFace::changed);
    connect(shown, &Station::deviceReady, this, &WebFace::changed);
    connect(shown, &Station::deviceHeld, this, &WebFace::changed);
    connect(shown, &Station::deviceGone, this, &WebFace::changed);
    connect(shown, &Station::holding, this, &WebFace::changed);
    connect(shown, &Station::done, this, &WebFace::changed);
}

const QByteArray &WebFace::current(Body &body, const std::function<QByteArray()> &build)
{
    // Out of date: the station changed since, or time went on (the time of
    // a run, boards per hour). Built again no sooner than the interval, but
    // at once when the station has ended, so that its last word is shown.
    const bool never = body.generation == 0;
    // The face's generation starts at 1, so a body still at 0 counts as changed and its unstarted
    // timer is not asked for its age.
    const bool changedSince = body.generation != generation;
    const bool stale = changedSince || body.age.hasExpired(kPollMs);
    const bool ended = station && station->isDone();
    // For example, a body built at generation 5 still answers when the station moves to 6 after
    // 100 ms, and is rebuilt by the first request after 250 ms. Without a change it is rebuilt
    // after 1000 ms. Once the station has ended, a new generation skips the wait; the rebuild
    // stores that generation, so later requests use the kept bytes until they age.
    if (never || (stale && body.age.hasExpired(kBuildIntervalMs)) || (changedSince && ended)) {
        body.bytes = build();
        body.generation = generation;
        body.age.start();
    }
    return body.bytes;
}

StationView WebFace::view() const
{
    StationView v;
    v.programName = QCoreApplication::applicationName();
    v.programVersion = QCoreApplication::applicationVersion();
    v.host = QSysInfo::machineHostName();
    v.name = stationName.isEmpty() ? v.host : stationName;
    if (!station)
        return v;
    v.line = LineView::of(*station);
    const Station::Totals &t = v.line.totals;
    v.startMs = t.startedAt.toMSecsSinceEpoch();
    v.running = !station->isDone();
    const ImageSnapshot &image = station->image();
    v.file = QFileInfo(image.fileName()).absoluteFilePath();
    v.fileBytes = image.fileSize();
    v.fileSha256 = QString::fromLatin1(image.fileSha256().toHex());
    v.imageBytes = image.imageSize();
    v.imageSha256 = QString::fromLatin1(image.sha256().toHex());
    v.signer = station->signer();
    v.watch = station->watchPattern();
    v.ports = station->ports();
    for (const PortReport::Result result : PortReport::kResults) {
        // A board left alone is the same board restarting, not a board that
        // finished: counted on its own, out of every per-hour and yield sum.
        if (result == PortReport::Result::leftAlone)
            continue;
        const auto it = t.byResult.find(result);
        v.finished.append(
            {PortReport::resultName(result), it == t.byResult.end() ? 0 : it->second});
    }
    return v;
}

void WebFace::appendInBlocks(QByteArrayList &blocks, const QByteArray &text)
{
    // Only the last block grows, and only while it is short of a block: a
    // full one is shared by the answers being sent, never copied for them.
    if (blocks.isEmpty() || blocks.constLast().size() + text.size() > kRecordBlockBytes)
        blocks.append(text);
    else
        blocks.last() += text;
}

void WebFace::takeRecords()
{
    const QByteArrayList all = station ? station->loggedRecords() : QByteArrayList();
    if (all.size() == recordsTaken)
        return;
    // As often as the other bodies: a board finishing every moment costs
    // the records' bodies one growth an interval.
    const bool ended = station && station->isDone();
    if (recordsAge.isValid() && !recordsAge.hasExpired(kBuildIntervalMs) && !ended)
        return;
    const QByteArray header = ResultsCsv::render({});
    QList<QJsonObject> fresh;
    for (qsizetype i = recordsTaken; i < all.size(); ++i) {
        appendInBlocks(recordLines, all.at(i) + '\n');
        fresh.append(QJsonDocument::fromJson(all.at(i)).object());
    }
    appendInBlocks(recordsCsv, ResultsCsv::render(fresh).mid(header.size()));
    recordsTaken = all.size();
    recordsAge.start();
}
