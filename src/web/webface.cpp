/*
 * Answers each HTTP route from a kept body built out of the station being shown. A connected
 * station signal reaches changed(), which raises one generation number shared by the bodies. A
 * request goes through current(), which compares that number and the body's age and calls the
 * route's builder only when needed. The builders start from view() or recordLines(), which also
 * work with no station set. Routes are registered in the constructor; listen() opens the port
 * afterwards.
 */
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

namespace {

const QByteArray kHtml = QByteArrayLiteral("text/html; charset=utf-8");
const QByteArray kJson = QByteArrayLiteral("application/json");
const QByteArray kJsonLines = QByteArrayLiteral("application/x-ndjson; charset=utf-8");
const QByteArray kCsv = QByteArrayLiteral("text/csv; charset=utf-8; header=present");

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
    f.leftAlone = view.line.totals.leftAlone;
    for (const LineView::State state : StationView::kUnderWay)
        f.underWay.append({LineView::stateName(state), view.line.count(state)});
    f.sentBytes = view.line.totals.bytesSent;
    f.version = view.programVersion;
    f.imageSha256 = view.imageSha256;
    f.keyId = view.keyId;
    f.imageBytes = view.imageBytes;
    f.startMs = view.startMs;
    return f;
}

} // namespace

WebFace::WebFace(QObject *parent) : QObject(parent), gate(new HttpGate(this))
{
    // The inner lambda runs only if current() finds the body out of date, so a request for a fresh
    // body does not call view() at all.
    server.route(QStringLiteral("/"), [this] {
        return QHttpServerResponse(kHtml, current(page, [this] {
                                       return view().page(pageTemplate(), kPollMs, kRefreshSeconds);
                                   }));
    });
    server.route(QStringLiteral("/api/status"), [this] {
        return QHttpServerResponse(
            kJson, current(status, [this] {
                return QJsonDocument(view().toJson()).toJson(QJsonDocument::Compact);
            }));
    });
    server.route(QStringLiteral("/api/results"), [this] {
        return QHttpServerResponse(kJsonLines, current(results, [this] {
                                       QByteArray lines;
                                       // Each record gets its newline, the last one too, so a run
                                       // without records gives an empty body and not a blank line.
                                       for (const QByteArray &line : recordLines())
                                           lines += line + '\n';
                                       return lines;
                                   }));
    });
    server.route(QStringLiteral("/results.csv"), [this] {
        QHttpServerResponse response(
            kCsv, current(csv, [this] { return ResultsCsv::render(records()); }));
        response.addHeader(QByteArrayLiteral("Content-Disposition"),
                           QByteArrayLiteral("attachment; filename=\"results.csv\""));
        return response;
    });
    server.route(QStringLiteral("/metrics"), [this] {
        return QHttpServerResponse(MetricsText::kContentType, current(metrics, [this] {
                                       return MetricsText::render(facts(view()));
                                   }));
    });
    server.afterRequest([](QHttpServerResponse &&response) {
        // Always what the station is now; one request per connection.
        response.addHeader(QByteArrayLiteral("Cache-Control"), QByteArrayLiteral("no-store"));
        response.addHeader(QByteArrayLiteral("X-Content-Type-Options"),
                           QByteArrayLiteral("nosniff"));
        response.addHeader(QByteArrayLiteral("Connection"), QByteArrayLiteral("close"));
        return std::move(response);
    });
    // The responder writes directly to the connection, past the afterRequest hook above, so
    // Connection: close is set here again.
    server.setMissingHandler([](const QHttpServerRequest &, QHttpServerResponder &&responder) {
        responder.write(
            QByteArrayLiteral("no such page here\n"),
            {{QByteArrayLiteral("Content-Type"), QByteArrayLiteral("text/plain; charset=utf-8")},
             {QByteArrayLiteral("Connection"), QByteArrayLiteral("close")}},
            QHttpServerResponder::StatusCode::NotFound);
    });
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
    // Dropping the old connections first keeps a station that is shown twice from counting each
    // change twice.
    if (station)
        disconnect(station, nullptr, this, nullptr);
    station = shown;
    // Counted before the null check, so that bodies built from the previous station go stale even
    // when none follows.
    changed();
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
    // Without a station the rest of the view keeps its defaults. The QPointer is also null once
    // the station has been destroyed.
    if (!station)
        return v;
    v.line = LineView::of(*station);
    const Station::Totals &t = v.line.totals;
    v.startMs = t.startedAt.toMSecsSinceEpoch();
    v.running = !station->isDone();
    const ImageSnapshot &image = station->image();
    v.file = QFileInfo(image.fileName()).absoluteFilePath();
    v.imageBytes = image.imageSize();
    v.imageSha256 = QString::fromLatin1(image.sha256().toHex());
    v.keyId = station->signer().keyId;
    v.trustedComment = station->signer().trustedComment;
    v.watch = station->watchPattern();
    v.ports = station->ports();
    // Walks the whole of kResults, not only the results that occurred: one absent from byResult is
    // listed with 0, so the entries and their order stay the same from view to view.
    for (const PortReport::Result result : PortReport::kResults) {
        const auto it = t.byResult.find(result);
        v.finished.append(
            {PortReport::resultName(result), it == t.byResult.end() ? 0 : it->second});
    }
    return v;
}

QByteArrayList WebFace::recordLines() const
{
    return station ? station->loggedRecords() : QByteArrayList();
}

QList<QJsonObject> WebFace::records() const
{
    QList<QJsonObject> list;
    // A line that does not parse as a JSON object yields an empty object, which keeps the list as
    // long as recordLines().
    for (const QByteArray &line : recordLines())
        list.append(QJsonDocument::fromJson(line).object());
    return list;
}
