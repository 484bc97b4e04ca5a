#include "stationview.h"

#include <QDateTime>
#include <QHash>
#include <QJsonArray>
#include <QJsonValue>

#include <algorithm>

namespace {

QJsonValue textOrNull(const QString &text)
{
    return text.isEmpty() ? QJsonValue(QJsonValue::Null) : QJsonValue(text);
}

QString isoTime(qint64 ms)
{
    return QDateTime::fromMSecsSinceEpoch(ms, Qt::UTC).toString(Qt::ISODateWithMs);
}

QByteArray html(const QString &text)
{
    return text.toHtmlEscaped().toUtf8();
}

// The time the tiles show: seconds under a minute, then m:ss.
QString shownSeconds(double seconds)
{
    constexpr int kSecondsPerMinute = 60;
    if (seconds < kSecondsPerMinute)
        return QStringLiteral("%1 s").arg(seconds, 0, 'f', 1);
    const int whole = int(seconds);
    return QStringLiteral("%1:%2")
        .arg(whole / kSecondsPerMinute)
        .arg(whole % kSecondsPerMinute, 2, 10, QLatin1Char('0'));
}

QByteArray span(const char *name, const QString &value)
{
    return QByteArrayLiteral("<span>") + name + ": " + html(value) + "</span>";
}

// The template with each {{name}} replaced in one pass, so that a file or
// port name that looks like a placeholder stays as it is.
QByteArray filledIn(const QByteArray &text, const QHash<QByteArray, QByteArray> &values)
{
    QByteArray out;
    qsizetype at = 0;
    for (;;) {
        const qsizetype open = text.indexOf("{{", at);
        const qsizetype close = open < 0 ? -1 : text.indexOf("}}", open);
        if (close < 0)
            break;
        out += text.mid(at, open - at);
        const QByteArray name = text.mid(open + 2, close - open - 2);
        out += values.contains(name) ? values.value(name) : text.mid(open, close + 2 - open);
        at = close + 2;
    }
    return out + text.mid(at);
}

} // namespace

QString StationView::stateName(State state)
{
    switch (state) {
    case State::waiting:
        return QStringLiteral("waiting");
    case State::finding:
        return QStringLiteral("finding");
    case State::updating:
        return QStringLiteral("updating");
    case State::updated:
        return QStringLiteral("updated");
    case State::failed:
        return QStringLiteral("failed");
    }
    return QString();
}

QString StationView::stateText(State state)
{
    switch (state) {
    case State::waiting:
        return QStringLiteral("Ready for the next board");
    case State::finding:
        return QStringLiteral("Finding the device");
    case State::updating:
        return QStringLiteral("Updating");
    case State::updated:
        return QStringLiteral("Updated");
    case State::failed:
        return QStringLiteral("Failed");
    }
    return QString();
}

qint64 StationView::boardsIn(State state) const
{
    return std::count_if(boards.begin(), boards.end(),
                         [state](const Board &b) { return b.state == state; });
}

qint64 StationView::underWay() const
{
    qint64 count = 0;
    for (const State state : kUnderWay)
        count += boardsIn(state);
    return count;
}

