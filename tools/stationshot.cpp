/*
 * Runs a live station window against simulated boards on pseudo-terminals and saves the window as
 * a picture. The window starts watching an empty directory first; a link per board then appears
 * there under the watched pattern. An event loop runs until every board has a tile and no tile is
 * active, and once more for the last repaint. The image, links and log live in a temporary
 * directory.
 */
#include "stationshot.h"

#include "devicefaults.h"
#include "devicesim.h"
#include "devicetile.h"
#include "firmwareimage.h"
#include "stationwindow.h"

#include <QDeadlineTimer>
#include <QDir>
#include <QEventLoop>
#include <QFile>
#include <QTemporaryDir>
#include <QTimer>

#include <algorithm>
#include <cstdio>
#include <memory>
#include <vector>

namespace {

constexpr int kDefaultBoards = 64;
constexpr int kImageSize = 16 * 1024;
constexpr quint32 kImageSeed = 0x5EED;
constexpr int kCancelEvery = 19;  // these boards refuse the image part way...
constexpr int kCancelAt = 4096;   // ...here
constexpr int kSilentEvery = 29;  // these fall silent part way...
constexpr int kSilentAfter = 300; // ...after answering this many frames
constexpr int kSmallLine = 8;     // a line this short: its second board cancels, its fourth
                                  // falls silent
const QSize kScreen(1366, 768);   // a laptop on the line
// Covers the whole line together, not each board: 300000 ms.
constexpr int kWaitMs = 5 * 60 * 1000;
constexpr int kCheckMs = 50;

// The result is asked for once more after the loop, so a condition met just at the deadline still
// counts.
bool waitFor(const std::function<bool()> &done)
{
    QEventLoop loop;
    QTimer check;
    QDeadlineTimer deadline(kWaitMs);
    QObject::connect(&check, &QTimer::timeout, &loop, [&] {
        if (done() || deadline.hasExpired())
            loop.quit();
    });
    check.start(kCheckMs);
    loop.exec();
    return done();
}

} // namespace

int shootStation(const QString &out, int boardCount)
{
    // Zero, a negative number, or --boards text that toInt() can't read gives 64.
    const int count = boardCount > 0 ? boardCount : kDefaultBoards;
    // Declared before the window and the boards, so it is removed only after both are destroyed.
    QTemporaryDir dir;
    const QString byId = dir.filePath(QStringLiteral("by-id"));
    const QString file = dir.filePath(QStringLiteral("board-v2.4.1.vyf"));
    if (!QDir().mkpath(byId) || !writeImageFile(file, randomImage(kImageSize, kImageSeed))) {
        std::fprintf(stderr, "cannot write the image in %s\n", qPrintable(dir.path()));
        return 1;
    }
    StationWindow window;
    window.setFile(file);
    window.setWatchPattern(byId + QStringLiteral("/station-*"));
    window.setLogFile(dir.filePath(QStringLiteral("results.jsonl")));
    window.resize(kScreen);
    window.show();
    if (!window.start()) {
        std::fprintf(stderr, "the station did not start\n");
        return 1;
    }
    std::vector<std::unique_ptr<DeviceSim>> boards;
    for (int i = 0; i < count; ++i) {
        DeviceFaults faults;
        // With 64 boards, i = 18, 37 and 56 cancel and i = 28 and 57 fall silent; with 4, i = 1
        // and i = 3. A line of 9 to 18 boards has no failure.
        const bool small = count <= kSmallLine;
        if (small ? i == 1 : i % kCancelEvery == kCancelEvery - 1)
            faults.cancelAt = kCancelAt;
        else if (small ? i == 3 : i % kSilentEvery == kSilentEvery - 1)
            faults.silenceAfter = kSilentAfter;
        auto board = std::make_unique<DeviceSim>();
        board->setFaults(faults);
        board->setRecording(false);
        // Sockets named by the line's udev rules, numbered so that they
        // appear in order.
        const QString link =
            byId +
            QStringLiteral("/station-%1").arg(i + 1, count > 9 ? 2 : 1, 10, QLatin1Char('0'));
        // The link comes last, so the window can't find a board before its port is open and its
        // faults are set.
        if (!board->openPty() || !QFile::link(board->slavePath(), link)) {
            std::fprintf(stderr, "cannot make board %d\n", i + 1);
            return 1;
        }
        boards.push_back(std::move(board));
    }
    // The size check matters: none_of is true for an empty list, so the wait would otherwise end
    // before any board was noticed.
    const bool done = waitFor([&] {
        const QList<DeviceTile *> &tiles = window.tiles();
        return tiles.size() == count && std::none_of(tiles.begin(), tiles.end(),
                                                     [](DeviceTile *t) { return t->isActive(); });
    });
    if (!done) {
        std::fprintf(stderr, "the boards did not all end within %d s\n", kWaitMs / 1000);
        return 1;
    }
    // The last results painted.
    QEventLoop settle;
    // Twice the refresh period, as a tile may go inactive just after a refresh.
    QTimer::singleShot(2 * StationWindow::kRefreshMs, &settle, &QEventLoop::quit);
    settle.exec();
    if (!window.grab().save(out)) {
        std::fprintf(stderr, "cannot write %s\n", qPrintable(out));
        return 1;
    }
    window.stop();
    return 0;
}
