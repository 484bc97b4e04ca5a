// vorbyupdate_stationbench: does the station window keep up with a line of
// devices, and does it stay responsive while it does?
//
// For 1, 32 and 64 devices: one `vorby-devsim --devices N --pace --quiet`
// serves N paced pseudo-terminals (57600 baud each way) and the real
// StationWindow (offscreen unless QT_QPA_PLATFORM says otherwise), in this
// process, updates all of them with the same image, the ports ticked. The
// window is made tall and wide enough for every tile to be in view, so that
// every tile paints: the worst case. While the devices update it measures
//   - the wall time from Start to the station's end, against one device's;
//   - the event loop's lag: a 10 ms precise single-shot timer in the window's
//     thread, re-armed each time it fires; lag = actual interval - 10 ms;
//   - the paint events each tile receives (an event filter of this program
//     on the tiles), per second of the run, and beyond one a refresh;
//   - the process's CPU time (user + system; the window and the engine).
// Beside each, vorbyupdate-cli updates as many devices of a fresh simulator:
// the station core without a window, on the machine as it is then, so that
// what the window adds is told from what the machine's other work takes.
// Every device must end updated: its tile, its record in the results log and
// the hash the simulator prints against the file's.
//
// One device alone takes 7.8 to 8.9 s from one minute to the next on a
// shared 2-core machine, as much as the whole difference measured. So the
// counts are run in passes, one after the other within a pass, and the
// verdict is the median over the passes of each pass's ratio: a ratio
// always compares runs a few seconds apart.
//
//   vorbyupdate_stationbench [--size BYTES] [--counts N,N,...] [--passes N]

#include "devicetile.h"
#include "firmwareimage.h"
#include "hostclock.h"
#include "processlines.h"
#include "stationwindow.h"
#include "tilegrid.h"

#include <QApplication>
#include <QByteArray>
#include <QChildEvent>
#include <QCommandLineParser>
#include <QCryptographicHash>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QFile>
#include <QHash>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QRegularExpression>
#include <QScrollArea>
#include <QTemporaryDir>
#include <QTimer>

#include <algorithm>
#include <cstdio>
#include <vector>

namespace {

constexpr qint64 kDefaultSize = 8 * 1024;
constexpr int kBytesPerRound = 4; // one data packet's image bytes
constexpr quint32 kImageSeed = 0x5EED;
constexpr int kMaxColumns = 8;
constexpr int kLagIntervalMs = 10;
constexpr qint64 kNsPerMs = 1000 * 1000;
constexpr int kSimStartMs = 30 * 1000;
constexpr int kSimEndMs = 60 * 1000;
constexpr int kRunLimitMs = 30 * 60 * 1000; // a station that takes longer has hung
constexpr double kTimeTarget = 1.10;        // 64 devices' wall time over one's
constexpr int kTimeTargetDevices = 64;
constexpr double kLagP99TargetMs = 50.0;
constexpr double kLagMaxTargetMs = 100.0;
// A tile paints at most once a refresh, and a few times of its own: as it
// appears, when the set-up folds and unfolds around the run, its result at
// once. A tile painting at each piece of news would paint hundreds of times.
constexpr int kOwnPaints = 12;
constexpr int kDefaultPasses = 3;
constexpr int kExitError = 1;
constexpr int kExitMissed = 2;

const char *verdict(bool met)
{
    return met ? "met" : "MISSED";
}

// Paint events per tile, counted by an event filter on the grid (for the
// tiles it takes) and on each tile.
class PaintCounter : public QObject
{
public:
    explicit PaintCounter(TileGrid *grid) { grid->installEventFilter(this); }

