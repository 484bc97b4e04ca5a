// What the command line prints. Summaries (one line or one JSON object per
// port) go to stdout, so that they can be piped and kept; progress and
// diagnostics go to stderr. On a terminal the progress is one line per port,
// redrawn in place; otherwise each port logs a plain line every 10 %, so that
// a log file stays readable.
//
// Serving devices never waits for a reader: summaries are queued and written
// as stdout takes them (an OutputQueue), progress that stderr will not take
// at once is dropped, and close() says what could not be written. Once
// kMaxQueuedSummaries wait, backlogged() tells the face, which holds the
// station: no new board is started for the rest of the run (the runs under
// way finish); a summary is never dropped.
// A port's row lives while its path does, so that a shift of boards, each
// on a path of its own, leaves nothing behind.
#ifndef REPORTER_H
#define REPORTER_H

#include "outputqueue.h"
#include "portreport.h"
#include "station.h"

#include <QByteArray>
#include <QElapsedTimer>
#include <QObject>
#include <QString>
#include <QStringList>
#include <QTimer>

#include <vector>

class Reporter : public QObject
{
    Q_OBJECT

public:
    enum class Format
    {
        human,
        json
    };

    static constexpr int kRedrawMs = 100;      // a live board is redrawn at most this often
    static constexpr int kLogStepPercent = 10; // a logged progress line each time this is passed
    // A summary is one line of stdout's queue.
    static constexpr int kMaxQueuedSummaries = OutputQueue::kMaxQueuedLines;

    Reporter(Format format, bool quiet, QObject *parent = nullptr);

    void begin(const QString &port);
    void found(const QString &port, const QByteArray &versionHex);
    void progress(const QString &port, int percent, qint32 offset, qint32 fileSize);
    // A remark about a port that stays: printed once, above the progress lines.
    void notice(const QString &text);
    // The port's summary on stdout; its progress line goes.
    void finish(const PortReport &report);
    // Station mode: a board left alone within the settle time. Its summary
    // goes to stdout as a result's does; the port's line stays.
    void leftAlone(const PortReport &report);
    // The tally of several ports, on stderr, with the station's figures:
    // "updated 12, failed 1, stopped 0; boards per hour 240, first-pass
    // yield 92.3 %" (and ", left alone 2" after the stopped when any was).
    void tally(const Station::Totals &totals);
    // Ctrl-C came: what follows starts on a line of its own, not after the
    // terminal's "^C".
    void interrupted();
    // Station mode: the port's line between boards ("ready for the next board").
    void idle(const QString &port, const QString &what);
    // Station mode: the port's path went away; its row goes.
    void gone(const QString &port);
    // Writes what is queued, for OutputQueue::kDrainMs at most, says what was dropped,
    // and emits closed().
    void close();

    // A summary could not be written whole to stdout.
    bool summaryFailed() const { return out.hasFailed(); }

signals:
    void closed();
    // full: kMaxQueuedSummaries summaries wait for stdout, start no new
    // board; then, once stdout has taken every one, false.
    void backlogged(bool full);

private:
    struct Row
    {
        QString port;          // as the station names it
        QString label;         // the port as a line shows it
        QString text;          // what the line says after the port
        int loggedSteps = 0;   // progress lines logged so far
        QElapsedTimer sending; // since the device asked for the file
    };

    Row *row(const QString &port);
    void dropRow(const QString &port);
    void show(Row &r, const QString &text);
    QStringList boardLines(int columns) const;
    void summarize(const PortReport &report);
    void log(const QString &line);
    void scheduleRedraw();
    void redraw();
    void erase();
    void writeErr(const QByteArray &bytes);
    void finishClose(int unwrittenSummaries);

    Format format;
    bool quiet;
    bool terminal; // stderr is a terminal
    bool live;     // ...and progress is redrawn in place on it
    std::vector<Row> rows;
    int shownLines = 0; // progress lines on the terminal below the cursor's line
    QTimer redrawTimer;
    OutputQueue out;         // the summaries, for stdout
    int droppedErrLines = 0; // progress and remarks stderr would not take
};

#endif // REPORTER_H
