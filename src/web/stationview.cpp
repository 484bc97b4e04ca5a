/*
 * Renders one snapshot of the station in two forms: a JSON object for programs and an HTML page
 * filled into a template. Both read the same line rows, totals and station facts and change none
 * of them, so the two agree when made from the same view. The JSON side turns empty texts and
 * figures that do not exist yet into null; the HTML side escapes each text as it is wrapped in
 * markup, and the template step then inserts the finished pieces untouched.
 */
#include "stationview.h"

#include "runmessages.h"

#include <QDateTime>
#include <QHash>
#include <QJsonArray>
#include <QJsonValue>

namespace {

// Lets a reader of the JSON tell "nothing known" from a text: an empty string, null QString or
// not, becomes null, and the key itself stays present.
QJsonValue textOrNull(const QString &text)
{
    return text.isEmpty() ? QJsonValue(QJsonValue::Null) : QJsonValue(text);
}

// Always UTC, so the text ends in Z and does not depend on the machine's time zone: 0 gives
// 1970-01-01T00:00:00.000Z.
QString isoTime(qint64 ms)
{
    return QDateTime::fromMSecsSinceEpoch(ms, Qt::UTC).toString(Qt::ISODateWithMs);
}

// Double quotes are escaped along with <, > and &, so the result can stand inside a double-quoted
// attribute as well as between tags; page() relies on both.
QByteArray html(const QString &text)
{
    return text.toHtmlEscaped().toUtf8();
}

// The name goes in unescaped, so it must be a literal without markup characters; the value may be
// any text.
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
        // An opening pair without a closing one ends the loop just as a missing opening pair does,
        // and the rest of the template is copied as it stands.
        const qsizetype close = open < 0 ? -1 : text.indexOf("}}", open);
        if (close < 0)
            break;
        out += text.mid(at, open - at);
        // For a{{rows}}b, open is 1 and close is 7, so the name is the 4 bytes from 3 on, and the
        // scan goes on at 9, behind the braces.
        const QByteArray name = text.mid(open + 2, close - open - 2);
        // An unknown name keeps its braces in the output, which makes a misspelt placeholder
        // visible. Values go in raw: the caller must have escaped them.
        out += values.contains(name) ? values.value(name) : text.mid(open, close + 2 - open);
        at = close + 2;
    }
    return out + text.mid(at);
}

} // namespace

// Summed from the rows' states at each call rather than stored; the JSON and the page both call
// it, so they show the same number.
qint64 StationView::underWay() const
{
    qint64 count = 0;
    for (const LineView::State state : kUnderWay)
        count += line.count(state);
    return count;
}

QJsonObject StationView::toJson() const
{
    QJsonArray rows;
    // Rows keep the order of the line. Facts a board may lack are null when empty, while percent
    // and seconds are passed on as they are, without a unit.
    for (const LineView::Row &r : line.rows)
        rows.append(QJsonObject{
            {QStringLiteral("port"), r.port},
            {QStringLiteral("name"), r.name},
            {QStringLiteral("node"), textOrNull(r.node)},
            {QStringLiteral("serial"), textOrNull(r.serial)},
            {QStringLiteral("state"), LineView::stateName(r.state)},
            {QStringLiteral("stateText"), LineView::stateWord(r.state)},
            {QStringLiteral("colour"), LineView::colour(r.state)},
            {QStringLiteral("words"), r.words},
            {QStringLiteral("percent"), r.percent},
            {QStringLiteral("version"), textOrNull(r.versionBefore)},
            {QStringLiteral("seconds"), r.seconds},
            {QStringLiteral("time"), r.time},
            {QStringLiteral("result"), textOrNull(r.lastResult)},
            {QStringLiteral("last"), textOrNull(r.lastWords)},
            {QStringLiteral("reason"), textOrNull(r.reason)},
        });
    const Station::Totals &t = line.totals;
    // A negative figure means there is none yet: it becomes null in the totals, whereas a real 0
    // stays 0. Boards per hour is rounded there, 41.6 to 42, but the wording functions get the
    // unrounded value, negative ones included, and so must cope with it.
    const double perHour = t.boardsPerHour();
    const double yield = t.firstPassYield();
    QJsonObject image{{QStringLiteral("bytes"), imageBytes},
                      {QStringLiteral("sha256"), imageSha256},
                      {QStringLiteral("fileBytes"), fileBytes},
                      {QStringLiteral("fileSha256"), fileSha256}};
    // Must run before image is placed in the object below, which takes a copy; keys added later
    // would not show in the result.
    PortReport::insertSigner(&image, signer);
    // Of watch and ports, exactly one is not null: a station either watches or has a fixed list of
    // ports. The hold reason is given while the station is holding, so a reason left over from
    // earlier does not show.
    return QJsonObject{
        {QStringLiteral("program"), QJsonObject{{QStringLiteral("name"), programName},
                                                {QStringLiteral("version"), programVersion}}},
        {QStringLiteral("host"), host},
        {QStringLiteral("name"), name},
        {QStringLiteral("started"), isoTime(startMs)},
        {QStringLiteral("running"), running},
        {QStringLiteral("file"), file},
        {QStringLiteral("image"), image},
        {QStringLiteral("watch"), textOrNull(watch)},
        {QStringLiteral("ports"),
         watch.isEmpty() ? QJsonValue(QJsonArray::fromStringList(ports)) : QJsonValue()},
        {QStringLiteral("totals"),
         QJsonObject{
             {QStringLiteral("updated"), t.updated},
             {QStringLiteral("failed"), t.failed},
             {QStringLiteral("stopped"), t.stopped},
             {QStringLiteral("leftAlone"), t.leftAlone},
             {QStringLiteral("underWay"), underWay()},
             {QStringLiteral("boardsPerHour"),
              perHour < 0 ? QJsonValue() : QJsonValue(qRound64(perHour))},
             {QStringLiteral("firstPassYield"), yield < 0 ? QJsonValue() : QJsonValue(yield)},
             {QStringLiteral("sentBytes"), t.bytesSent},
         }},
        // The figures as every face words them.
        {QStringLiteral("figures"),
         QJsonObject{{QStringLiteral("boardsPerHour"), RunMessages::boardsPerHour(perHour)},
                     {QStringLiteral("firstPassYield"), RunMessages::firstPassYield(yield)}}},
        {QStringLiteral("lastFailure"), textOrNull(t.lastFailure)},
        {QStringLiteral("holding"), textOrNull(t.holding ? t.holdReason : QString())},
        {QStringLiteral("boards"), rows},
    };
}