    void setCounting(bool on) { counting = on; }
    const QHash<const QObject *, int> &counts() const { return paints; }

protected:
    bool eventFilter(QObject *watched, QEvent *event) override
    {
        if (event->type() == QEvent::ChildAdded) {
            QObject *child = static_cast<QChildEvent *>(event)->child();
            if (qobject_cast<DeviceTile *>(child))
                child->installEventFilter(this);
        } else if (event->type() == QEvent::Paint && counting &&
                   qobject_cast<DeviceTile *>(watched)) {
            ++paints[watched];
        }
        return false;
    }

private:
    QHash<const QObject *, int> paints;
    bool counting = false;
};

// The event loop's lag: how late a 10 ms timer fires, each time re-armed
// from its own timeout, so that one late firing is not made up by the next.
class LagProbe : public QObject
{
public:
    LagProbe()
    {
        timer.setSingleShot(true);
        timer.setTimerType(Qt::PreciseTimer);
        timer.setInterval(kLagIntervalMs);
        connect(&timer, &QTimer::timeout, this, &LagProbe::fired);
    }
    void start()
    {
        armed.start();
        timer.start();
    }
    void stop() { timer.stop(); }
    const std::vector<qint64> &lagsNs() const { return lags; }

private:
    void fired()
    {
        lags.push_back(armed.nsecsElapsed() - kLagIntervalMs * kNsPerMs);
        start();
    }

