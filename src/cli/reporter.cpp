#include "reporter.h"

#include "console.h"
#include "lineview.h"
#include "portpath.h"
#include "runmessages.h"

#include <QJsonDocument>

#include <algorithm>
#include <cstring>

namespace {

constexpr int kFallbackColumns = 80;
constexpr qsizetype kMinNameShown = 12; // of a port's name cut short, at least this much of its end
const QString kEllipsis = QStringLiteral("...");
const QString kSeparator = QStringLiteral(": ");

int terminalColumns()
{
    const int columns = Console::errColumns();
    return columns > 0 ? columns : kFallbackColumns;
}

// The room a line has: one that wrapped would throw off the count of lines
// to redraw.
int room(int columns)
{
    return std::max(columns - 1, int(kEllipsis.size()) + 2);
}

// A line that does not fit loses its middle.
QString fitted(const QString &text, int columns)
{
    const int width = room(columns);
    if (text.size() <= width)
        return text;
    const int head = (width - int(kEllipsis.size())) / 2;
    const int tail = width - int(kEllipsis.size()) - head;
    return text.left(head) + kEllipsis + text.right(tail);
}

// What the ports' names share at the front: elided first, as it tells no
// port from another (/dev/serial/by-id/usb-FTDI_FT232R_USB_UART_ before
// each adapter's serial number). A lone port keeps its last path component.
// Every name keeps at least its last character.
qsizetype sharedPrefix(const QStringList &labels)
{
    if (labels.isEmpty())
        return 0;
    const QString &first = labels.constFirst();
    if (labels.size() == 1)
        return first.lastIndexOf(QLatin1Char('/')) + 1;
    qsizetype length = first.size();
    for (const QString &label : labels) {
        qsizetype same = 0;
        while (same < std::min(length, label.size()) && label.at(same) == first.at(same))
            ++same;
        length = std::min(same, label.size() - 1);
    }
    return length;
}

} // namespace

Reporter::Reporter(Format f, bool q, QObject *parent)
    : QObject(parent), format(f), quiet(q), terminal(Console::errIsTerminal()),
      live(!q && terminal), out(OutputQueue::kStdout)
{
    redrawTimer.setSingleShot(true);
    redrawTimer.setInterval(kRedrawMs);
    connect(&redrawTimer, &QTimer::timeout, this, &Reporter::redraw);
    // The station says it (even when quiet: the line stops for it).
    connect(&out, &OutputQueue::backlogged, this, &Reporter::backlogged);
    connect(&out, &OutputQueue::failed, this, [this](int error) {
        writeErr(QStringLiteral("vorbyupdate-cli: cannot write the summary: %1\n")
                     .arg(QString::fromLocal8Bit(std::strerror(error)))
                     .toLocal8Bit());
    });
    connect(&out, &OutputQueue::drained, this, &Reporter::finishClose);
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
    // Station mode: the next board on a port whose row is still up.
    Row *r = row(port);
    if (r) {
        r->loggedSteps = 0;
        r->sending.invalidate();
    } else {
        rows.push_back(Row{port, printablePortName(port), QString(), 0, QElapsedTimer()});
        r = &rows.back();
    }
    show(*r, RunMessages::looking());
}

void Reporter::idle(const QString &port, const QString &what)
{
    if (quiet)
        return;
    Row *r = row(port);
    if (!r) {
        rows.push_back(Row{port, printablePortName(port), QString(), 0, QElapsedTimer()});
        r = &rows.back();
    }
    show(*r, what);
}

void Reporter::dropRow(const QString &port)
{
    rows.erase(
        std::remove_if(rows.begin(), rows.end(), [&](const Row &r) { return r.port == port; }),
        rows.end());
}

void Reporter::gone(const QString &port)
{
    if (!row(port))
        return;
    erase();
    dropRow(port);
    redraw();
}

void Reporter::found(const QString &port, const QByteArray &versionHex)
{
    Row *r = row(port);
    if (!r)
        return;
    r->sending.start();
    show(*r, RunMessages::found(versionHex));
}

