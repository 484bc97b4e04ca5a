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
    // Boards finished, by result (every result, 0 included): a board left
    // alone is not among them, it has leftAlone.
    QList<QPair<QString, qint64>> finished;
    qint64 leftAlone = 0; // boards that restarted within the settle time
    // First attempts at a board that came to updated or failed, and of
    // which updated: the first-pass yield's two counts.
    qint64 firstTried = 0;
    qint64 firstUpdated = 0;
    // Boards under way, by state (every state, 0 included).
    QList<QPair<QString, qint64>> underWay;
    qint64 sentFileBytes = 0; // file bytes the devices took, all runs
    bool holding = false;     // the station starts no new board
    QString version;          // the program's
    QString station;          // the station's name (--name, or the host name)
    QString fileSha256;       // hex of the firmware file: what sha256sum prints
    QString imageSha256;      // hex of the image every device gets (padded to whole packets)
    QString keyId;            // the trusted key its signature verified with; empty: none
    qint64 fileBytes = 0;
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
