#include "webface.h"

#include "httpgate.h"
#include "metricstext.h"
#include "portlabel.h"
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

// A board as the page shows it: the window's states and words.
StationView::Board boardView(const Station::Board &b)
{
    StationView::Board v;
    v.port = b.port;
    v.name = portShortName(b.port);
    v.serial = portUniquePart(b.port, QString());
    v.percent = b.percent;
    v.version = QString::fromLatin1(b.version);
    v.seconds = b.seconds;
    if (b.hasResult)
        v.result = PortReport::resultName(b.last.result);
    const bool failed = b.hasResult && !b.last.ok();
    switch (b.state) {
    case Station::BoardState::finding:
        v.state = StationView::State::finding;
        break;
    case Station::BoardState::updating:
        v.state = StationView::State::updating;
        break;
    case Station::BoardState::finished:
    case Station::BoardState::held: // no board is started: the last result stands
        v.state = failed ? StationView::State::failed : StationView::State::updated;
        break;
    case Station::BoardState::leftAlone:
        // The same board restarting after its update: it stays updated.
        v.state = StationView::State::updated;
        break;
    case Station::BoardState::ready:
        v.state = StationView::State::waiting;
        break;
    case Station::BoardState::gone:
        // A run the unplugging cut short stays in view until the next board.
        v.state = failed && b.last.result == PortReport::Result::lost ? StationView::State::failed
                                                                      : StationView::State::waiting;
        break;
    }
    if (v.state == StationView::State::failed)
        v.reason = b.last.message;
    return v;
}

// The metrics of what view shows.
MetricsText::Facts facts(const StationView &view)
{
    MetricsText::Facts f;
    f.finished = view.finished;
    f.leftAlone = view.leftAlone;
    for (const StationView::State state : StationView::kUnderWay)
        f.underWay.append({StationView::stateName(state), view.boardsIn(state)});
    f.sentBytes = view.sentBytes;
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
    server.route(QStringLiteral("/"), [this] {
        return QHttpServerResponse(kHtml, view().page(pageTemplate(), kPollMs, kRefreshSeconds));
    });
    server.route(QStringLiteral("/api/status"), [this] {
        return QHttpServerResponse(kJson,
                                   QJsonDocument(view().toJson()).toJson(QJsonDocument::Compact));
    });
    server.route(QStringLiteral("/api/results"), [this] {
        QByteArray lines;
        for (const QByteArray &line : recordLines())
            lines += line + '\n';
        return QHttpServerResponse(kJsonLines, lines);
    });
    server.route(QStringLiteral("/results.csv"), [this] {
        QHttpServerResponse response(kCsv, ResultsCsv::render(records()));
        response.addHeader(QByteArrayLiteral("Content-Disposition"),
                           QByteArrayLiteral("attachment; filename=\"results.csv\""));
        return response;
    });
    server.route(QStringLiteral("/metrics"), [this] {
        return QHttpServerResponse(MetricsText::kContentType, MetricsText::render(facts(view())));
    });
    server.afterRequest([](QHttpServerResponse &&response) {
        // Always what the station is now; one request per connection.
        response.addHeader(QByteArrayLiteral("Cache-Control"), QByteArrayLiteral("no-store"));
        response.addHeader(QByteArrayLiteral("X-Content-Type-Options"),
                           QByteArrayLiteral("nosniff"));
        response.addHeader(QByteArrayLiteral("Connection"), QByteArrayLiteral("close"));
        return std::move(response);
    });
    server.setMissingHandler([](const QHttpServerRequest &, QHttpServerResponder &&responder) {
        responder.write(
            QByteArrayLiteral("no such page here\n"),
            {{QByteArrayLiteral("Content-Type"), QByteArrayLiteral("text/plain; charset=utf-8")},
             {QByteArrayLiteral("Connection"), QByteArrayLiteral("close")}},
            QHttpServerResponder::StatusCode::NotFound);
    });
}

bool WebFace::listen(const HttpAddress &address)
{
    if (!gate->listen(address.host, address.port)) {
        error = gate->errorString();
        return false;
    }
    server.bind(gate);
    return true;
}

QString WebFace::url() const
{
    return HttpAddress::url(gate->serverAddress(), gate->serverPort());
}

void WebFace::show(const Station *shown)
{
    station = shown;
}

StationView WebFace::view() const
{
    StationView v;
    v.programName = QCoreApplication::applicationName();
    v.programVersion = QCoreApplication::applicationVersion();
    v.host = QSysInfo::machineHostName();
    if (!station)
        return v;
    const Station::Totals t = station->totals();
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
    v.updated = t.updated;
    v.failed = t.failed;
    v.stopped = t.stopped;
    v.leftAlone = t.leftAlone;
    v.sentBytes = t.bytesSent;
    v.boardsPerHour = t.boardsPerHour();
    v.lastFailure = t.lastFailure;
    v.holding = t.holding ? t.holdReason : QString();
    for (const PortReport::Result result : PortReport::kResults) {
        const auto it = t.byResult.find(result);
        v.finished.append(
            {PortReport::resultName(result), it == t.byResult.end() ? 0 : it->second});
    }
    for (const Station::Board &b : station->boards())
        v.boards.append(boardView(b));
    return v;
}

QByteArrayList WebFace::recordLines() const
{
    QByteArrayList lines;
    if (!station)
        return lines;
    for (const PortReport &report : station->records())
        lines.append(report.record.isEmpty()
                         ? QJsonDocument(report.toJson()).toJson(QJsonDocument::Compact)
                         : report.record);
    return lines;
}

QList<QJsonObject> WebFace::records() const
{
    QList<QJsonObject> list;
    for (const QByteArray &line : recordLines())
        list.append(QJsonDocument::fromJson(line).object());
    return list;
}