void Reporter::progress(const QString &port, int percent, qint32 offset, qint32 fileSize)
{
    Row *r = row(port);
    if (!r)
        return;
    const QString paced =
        RunMessages::pace(offset, fileSize, r->sending.isValid() ? r->sending.nsecsElapsed() : 0);
    if (live) {
        r->text = RunMessages::progress(percent, offset, fileSize, paced);
        scheduleRedraw();
        return;
    }
    const int steps = percent / kLogStepPercent;
    if (steps <= r->loggedSteps)
        return;
    r->loggedSteps = steps;
    log(r->label + kSeparator + RunMessages::progressStep(steps * kLogStepPercent, paced));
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

void Reporter::show(Row &r, const QString &text)
{
    r.text = text;
    if (live)
        scheduleRedraw();
    else
        log(r.label + kSeparator + text);
}

void Reporter::finish(const PortReport &report)
{
    erase();
    dropRow(report.port);
    summarize(report);
    redraw();
}

void Reporter::leftAlone(const PortReport &report)
{
    erase();
    summarize(report);
    idle(report.port, RunMessages::leftAlone(report.seconds));
    redraw();
}

void Reporter::summarize(const PortReport &report)
{
    if (format == Format::json)
        out.push(QJsonDocument(report.toJson()).toJson(QJsonDocument::Compact) + '\n');
    else
        out.push(report.line().toLocal8Bit() + '\n');
}

void Reporter::tally(const Station::Totals &totals)
{
    erase();
    writeErr((LineView::totalsLine(totals) + QLatin1Char('\n')).toLocal8Bit());
}

void Reporter::interrupted()
{
    if (!terminal)
        return;
    // The terminal echoed "^C" where the cursor was: under the progress
    // lines, which erase() takes away with it, or at the end of the last line.
    if (shownLines > 0)
        erase();
    else
        writeErr(QByteArrayLiteral("\n"));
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

// Each row as it fits the terminal: a line too long first loses what the
// ports' names share, so that two alike adapters stay apart, then its middle.
QStringList Reporter::boardLines(int columns) const
{
    QStringList labels;
    for (const Row &r : rows)
        labels << r.label;
    const qsizetype shared = sharedPrefix(labels);
    QStringList lines;
    for (const Row &r : rows) {
        QString line = r.label + kSeparator + r.text;
        if (line.size() > room(columns) && shared > kEllipsis.size()) {
            // Still too long: the name keeps its end, where serial numbers
            // and port numbers are, down to a few characters.
            const qsizetype over = kEllipsis.size() + r.label.size() - shared + kSeparator.size() +
                                   r.text.size() - room(columns);
            const qsizetype kept = std::max(r.label.size() - shared - std::max<qsizetype>(over, 0),
                                            std::min(kMinNameShown, r.label.size() - shared));
            line = kEllipsis + r.label.right(kept) + kSeparator + r.text;
        }
        lines << fitted(line, columns);
    }
    return lines;
}

void Reporter::redraw()
{
    if (!live)
        return;
    erase();
    QByteArray board;
    for (const QString &line : boardLines(terminalColumns()))
        board += line.toLocal8Bit() + "\x1b[K\n";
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
    // A remark that stderr would not take now is dropped and counted: the
    // devices are not kept waiting for a terminal or a log reader.
    qsizetype done = 0;
    while (done < bytes.size()) {
        const qsizetype n = OutputQueue::writeSome(OutputQueue::kStderr, bytes.mid(done));
        if (n < 0) {
            // Nowhere is left to say that stderr failed: progress stops,
            // the summaries on stdout go on.
            live = false;
            quiet = true;
            terminal = false;
            return;
        }
        if (n == 0) {
            droppedErrLines += int(bytes.count('\n'));
            return;
        }
        done += n;
    }
}

void Reporter::close()
{
    out.drain();
}

void Reporter::finishClose(int unwrittenSummaries)
{
    if (unwrittenSummaries > 0)
        writeErr(QStringLiteral("vorbyupdate-cli: %1 summaries not written: stdout was not "
                                "being read\n")
                     .arg(unwrittenSummaries)
                     .toLocal8Bit());
    if (droppedErrLines > 0) {
        const int dropped = droppedErrLines;
        writeErr(QStringLiteral("vorbyupdate-cli: %1 progress lines dropped: stderr was not "
                                "being read\n")
                     .arg(dropped)
                     .toLocal8Bit());
    }
    emit closed();
}
