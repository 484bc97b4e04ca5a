/*
 * Builds the text a metrics scrape returns by appending to one byte buffer, metric by metric, from
 * the Facts passed in. For each metric render() first writes the HELP and TYPE lines through
 * family(), then the values through sample(), and that order has to be kept. Label pairs come from
 * label(), which sends the value through labelValue() so that a quote or line end in it cannot
 * break the line. Nothing is remembered between calls: the counts are the caller's.
 */
#include "metricstext.h"

namespace {

constexpr double kMsPerSecond = 1000.0;

// Writes help as it stands, so the text must hold no line end or backslash. Call it once per
// metric, ahead of its samples: the format allows one HELP and one TYPE line for a name.
void family(QByteArray &out, const char *name, const char *type, const char *help)
{
    out += QByteArrayLiteral("# HELP ") + name + ' ' + help + '\n';
    out += QByteArrayLiteral("# TYPE ") + name + ' ' + type + '\n';
}

// Labels come ready made, escaped and with commas between the pairs. When they are empty the
// braces are left out: "name 5".
void sample(QByteArray &out, const char *name, const QByteArray &labels, const QByteArray &value)
{
    out += name;
    if (!labels.isEmpty())
        out += '{' + labels + '}';
    out += ' ' + value + '\n';
}

QByteArray label(const char *name, const QString &value)
{
    return QByteArray(name) + "=\"" + MetricsText::labelValue(value) + '"';
}

} // namespace

QByteArray MetricsText::labelValue(const QString &text)
{
    QByteArray out = text.toUtf8();
    // Backslashes go first: the next two replacements add backslashes of their own, which would be
    // doubled if this ran after them.
    out.replace('\\', "\\\\");
    out.replace('"', "\\\"");
    out.replace('\n', "\\n");
    return out;
}

QByteArray MetricsText::render(const Facts &facts)
{
    QByteArray out;
    family(out, "vorbyupdate_boards_finished_total", "counter",
           "Boards whose run ended, by result (updated or the failure's name); a board left "
           "alone is not one.");
    // Nothing is filled in here: a result missing from the list has no series, so zero counts must
    // already be in it.
    for (const auto &[result, count] : facts.finished)
        sample(out, "vorbyupdate_boards_finished_total", label("result", result),
               QByteArray::number(count));
    family(out, "vorbyupdate_boards_left_alone_total", "counter",
           "Boards that answered again within the settle time: the same board restarting, "
           "not updated again.");
    sample(out, "vorbyupdate_boards_left_alone_total", {}, QByteArray::number(facts.leftAlone));
    family(out, "vorbyupdate_first_attempts_total", "counter",
           "First attempts at a board that came to a result, updated or failed: a failed "
           "board's next run on its socket is no first attempt.");
    sample(out, "vorbyupdate_first_attempts_total", label("result", QStringLiteral("updated")),
           QByteArray::number(facts.firstUpdated));
    // Derived, not counted: 10 tried and 8 updated give 2 failed. firstTried must include the
    // updated ones, or the counter would go negative.
    sample(out, "vorbyupdate_first_attempts_total", label("result", QStringLiteral("failed")),
           QByteArray::number(facts.firstTried - facts.firstUpdated));
    family(out, "vorbyupdate_boards_under_way", "gauge", "Boards being updated now, by state.");
    for (const auto &[state, count] : facts.underWay)
        sample(out, "vorbyupdate_boards_under_way", label("state", state),
               QByteArray::number(count));
    family(out, "vorbyupdate_station_holding", "gauge",
           "1 while the station starts no new board (the page says why), else 0.");
    sample(out, "vorbyupdate_station_holding", {}, facts.holding ? "1" : "0");
    family(out, "vorbyupdate_sent_file_bytes_total", "counter",
           "Bytes of the firmware file the devices took, over every run.");
    sample(out, "vorbyupdate_sent_file_bytes_total", {}, QByteArray::number(facts.sentFileBytes));
    family(out, "vorbyupdate_file_bytes", "gauge", "Size of the firmware file.");
    sample(out, "vorbyupdate_file_bytes", {}, QByteArray::number(facts.fileBytes));
    family(out, "vorbyupdate_image_bytes", "gauge",
           "Size of the image every device gets: the file padded to whole packets.");
    sample(out, "vorbyupdate_image_bytes", {}, QByteArray::number(facts.imageBytes));
    family(out, "vorbyupdate_station_info", "gauge",
           "Always 1: the station's name, the program's version, the SHA-256 of the firmware "
           "file (what sha256sum prints) and of the image the station loads, and the id of the "
           "trusted key its signature verified with (empty: no key trusted).");
    // A sample's value can only be a number, so these texts travel as labels on a constant 1. The
    // commas are added here because sample() puts none between pairs.
    sample(out, "vorbyupdate_station_info",
           label("station", facts.station) + ',' + label("version", facts.version) + ',' +
               label("file_sha256", facts.fileSha256) + ',' +
               label("image_sha256", facts.imageSha256) + ',' + label("key_id", facts.keyId),
           QByteArrayLiteral("1"));
    family(out, "vorbyupdate_start_time_seconds", "gauge",
           "When the station started, in seconds since the Unix epoch.");
    // Fixed notation with three decimals keeps the milliseconds: 1700000000123 becomes
    // 1700000000.123. The default format has six significant digits and would print 1.7e+09.
    sample(out, "vorbyupdate_start_time_seconds", {},
           QByteArray::number(double(facts.startMs) / kMsPerSecond, 'f', 3));
    return out;
}