    QTimer timer;
    QElapsedTimer armed;
    std::vector<qint64> lags;
};

struct Run
{
    QString error;
    int count = 0;
    int tilesInView = 0;
    double wallS = 0;
    double cpuS = 0;
    double lagP50Ms = 0, lagP99Ms = 0, lagMaxMs = 0;
    double paintsMean = 0, paintsMax = 0; // per tile per second
    double paintsOwnMax = 0;              // a tile's paints beyond one a refresh of the run
    int updated = 0;                      // by tile, log record and the device's hash
    double cliWallS = 0;                  // the command line's, on as many devices
};

// The system's load averages over 1, 5 and 15 minutes, as uptime shows them.
QString loadAverage()
{
    QFile file(QStringLiteral("/proc/loadavg"));
    if (!file.open(QIODevice::ReadOnly))
        return QStringLiteral("unknown");
    return QString::fromLatin1(file.readLine()).section(QLatin1Char(' '), 0, 2);
}

// The middle value; the mean of the two middle ones for an even count.
double median(std::vector<double> values)
{
    if (values.empty())
        return 0;
    std::sort(values.begin(), values.end());
    const std::size_t mid = values.size() / 2;
    return values.size() % 2 ? values[mid] : (values[mid - 1] + values[mid]) / 2;
}

double percentileMs(std::vector<qint64> ns, double q)
{
    if (ns.empty())
        return 0;
    std::sort(ns.begin(), ns.end());
    return double(ns[std::size_t(q * double(ns.size() - 1) + 0.5)]) / double(kNsPerMs);
}

// The results log's records whose result is "updated".
int updatedRecords(const QString &path)
{
    QFile file(path);
    int updated = 0;
    if (!file.open(QIODevice::ReadOnly))
        return 0;
    for (const QByteArray &line : file.readAll().split('\n')) {
        if (!line.isEmpty() &&
            QJsonDocument::fromJson(line).object().value(QStringLiteral("result")).toString() ==
                QStringLiteral("updated"))
            ++updated;
    }
    return updated;
}

// The window grown so that every one of count tiles is in view.
void makeRoom(StationWindow &window, int count)
{
    const QWidget *viewport = window.findChild<QScrollArea *>()->viewport();
    const int columns = std::min(count, kMaxColumns);
    const int rows = (count + columns - 1) / columns;
    const int gridWidth = TileGrid::kSpacing + columns * (DeviceTile::kWidth + TileGrid::kSpacing);
    const int gridHeight = TileGrid::kSpacing + rows * (DeviceTile::kHeight + TileGrid::kSpacing);
    window.resize(std::max(window.width(), window.width() - viewport->width() + gridWidth),
                  window.height() - viewport->height() + gridHeight);
}

Run runStation(int count, const QString &devsim, const QString &file, const QString &sha256,
               const QTemporaryDir &dir)
{
    Run run;
    run.count = count;
    QProcess sim;
    sim.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    sim.start(devsim, {QStringLiteral("--devices"), QString::number(count),
                       QStringLiteral("--pace"), QStringLiteral("--quiet")});
    const QStringList ports = readLines(sim, count, kSimStartMs);
    if (ports.size() != count) {
        sim.kill();
        sim.waitForFinished();
        run.error = QStringLiteral("vorby-devsim gave %1 paths of %2").arg(ports.size()).arg(count);
        return run;
    }

    const QString logPath = dir.filePath(QStringLiteral("results-%1.jsonl").arg(count));
    StationWindow window;
    window.setFile(file);
    window.setPorts(ports);
    window.setLogFile(logPath);
    PaintCounter paints(window.findChild<TileGrid *>());
    LagProbe lag;
    window.show();
    makeRoom(window, count);

    QEventLoop loop;
    QTimer limit;
    limit.setSingleShot(true);
    QObject::connect(&window, &StationWindow::stopped, &loop, &QEventLoop::quit);
    QObject::connect(&limit, &QTimer::timeout, &window, &StationWindow::stop);
    const long long cpuBefore = processCpuNs();
    QElapsedTimer wall;
    wall.start();
    paints.setCounting(true);
    lag.start();
    if (!window.start()) {
        run.error = QStringLiteral("the window did not start");
        sim.kill();
        sim.waitForFinished();
        return run;
    }
    limit.start(kRunLimitMs);
    loop.exec();
    lag.stop();
    paints.setCounting(false);
    run.wallS = double(wall.nsecsElapsed()) / 1e9;
    run.cpuS = double(processCpuNs() - cpuBefore) / 1e9;
    if (!limit.isActive())
        run.error = QStringLiteral("the station did not end within %1 s").arg(kRunLimitMs / 1000);

    run.lagP50Ms = percentileMs(lag.lagsNs(), 0.5);
    run.lagP99Ms = percentileMs(lag.lagsNs(), 0.99);
    run.lagMaxMs = percentileMs(lag.lagsNs(), 1.0);
    int tilesUpdated = 0;
    double paintSum = 0;
    for (const DeviceTile *tile : window.tiles()) {
        const double perS = paints.counts().value(tile) / run.wallS;
        paintSum += perS;
        run.paintsMax = std::max(run.paintsMax, perS);
        run.paintsOwnMax =
            std::max(run.paintsOwnMax,
                     paints.counts().value(tile) - run.wallS * 1000.0 / StationWindow::kRefreshMs);
        run.tilesInView += !tile->visibleRegion().isEmpty();
        tilesUpdated += tile->state() == LineView::State::updated;
    }
    run.paintsMean = window.tiles().isEmpty() ? 0 : paintSum / double(window.tiles().size());

    // The station has closed every line: the simulator prints a summary a
    // device and ends.
    const QStringList summaries = readLines(sim, count, kSimEndMs);
    if (!sim.waitForFinished(kSimEndMs))
        sim.kill();
    static const QRegularExpression summary(
        QStringLiteral("^(\\S+: )?received (\\d+) bytes in .* sha256 ([0-9a-f]{64})$"));
    int devicesHolding = 0;
    for (const QString &each : summaries)
        devicesHolding += summary.match(each).captured(3) == sha256;
    run.updated = std::min({tilesUpdated, updatedRecords(logPath), devicesHolding});
    return run;
}

// The command line updating count devices of a fresh simulator: its wall
// time, or an error.
QString runCommandLine(int count, const QString &file, double *wallS)
{
    QProcess sim;
    sim.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    sim.start(QStringLiteral(VORBY_DEVSIM), {QStringLiteral("--devices"), QString::number(count),
                                             QStringLiteral("--pace"), QStringLiteral("--quiet")});
    const QStringList ports = readLines(sim, count, kSimStartMs);
    QStringList arguments{QStringLiteral("--quiet")};
    for (const QString &port : ports)
        arguments << QStringLiteral("--port") << port;
    QProcess cli;
    cli.setStandardOutputFile(QProcess::nullDevice());
    cli.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    QElapsedTimer wall;
    wall.start();
    cli.start(QStringLiteral(VORBY_CLI), arguments << file);
    const bool ended = ports.size() == count && cli.waitForFinished(kRunLimitMs);
    *wallS = double(wall.nsecsElapsed()) / 1e9;
    if (!ended)
        cli.kill();
    cli.waitForFinished();
    if (!sim.waitForFinished(kSimEndMs))
        sim.kill();
    if (ports.size() != count)
        return QStringLiteral("vorby-devsim gave %1 paths of %2").arg(ports.size()).arg(count);
    if (!ended || cli.exitStatus() != QProcess::NormalExit || cli.exitCode() != 0)
        return QStringLiteral("vorbyupdate-cli did not update every device");
    return QString();
}

} // namespace

