/*
 * Compares each look at the matching ports with the one before and signals the differences. The
 * timer and the list's change signal both lead to scan(), and present carries the last look from
 * one scan to the next.
 */
#include "portscanner.h"

#include <algorithm>

PortScanner::PortScanner(QObject *parent) : QObject(parent), list(this), timer(this)
{
    // The timer is a child of the scanner, so moveToThread() takes it along.
    timer.setInterval(kPollMs);
    connect(&timer, &QTimer::timeout, this, &PortScanner::scan);
    connect(&list, &PortList::changed, this, &PortScanner::scan);
}

PortScanner::~PortScanner()
{
    stop();
}

void PortScanner::start(const QString &pattern)
{
    stop();
    // Emptied so that the first scan reports every path already there as appeared.
    present.clear();
    list.start(pattern);
    scan();
    timer.start();
}

void PortScanner::stop()
{
    timer.stop();
    list.stop();
}

void PortScanner::scan()
{
    const PortList::Listing listing = list.look();
    for (const QByteArray &raw : listing.unusable) {
        if (!unusables.contains(raw)) {
            unusables.insert(raw);
            emit unusable(QString::fromUtf8(raw.toPercentEncoding("/")));
        }
    }
    const QHash<QString, PortIdentity> &now = listing.ports;
    const QSet<QString> &went = listing.went;
    QStringList came;
    // Departures are told before arrivals: a path that now leads to another device gives
    // disappeared, then appeared.
    for (auto it = present.cbegin(); it != present.cend(); ++it) {
        const auto there = now.constFind(it.key());
        if (there == now.cend() || went.contains(it.key()) || !there->sameAs(it.value()))
            emit disappeared(it.key());
    }
    for (auto it = now.cbegin(); it != now.cend(); ++it) {
        const auto before = present.constFind(it.key());
        if (before == present.cend() || went.contains(it.key()) || !before->sameAs(it.value()))
            came << it.key();
    }
    // Paths already there appear in name order, as a listing shows them.
    std::sort(came.begin(), came.end());
    for (const QString &path : std::as_const(came))
        emit appeared(path, now.value(path));
    present = now;
}
