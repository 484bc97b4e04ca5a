// What the web face shows of a station at one moment, taken from the core
// when a request comes and dropped with its answer: the set-up and the
// core's line view (its rows and totals). Plain data, so that each rendering
// (JSON, the page, the metrics) is one function of it; none says a state, a
// colour or a figure of its own.
#ifndef STATIONVIEW_H
#define STATIONVIEW_H

#include "imagesignature.h"
#include "lineview.h"

#include <QByteArray>
#include <QJsonObject>
#include <QList>
#include <QPair>
#include <QString>
#include <QStringList>

struct StationView
{
    QString programName;
    QString programVersion;
    QString host;
    QString name;       // the station's: --name, or the host name
    qint64 startMs = 0; // since the epoch
    bool running = false;
    QString file;
    qint64 fileBytes = 0;
    QString fileSha256; // of the file's bytes: what sha256sum prints
    qint64 imageBytes = 0;
    QString imageSha256;           // of the image padded to whole packets, as the devices get it
    ImageSignature::Signer signer; // who signed the image, verified; empty: no key trusted
    QString watch;
    QStringList ports;
    // The line as the station core has it: the rows and the totals.
    LineView line;
    // Finished runs by result name, every result but left-alone listed.
    QList<QPair<QString, qint64>> finished;

    // The states of a board under way, and how many rows are in each.
    static constexpr LineView::State kUnderWay[] = {LineView::State::waiting,
                                                    LineView::State::updating};
    qint64 underWay() const;
    // The /api/status object (keys in docs/http.md).
    QJsonObject toJson() const;
    // The page: the template with the set-up, the totals and the rows as a
    // plain table filled in, for a browser that runs no script.
    QByteArray page(const QByteArray &pageTemplate, int pollMs, int refreshSeconds) const;
};

#endif // STATIONVIEW_H