// The template's placeholders must match the names in the list at the end. The pieces are built
// first, with their texts escaped, and put in place in a single step.
QByteArray StationView::page(const QByteArray &pageTemplate, int pollMs, int refreshSeconds) const
{
    const QString title = QStringLiteral("%1 - %2").arg(name, programName);
    // The file as its release published it (what sha256sum prints), then
    // the image the devices get: the file padded to whole packets.
    QByteArray facts = span("File", file) +
                       span("File size", QStringLiteral("%1 bytes").arg(fileBytes)) +
                       span("File SHA-256", fileSha256) +
                       span("Image size", QStringLiteral("%1 bytes").arg(imageBytes)) +
                       span("Image SHA-256", imageSha256);
    if (!signer.isEmpty())
        facts += span("Signed by", signer.keyId + QStringLiteral(": ") + signer.commentText());
    // The same choice as in the JSON: the watched pattern when there is one, else the list of
    // ports.
    facts +=
        watch.isEmpty() ? span("Ports", ports.join(QStringLiteral(", "))) : span("Watching", watch);
    facts += span("Host", host) + span("Since", isoTime(startMs)) +
             span("Program", programName + QLatin1Char(' ') + programVersion);
    const Station::Totals &t = line.totals;
    QByteArray totals;
    // The labels are literals and go in as they are; the values are escaped below, since the last
    // failure is free text.
    const QList<QPair<const char *, QString>> totalList = {
        {"Updated", QString::number(t.updated)},
        {"Failed", QString::number(t.failed)},
        {"Stopped", QString::number(t.stopped)},
        {"Left alone", QString::number(t.leftAlone)},
        {"Under way", QString::number(underWay())},
        {"Boards per hour", RunMessages::boardsPerHour(t.boardsPerHour())},
        {"First-pass yield", RunMessages::firstPassYield(t.firstPassYield())},
        {"Last failure", t.lastFailure.isEmpty() ? QStringLiteral("none") : t.lastFailure},
    };
    for (const auto &[name, value] : totalList)
        totals += QByteArrayLiteral("<span><b>") + name + ":</b> " + html(value) + "</span>";
    QByteArray rows;
    for (const LineView::Row &r : line.rows) {
        // The state's name serves as the row's class, for the template's styles to match, while
        // the cell shows its word and colour. The full port is in the tooltip of the name. The
        // cells' order must match the template's column headings.
        rows += "<tr class=\"" + html(LineView::stateName(r.state)) + "\"><td title=\"" +
                html(r.port) + "\">" + html(r.name) + "</td><td>" + html(r.node) + "</td><td>" +
                html(r.serial) +
                "</td><td class=\"state\" style=\"background:" + html(LineView::colour(r.state)) +
                "\">" + html(LineView::stateWord(r.state)) + "</td><td>" +
                QByteArray::number(r.percent) + " %</td><td>" + html(r.versionBefore) +
                "</td><td>" + html(r.time) + "</td><td>" + html(r.words) + "</td></tr>\n";
    }
    // Title and notice are plain text and are escaped here; facts, totals and rows are already
    // markup, and escaping them again would show their tags as text. The notice is empty unless
    // the station is holding.
    return filledIn(pageTemplate, {
                                      {"title", html(title)},
                                      {"state", running ? "running" : "stopped"},
                                      {"facts", facts},
                                      {"totals", totals},
                                      {"notice", html(t.holding ? t.holdReason : QString())},
                                      {"rows", rows},
                                      {"pollMs", QByteArray::number(pollMs)},
                                      {"refreshSeconds", QByteArray::number(refreshSeconds)},
                                  });
}
