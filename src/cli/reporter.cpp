#include "reporter.h"

#include <QJsonDocument>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include <climits>

#include <poll.h>
#include <sys/ioctl.h>
#include <unistd.h>

namespace {

constexpr int kFallbackColumns = 80;
const QString kEllipsis = QStringLiteral("...");

// fd takes bytes now: a write of up to PIPE_BUF bytes does not block.
bool writable(int fd)
{
    pollfd p = {fd, POLLOUT, 0};
    return ::poll(&p, 1, 0) == 1 && (p.revents & POLLOUT);
}

// Writes at most PIPE_BUF bytes of bytes if fd takes them without waiting;
// how many were written, 0 when none could be, -1 on an error.
qsizetype writeSome(int fd, const QByteArray &bytes)
{
    if (!writable(fd))
        return 0;
    const qsizetype n = ::write(fd, bytes.constData(), std::min<size_t>(bytes.size(), PIPE_BUF));
    if (n < 0 && (errno == EAGAIN || errno == EINTR))
        return 0;
    return n;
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
    retryTimer.setSingleShot(true);
    retryTimer.setInterval(kRetryMs);
    connect(&retryTimer, &QTimer::timeout, this, &Reporter::flushOut);
    drainTimer.setSingleShot(true);
    drainTimer.setInterval(kDrainMs);
    connect(&drainTimer, &QTimer::timeout, this, &Reporter::finishClose);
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
    if (Row *r = row(port))
        r->loggedSteps = 0;
    else
        rows.push_back(Row{port, QString(), 0});
    show(port, QStringLiteral("%1: looking for the device").arg(port));
}

void Reporter::idle(const QString &port, const QString &what)
{
    if (quiet)
        return;
    if (!row(port))
        rows.push_back(Row{port, QString(), 0});
    show(port, port + QStringLiteral(": ") + what);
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
    // A remark that stderr would not take now is dropped and counted: the
    // devices are not kept waiting for a terminal or a log reader.
    qsizetype done = 0;
    while (done < bytes.size()) {
        const qsizetype n = writeSome(STDERR_FILENO, bytes.mid(done));
        if (n < 0) {
            // Nowhere is left to say that stderr failed: progress stops,
            // the summaries on stdout go on.
            live = false;
            quiet = true;
            return;
        }
        if (n == 0) {
            droppedErrLines += int(bytes.count('\n'));
            return;
        }
        done += n;
    }
}

void Reporter::writeOut(const QByteArray &bytes)
{
    if (stdoutFailed)
        return;
    outQueue += bytes;
    ++outQueuedLines;
    flushOut();
}

void Reporter::flushOut()
{
    while (!outQueue.isEmpty() && !stdoutFailed) {
        const qsizetype n = writeSome(STDOUT_FILENO, outQueue);
        if (n < 0) {
            writeErr(QStringLiteral("vorbyupdate-cli: cannot write the summary: %1\n")
                         .arg(QString::fromLocal8Bit(std::strerror(errno)))
                         .toLocal8Bit());
            stdoutFailed = true;
            break;
        }
        if (n == 0) {
            retryTimer.start();
            return;
        }
        outQueuedLines -= int(outQueue.left(n).count('\n'));
        outQueue.remove(0, n);
    }
    if (closing)
        finishClose();
}

void Reporter::close()
{
    closing = true;
    drainTimer.start();
    flushOut();
}

void Reporter::finishClose()
{
    if (!closing)
        return;
    closing = false;
    drainTimer.stop();
    retryTimer.stop();
    if (!outQueue.isEmpty() && !stdoutFailed) {
        stdoutFailed = true;
        writeErr(QStringLiteral("vorbyupdate-cli: %1 summaries not written: stdout was not "
                                "being read\n")
                     .arg(std::max(outQueuedLines, 1))
                     .toLocal8Bit());
    }
    if (droppedErrLines > 0) {
        const int dropped = droppedErrLines;
        writeErr(QStringLiteral("vorbyupdate-cli: %1 progress lines dropped: stderr was not "
                                "being read\n")
                     .arg(dropped)
                     .toLocal8Bit());
    }
    emit closed();
}
