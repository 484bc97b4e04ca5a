#include "webface.h"

#include "httpgate.h"
#include "metricstext.h"
#include "resultscsv.h"
#include "station.h"

#include <QCoreApplication>
#include <QFile>
#include <QHttpServerRequest>
#include <QHttpServerResponder>
#include <QHttpServerResponse>
#include <QJsonArray>
#include <QJsonDocument>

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

} // namespace

WebFace::WebFace(QObject *parent) : QObject(parent), gate(new HttpGate)
{
    server.route(QStringLiteral("/"), [this] { return QHttpServerResponse(kHtml, page()); });
    server.route(QStringLiteral("/api/status"), [this] {
        return QHttpServerResponse(kJson, QJsonDocument(status()).toJson(QJsonDocument::Compact));
    });
    server.route(QStringLiteral("/api/results"),
                 [this] { return QHttpServerResponse(kJsonLines, resultLines()); });
    server.route(QStringLiteral("/results.csv"), [this] {
        QHttpServerResponse response(kCsv, resultsCsv());
        response.addHeader(QByteArrayLiteral("Content-Disposition"),
                           QByteArrayLiteral("attachment; filename=\"results.csv\""));
        return response;
    });
    server.route(QStringLiteral("/metrics"),
                 [this] { return QHttpServerResponse(MetricsText::kContentType, metrics()); });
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

QJsonObject WebFace::status() const
{
    QJsonObject object{
        {QStringLiteral("program"),
         QJsonObject{{QStringLiteral("name"), QCoreApplication::applicationName()},
                     {QStringLiteral("version"), QCoreApplication::applicationVersion()}}},
    };
    return object;
}

QByteArray WebFace::page() const
{
    return pageTemplate();
}

QByteArray WebFace::resultLines() const
{
    return QByteArray();
}

QByteArray WebFace::resultsCsv() const
{
    return ResultsCsv::render({});
}

QByteArray WebFace::metrics() const
{
    MetricsText::Facts facts;
    facts.version = QCoreApplication::applicationVersion();
    return MetricsText::render(facts);
}
