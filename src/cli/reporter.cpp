#include "reporter.h"

#include <QJsonDocument>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>

#include <sys/ioctl.h>
#include <unistd.h>

namespace {

constexpr int kFallbackColumns = 80;
const QString kEllipsis = QStringLiteral("...");

// Bytes written whole and flushed.
bool put(FILE *stream, const QByteArray &bytes)
{
    return std::fwrite(bytes.constData(), 1, size_t(bytes.size()), stream) ==
               size_t(bytes.size()) &&
           std::fflush(stream) == 0;
}

int terminalColumns()
{
    winsize size = {};
    if (::ioctl(STDERR_FILENO, TIOCGWINSZ, &size) != 0 || size.ws_col == 0)
        return kFallbackColumns;
    return size.ws_col;
}

// A line that wrapped would throw off the count of lines to redraw: one that
// does not fit loses its middle.
QString fitted(const QString &text, int columns)
{
    const int room = std::max(columns - 1, int(kEllipsis.size()) + 2);
    if (text.size() <= room)
        return text;
    const int head = (room - int(kEllipsis.size())) / 2;
    const int tail = room - int(kEllipsis.size()) - head;
    return text.left(head) + kEllipsis + text.right(tail);
}

} // namespace

Reporter::Reporter(Format f, bool q, QObject *parent)
    : QObject(parent), format(f), quiet(q), live(!q && ::isatty(STDERR_FILENO) == 1)
{
    redrawTimer.setSingleShot(true);
    redrawTimer.setInterval(kRedrawMs);
    connect(&redrawTimer, &QTimer::timeout, this, &Reporter::redraw);
}

Reporter::Row *Reporter::row(const QString &port)
{
    const auto it =
        std::find_if(rows.begin(), rows.end(), [&](const Row &r) { return r.port == port; });
    return it == rows.end() ? nullptr : &*it;
}

void Reporter::begin(const QString &port)
{
    if (quiet)
        return;
    rows.push_back(Row{port, QString(), 0});
    show(port, QStringLiteral("%1: looking for the device").arg(port));
}

void Reporter::found(const QString &port, const QByteArray &versionHex)
{
    show(port, QStringLiteral("%1: device version %2, sending the file")
                   .arg(port, QString::fromLatin1(versionHex)));
}

void Reporter::progress(const QString &port, int percent, qint32 offset, qint32 fileSize)
{
    Row *r = row(port);
    if (!r)
        return;
    if (live) {
        r->text = QStringLiteral("%1: %2 % (%3 of %4 bytes)")
                      .arg(port)
                      .arg(percent, 3)
                      .arg(offset)
                      .arg(fileSize);
        scheduleRedraw();
        return;
    }
    const int steps = percent / kLogStepPercent;
    if (steps <= r->loggedSteps)
        return;
    r->loggedSteps = steps;
    log(QStringLiteral("%1: %2 %").arg(port).arg(steps * kLogStepPercent));
}

void Reporter::notice(const QString &text)
{
    if (quiet)
        return;
    erase();
    writeErr(text.toLocal8Bit() + '\n');
    if (live)
        scheduleRedraw();
}

void Reporter::show(const QString &port, const QString &text)
{
    Row *r = row(port);
    if (!r)
        return;
    r->text = text;
    if (live)
        scheduleRedraw();
    else
        log(text);
}

void Reporter::finish(const PortReport &report)
{
    erase();
    rows.erase(std::remove_if(rows.begin(), rows.end(),
                              [&](const Row &r) { return r.port == report.port; }),
               rows.end());
    if (format == Format::json)
        writeOut(QJsonDocument(report.toJson()).toJson(QJsonDocument::Compact) + '\n');
    else
        writeOut(report.message.toLocal8Bit() + '\n');
    redraw();
}

void Reporter::tally(int updated, int failed)
{
    erase();
    writeErr(QStringLiteral("updated %1, failed %2\n").arg(updated).arg(failed).toLocal8Bit());
}

void Reporter::log(const QString &line)
{
    if (!quiet)
        writeErr(line.toLocal8Bit() + '\n');
}

void Reporter::scheduleRedraw()
{
    if (!redrawTimer.isActive())
        redrawTimer.start();
}

void Reporter::redraw()
{
    if (!live)
        return;
    erase();
    const int columns = terminalColumns();
    QByteArray board;
    for (const Row &r : rows)
        board += fitted(r.text, columns).toLocal8Bit() + "\x1b[K\n";
    shownLines = int(rows.size());
    writeErr(board);
}

// Takes the progress lines off the terminal, the cursor back where they began.
void Reporter::erase()
{
    if (!live || shownLines == 0)
        return;
    const int lines = shownLines;
    shownLines = 0;
    writeErr(QByteArrayLiteral("\x1b[") + QByteArray::number(lines) + "A\r\x1b[J");
}

void Reporter::writeErr(const QByteArray &bytes)
{
    // Nowhere is left to say that stderr failed: progress stops, the
    // summaries on stdout go on.
    if (!put(stderr, bytes)) {
        live = false;
        quiet = true;
    }
}

void Reporter::writeOut(const QByteArray &bytes)
{
    if (put(stdout, bytes))
        return;
    if (!stdoutFailed)
        writeErr(QStringLiteral("vorbyupdate-cli: cannot write the summary: %1\n")
                     .arg(QString::fromLocal8Bit(std::strerror(errno)))
                     .toLocal8Bit());
    stdoutFailed = true;
}
