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
    for (const QByteArray &line : recordLines())
        list.append(QJsonDocument::fromJson(line).object());
    return list;
}