int main(int argc, char *argv[])
{
    if (!qEnvironmentVariableIsSet("QT_QPA_PLATFORM"))
        qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication app(argc, argv);
    QCommandLineParser parser;
    parser.setApplicationDescription(QStringLiteral(
        "The station window updating N paced simulated devices at once against one alone."));
    parser.addHelpOption();
    const QCommandLineOption sizeOption(
        QStringLiteral("size"), QStringLiteral("The image's size, a multiple of 4 (default 8192)."),
        QStringLiteral("bytes"), QString::number(kDefaultSize));
    const QCommandLineOption countsOption(
        QStringLiteral("counts"),
        QStringLiteral("The numbers of devices at once, the first one the baseline (default "
                       "1,32,64)."),
        QStringLiteral("n,n,..."), QStringLiteral("1,32,64"));
    const QCommandLineOption passesOption(
        QStringLiteral("passes"),
        QStringLiteral("Passes over the counts; the verdict takes the median ratio (default 3)."),
        QStringLiteral("n"), QString::number(kDefaultPasses));
    parser.addOptions({sizeOption, countsOption, passesOption});
    parser.process(app);

    bool valid = false;
    const qint64 size = parser.value(sizeOption).toLongLong(&valid);
    valid = valid && size >= kBytesPerRound && size % kBytesPerRound == 0;
    std::vector<int> counts;
    for (const QString &each : parser.value(countsOption).split(QLatin1Char(','))) {
        bool number = false;
        counts.push_back(each.toInt(&number));
        valid = valid && number && counts.back() > 0;
    }
    bool passesValid = false;
    const int passes = parser.value(passesOption).toInt(&passesValid);
    valid = valid && passesValid && passes > 0;
    if (!valid) {
        std::fprintf(stderr, "vorbyupdate_stationbench: --size wants a multiple of 4, --counts "
                             "and --passes whole numbers above 0\n");
        return kExitError;
    }

    QTemporaryDir dir;
    const QString file = dir.filePath(QStringLiteral("fw.vyf"));
    const QByteArray image = randomImage(size, kImageSeed);
    if (!dir.isValid() || !writeImageFile(file, image)) {
        std::fprintf(stderr, "vorbyupdate_stationbench: cannot write %s\n", qPrintable(file));
        return kExitError;
    }
    const QString sha256 = QString::fromLatin1(
        QCryptographicHash::hash(paddedImage(image), QCryptographicHash::Sha256).toHex());

    std::printf("The station window (%s) and one vorby-devsim --devices N --pace, a %lld-byte "
                "image (%lld rounds a device, at least %.1f s on the wire), every tile in view\n",
                qPrintable(QApplication::platformName()), size, size / kBytesPerRound,
                wireSeconds(size));
    std::fflush(stdout);
    // Other work on the machine weighs on many devices more than on one:
    // the figures go with the load they were taken under.
    const QString loadBefore = loadAverage();
    std::vector<std::vector<Run>> all; // a pass each
    for (int pass = 0; pass < passes; ++pass) {
        std::vector<Run> runs;
        for (int count : counts) {
            runs.push_back(runStation(count, QStringLiteral(VORBY_DEVSIM), file, sha256, dir));
            if (runs.back().error.isEmpty())
                runs.back().error = runCommandLine(count, file, &runs.back().cliWallS);
            if (!runs.back().error.isEmpty()) {
                std::fprintf(stderr, "vorbyupdate_stationbench: %d devices: %s\n", count,
                             qPrintable(runs.back().error));
                return kExitError;
            }
        }
        all.push_back(std::move(runs));
    }

    std::printf("\n| pass | devices | tiles in view | wall s | x one | loop lag p50 ms | p99 ms | "
                "max ms | paints/tile/s mean | max | own paints max | CPU s | updated | "
                "command line wall s | "
                "x one |\n"
                "|-----:|--------:|--------------:|-------:|------:|----------------:|-------:|"
                "-------:|-------------------:|----:|---------------:|------:|--------:|"
                "--------------------:|"
                "------:|\n");
    bool allUpdated = true;
    double worstLagMs = 0, worstLagMaxMs = 0, worstOwnPaints = 0;
    std::vector<double> timeRatios, cliRatios; // at kTimeTargetDevices, a pass each
    for (std::size_t pass = 0; pass < all.size(); ++pass) {
        const Run &one = all[pass].front();
        for (const Run &run : all[pass]) {
            const double ratio = run.wallS / one.wallS;
            const double cli = run.cliWallS / one.cliWallS;
            std::printf("| %4zu | %7d | %13d | %6.2f | %5.3f | %15.2f | %6.2f | %6.2f | %18.2f | "
                        "%4.1f | %14.1f | %5.2f | %3d of %2d | %19.2f | %5.3f |\n",
                        pass + 1, run.count, run.tilesInView, run.wallS, ratio, run.lagP50Ms,
                        run.lagP99Ms, run.lagMaxMs, run.paintsMean, run.paintsMax, run.paintsOwnMax,
                        run.cpuS, run.updated, run.count, run.cliWallS, cli);
            if (run.count == kTimeTargetDevices) {
                timeRatios.push_back(ratio);
                cliRatios.push_back(cli);
            }
            worstLagMs = std::max(worstLagMs, run.lagP99Ms);
            worstLagMaxMs = std::max(worstLagMaxMs, run.lagMaxMs);
            worstOwnPaints = std::max(worstOwnPaints, run.paintsOwnMax);
            allUpdated = allUpdated && run.updated == run.count;
        }
    }
    const double timeRatio = median(timeRatios);
    const bool timeMet = timeRatio <= kTimeTarget;
    if (!timeRatios.empty())
        std::printf("\n%d devices took %.3fx the time of one, the median of %zu passes (%.3f to "
                    "%.3f; target <= %.2fx): %s; the command line, meanwhile, %.3fx (%.3f to "
                    "%.3f)\n",
                    kTimeTargetDevices, timeRatio, timeRatios.size(),
                    *std::min_element(timeRatios.begin(), timeRatios.end()),
                    *std::max_element(timeRatios.begin(), timeRatios.end()), kTimeTarget,
                    verdict(timeMet), median(cliRatios),
                    *std::min_element(cliRatios.begin(), cliRatios.end()),
                    *std::max_element(cliRatios.begin(), cliRatios.end()));
    const bool lagMet = worstLagMs < kLagP99TargetMs;
    const bool lagMaxMet = worstLagMaxMs < kLagMaxTargetMs;
    const bool paintMet = worstOwnPaints <= kOwnPaints;
    std::printf("event loop lag p99 at worst %.2f ms (target < %.0f ms): %s\n", worstLagMs,
                kLagP99TargetMs, verdict(lagMet));
    std::printf("event loop lag at most %.2f ms (target < %.0f ms): %s\n", worstLagMaxMs,
                kLagMaxTargetMs, verdict(lagMaxMet));
    std::printf("a tile's paints beyond one a refresh at worst %.1f (target <= %d): %s\n",
                worstOwnPaints, kOwnPaints, verdict(paintMet));
    std::printf("every device updated (tile, results log, the device's hash): %s\n",
                verdict(allUpdated));
    std::printf("load average (1, 5, 15 minutes) before: %s, after: %s\n", qPrintable(loadBefore),
                qPrintable(loadAverage()));
    return timeMet && lagMet && lagMaxMet && paintMet && allUpdated ? 0 : kExitMissed;
}