QJsonObject StationView::toJson() const
{
    QJsonArray boardArray;
    for (const Board &b : boards)
        boardArray.append(QJsonObject{
            {QStringLiteral("port"), b.port},
            {QStringLiteral("name"), b.name},
            {QStringLiteral("serial"), textOrNull(b.serial)},
            {QStringLiteral("state"), stateName(b.state)},
            {QStringLiteral("stateText"), stateText(b.state)},
            {QStringLiteral("percent"), b.percent},
            {QStringLiteral("version"), textOrNull(b.version)},
            {QStringLiteral("seconds"), b.seconds},
            {QStringLiteral("result"), textOrNull(b.result)},
            {QStringLiteral("reason"), textOrNull(b.reason)},
        });
    return QJsonObject{
        {QStringLiteral("program"), QJsonObject{{QStringLiteral("name"), programName},
                                                {QStringLiteral("version"), programVersion}}},
        {QStringLiteral("host"), host},
        {QStringLiteral("started"), isoTime(startMs)},
        {QStringLiteral("running"), running},
        {QStringLiteral("file"), file},
        {QStringLiteral("image"),
         QJsonObject{{QStringLiteral("bytes"), imageBytes},
                     {QStringLiteral("sha256"), imageSha256},
                     {QStringLiteral("keyId"), textOrNull(keyId)},
                     {QStringLiteral("trustedComment"),
                      keyId.isEmpty() ? QJsonValue() : QJsonValue(trustedComment)}}},
        {QStringLiteral("watch"), textOrNull(watch)},
        {QStringLiteral("ports"),
         watch.isEmpty() ? QJsonValue(QJsonArray::fromStringList(ports)) : QJsonValue()},
        {QStringLiteral("totals"),
         QJsonObject{
             {QStringLiteral("updated"), updated},
             {QStringLiteral("failed"), failed},
             {QStringLiteral("stopped"), stopped},
             {QStringLiteral("leftAlone"), leftAlone},
             {QStringLiteral("underWay"), underWay()},
             {QStringLiteral("boardsPerHour"),
              boardsPerHour < 0 ? QJsonValue() : QJsonValue(qRound64(boardsPerHour))},
             {QStringLiteral("sentBytes"), sentBytes},
         }},
        {QStringLiteral("lastFailure"), textOrNull(lastFailure)},
        {QStringLiteral("holding"), textOrNull(holding)},
        {QStringLiteral("boards"), boardArray},
    };
}

QByteArray StationView::page(const QByteArray &pageTemplate, int pollMs, int refreshSeconds) const
{
    const QString title = QStringLiteral("%1 - %2").arg(host, programName);
    QByteArray facts = span("File", file) +
                       span("Size", QStringLiteral("%1 bytes").arg(imageBytes)) +
                       span("SHA-256", imageSha256);
    if (!keyId.isEmpty())
        facts += span("Signed by", keyId + QStringLiteral(": ") + trustedComment);
    facts +=
        watch.isEmpty() ? span("Ports", ports.join(QStringLiteral(", "))) : span("Watching", watch);
    facts += span("Host", host) + span("Since", isoTime(startMs)) +
             span("Program", programName + QLatin1Char(' ') + programVersion);
    const QString rate =
        boardsPerHour < 0 ? QStringLiteral("-") : QString::number(qRound64(boardsPerHour));
    QByteArray totals;
    const QList<QPair<const char *, QString>> totalList = {
        {"Updated", QString::number(updated)},
        {"Failed", QString::number(failed)},
        {"Stopped", QString::number(stopped)},
        {"Left alone", QString::number(leftAlone)},
        {"Under way", QString::number(underWay())},
        {"Boards per hour", rate},
        {"Last failure", lastFailure.isEmpty() ? QStringLiteral("none") : lastFailure},
    };
    for (const auto &[name, value] : totalList)
        totals += QByteArrayLiteral("<span><b>") + name + ":</b> " + html(value) + "</span>";
    QByteArray rows;
    for (const Board &b : boards) {
        rows += "<tr class=\"" + html(stateName(b.state)) + "\"><td title=\"" + html(b.port) +
                "\">" + html(b.name) + "</td><td>" + html(b.serial) + "</td><td class=\"state\">" +
                html(stateText(b.state)) + "</td><td>" + QByteArray::number(b.percent) +
                " %</td><td>" + html(b.version) + "</td><td>" + html(shownSeconds(b.seconds)) +
                "</td><td>" + html(b.reason) + "</td></tr>\n";
    }
    return filledIn(pageTemplate, {
                                      {"title", html(title)},
                                      {"state", running ? "running" : "stopped"},
                                      {"facts", facts},
                                      {"totals", totals},
                                      {"notice", html(holding)},
                                      {"rows", rows},
                                      {"pollMs", QByteArray::number(pollMs)},
                                      {"refreshSeconds", QByteArray::number(refreshSeconds)},
                                  });
}
