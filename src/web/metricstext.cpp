#include "metricstext.h"

namespace {

constexpr double kMsPerSecond = 1000.0;

void family(QByteArray &out, const char *name, const char *type, const char *help)
{
    out += QByteArrayLiteral("# HELP ") + name + ' ' + help + '\n';
    out += QByteArrayLiteral("# TYPE ") + name + ' ' + type + '\n';
}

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
    out.replace('\\', "\\\\");
    out.replace('"', "\\\"");
    out.replace('\n', "\\n");
    return out;
}

QByteArray MetricsText::render(const Facts &facts)
{
    QByteArray out;
    family(out, "vorbyupdate_boards_finished_total", "counter",
           "Boards whose run ended, by result (updated or the failure's name).");
    for (const auto &[result, count] : facts.finished)
        sample(out, "vorbyupdate_boards_finished_total", label("result", result),
               QByteArray::number(count));
    family(out, "vorbyupdate_boards_left_alone_total", "counter",
           "Boards that answered again within the settle time: the same board restarting.");
    sample(out, "vorbyupdate_boards_left_alone_total", {}, QByteArray::number(facts.leftAlone));
    family(out, "vorbyupdate_boards_under_way", "gauge", "Boards being updated now, by state.");
    for (const auto &[state, count] : facts.underWay)
        sample(out, "vorbyupdate_boards_under_way", label("state", state),
               QByteArray::number(count));
    family(out, "vorbyupdate_sent_bytes_total", "counter",
           "Image bytes the devices took, over every run.");
    sample(out, "vorbyupdate_sent_bytes_total", {}, QByteArray::number(facts.sentBytes));
    family(out, "vorbyupdate_image_bytes", "gauge", "Size of the image every device gets.");
    sample(out, "vorbyupdate_image_bytes", {}, QByteArray::number(facts.imageBytes));
    family(out, "vorbyupdate_station_info", "gauge",
           "Always 1: the program's version, the SHA-256 of the image the station loads and "
           "the id of the trusted key its signature verified with (empty: no key trusted).");
    sample(out, "vorbyupdate_station_info",
           label("version", facts.version) + ',' + label("image_sha256", facts.imageSha256) + ',' +
               label("key_id", facts.keyId),
           QByteArrayLiteral("1"));
    family(out, "vorbyupdate_start_time_seconds", "gauge",
           "When the station started, in seconds since the Unix epoch.");
    sample(out, "vorbyupdate_start_time_seconds", {},
           QByteArray::number(double(facts.startMs) / kMsPerSecond, 'f', 3));
    return out;
}
