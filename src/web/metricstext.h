// The station's counters in Prometheus' text exposition format (version
// 0.0.4), from plain facts: what a scrape of /metrics returns. Every series a
// dashboard may ask for is there from the start, at 0, so that rate() and
// increase() work from the first board.
#ifndef METRICSTEXT_H
#define METRICSTEXT_H

#include <QByteArray>
#include <QList>
#include <QPair>
#include <QString>

namespace MetricsText {

struct Facts
{
    // Boards finished, by result (every result, 0 included).
    QList<QPair<QString, qint64>> finished;
    qint64 leftAlone = 0; // boards that restarted within the settle time
    // Boards under way, by state (every state, 0 included).
    QList<QPair<QString, qint64>> underWay;
    qint64 sentBytes = 0; // image bytes the devices took, all runs
    QString version;      // the program's
    QString imageSha256;  // hex of the image every device gets
    QString keyId;        // the trusted key its signature verified with; empty: none
    qint64 imageBytes = 0;
    qint64 startMs = 0; // when the station started, ms since the epoch
};

inline const QByteArray kContentType =
    QByteArrayLiteral("text/plain; version=0.0.4; charset=utf-8");

QByteArray render(const Facts &facts);
// A label value with \, " and line ends escaped as the format asks.
QByteArray labelValue(const QString &text);

} // namespace MetricsText

#endif // METRICSTEXT_H
