// vorbyupdate_bench: how much of an update is the host's own time.
//
// For each image size the real dialog (offscreen, in a child process) updates
// a simulated device on a pseudo-terminal (in this process) several times; the
// device answers at once and times, for every dataRequest, the host's
// turnaround: from the request's last byte written to the packet's last byte
// read. The update engine alone (no widget, as the station runs it) and a bare
// answering loop, each in another child, give what the engine costs without
// the dialog and this machine's floor for the same exchange. The figures are
// set against the time the transfer takes on a real 57600-baud line.
//
//   vorbyupdate_bench [--runs N] [--sizes BYTES,BYTES,...]

#include "dialoghost.h"
#include "enginehost.h"
#include "firmwareimage.h"
#include "floorhost.h"
#include "hostrun.h"

#include <QApplication>
#include <QCommandLineParser>
#include <QFile>
#include <QTemporaryDir>

#include <algorithm>
#include <cstdio>
#include <numeric>
#include <vector>

using namespace vorby;

namespace {

constexpr int kDefaultRuns = 3;
constexpr qint64 kKiB = 1024;
constexpr qint64 kMiB = 1024 * kKiB;
constexpr int kHostLimitMs = 30 * 60 * 1000; // a host that takes longer has hung
constexpr double kTurnaroundTarget = 1.5;    // the dialog's median, times the floor
constexpr double kEngineCpuTarget = 1.5;     // the engine's CPU per request, times the floor
constexpr double kShareTarget = 1.0;         // percent of the 57600-baud update time
constexpr double kRssTargetKb = 1024.0;      // growth from the smallest to the largest image
constexpr quint32 kImageSeed = 0x5EED;

const char *const kDialogHostOption = "--dialog-host";
const char *const kEngineHostOption = "--engine-host";
const char *const kFloorHostOption = "--floor-host";

struct Stats
{
    double medianUs = 0, p99Us = 0, maxUs = 0, meanUs = 0;
};

Stats stats(std::vector<qint64> ns)
{
    Stats s;
    if (ns.empty())
        return s;
    std::sort(ns.begin(), ns.end());
    const auto at = [&](double q) {
        const std::size_t i = std::size_t(q * double(ns.size() - 1) + 0.5);
        return double(ns[i]) / 1000.0;
    };
    s.medianUs = at(0.5);
    s.p99Us = at(0.99);
    s.maxUs = double(ns.back()) / 1000.0;
    s.meanUs = double(std::accumulate(ns.begin(), ns.end(), 0.0)) / double(ns.size()) / 1000.0;
    return s;
}

QByteArray sizeName(qint64 bytes)
{
    if (bytes % kMiB == 0)
        return QByteArray::number(bytes / kMiB) + " MiB";
    if (bytes % kKiB == 0)
        return QByteArray::number(bytes / kKiB) + " KiB";
    return QByteArray::number(bytes) + " B";
}

const char *verdict(bool met)
{
    return met ? "met" : "MISSED";
}

struct Row
{
    qint64 size = 0;
    HostReport dialog;
    HostReport engine;
    HostReport floor;
};

// What one image costs, the 57600-baud line set against the host.
struct Shares
{
    double ratio = 0;       // median turnaround, dialog / floor
    double wireS = 0;       // the least the transfer takes on the wire
    double turnaroundS = 0; // the dialog's whole turnarounds, per transfer
    double ownS = 0;        // what the dialog adds over the floor, per transfer
    double turnaroundShare = 0;
    double ownShare = 0;
};

Shares shares(const Row &row)
{
    const Stats dialog = stats(row.dialog.turnaroundNs);
    const Stats floor = stats(row.floor.turnaroundNs);
    const double requestsPerRun = double(row.dialog.requests) / std::max(row.dialog.runs, 1);
    Shares s;
    s.ratio = floor.medianUs > 0 ? dialog.medianUs / floor.medianUs : 0.0;
    s.wireS = wireSeconds(row.size);
    s.turnaroundS = dialog.meanUs * 1e-6 * requestsPerRun;
    s.ownS = std::max(0.0, dialog.meanUs - floor.meanUs) * 1e-6 * requestsPerRun;
    s.turnaroundShare = 100.0 * s.turnaroundS / (s.wireS + s.turnaroundS);
    s.ownShare = 100.0 * s.ownS / (s.wireS + s.ownS);
    return s;
}

double cpuPerRequest(const HostReport &r)
{
    return r.requests ? double(r.hostCpuNs) / 1000.0 / double(r.requests) : 0.0;
}

void printHostRow(const char *host, qint64 size, const HostReport &r)
{
    const Stats s = stats(r.turnaroundNs);
    const double seconds = double(r.transferNs) / 1e9;
    std::printf("| %-6s | %7s | %4d | %8lld | %9.1f | %6.1f | %8.1f | %10.0f | %14.1f | %12.1f |\n",
                host, sizeName(size).constData(), r.runs, static_cast<long long>(r.requests),
                s.medianUs, s.p99Us, s.maxUs, seconds > 0 ? double(r.requests) / seconds : 0.0,
                cpuPerRequest(r), double(r.hostPeakRssKb) / 1024.0);
}

int report(const std::vector<Row> &rows)
{
    std::printf("Host turnaround per dataRequest, timed by the device: request's last byte "
                "written to the answer's last byte read\n\n");
    std::printf("| host   | image   | runs | requests | median µs | p99 µs |   max µs | "
                "requests/s | CPU µs/request | peak RSS MiB |\n");
    std::printf("|--------|---------|------|----------|-----------|--------|----------|"
                "------------|----------------|--------------|\n");
    for (const Row &row : rows) {
        printHostRow("dialog", row.size, row.dialog);
        printHostRow("engine", row.size, row.engine);
        printHostRow("floor", row.size, row.floor);
    }

    std::printf(
        "\nAt 57600 baud (every 4-byte round at least 20 bytes of 10 bits on the wire)\n\n");
    std::printf("| image   | median dialog/floor | wire time s | dialog turnarounds s | share %% "
                "| dialog over floor s | share %% |\n");
    std::printf("|---------|---------------------|-------------|----------------------|---------"
                "|---------------------|---------|\n");
    for (const Row &row : rows) {
        const Shares s = shares(row);
        std::printf("| %7s | %18.2fx | %11.1f | %20.3f | %7.3f | %19.3f | %7.3f |\n",
                    sizeName(row.size).constData(), s.ratio, s.wireS, s.turnaroundS,
                    s.turnaroundShare, s.ownS, s.ownShare);
    }

    bool allMet = true;
    std::printf("\n");
    for (const Row &row : rows) {
        const Shares s = shares(row);
        const bool fast = s.ratio <= kTurnaroundTarget;
        const bool small = s.ownShare < kShareTarget;
        allMet = allMet && fast && small;
        std::printf("- %s: median turnaround %.2fx the floor (target <= %.1fx): %s; the dialog's "
                    "own share of the update %.3f %% (target < %.0f %%): %s\n",
                    sizeName(row.size).constData(), s.ratio, kTurnaroundTarget, verdict(fast),
                    s.ownShare, kShareTarget, verdict(small));
        const double cpuRatio = cpuPerRequest(row.engine) / cpuPerRequest(row.floor);
        const bool lean = cpuRatio <= kEngineCpuTarget;
        allMet = allMet && lean;
        std::printf("- %s: the engine's CPU per request %.2fx the floor's (target <= %.1fx): %s\n",
                    sizeName(row.size).constData(), cpuRatio, kEngineCpuTarget, verdict(lean));
    }
    if (rows.size() > 1) {
        const double growthKb =
            double(rows.back().dialog.hostPeakRssKb - rows.front().dialog.hostPeakRssKb);
        const bool met = growthKb < kRssTargetKb;
        allMet = allMet && met;
        std::printf("- peak RSS of the %s run minus the %s run: %.2f MiB (target < 1 MiB): %s\n",
                    sizeName(rows.back().size).constData(), sizeName(rows.front().size).constData(),
                    growthKb / 1024.0, verdict(met));
    }
    return allMet ? 0 : 2;
}

int runParent(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    QCommandLineParser parser;
    parser.setApplicationDescription(
        QStringLiteral("Measures the dialog's and the engine's turnaround and CPU time "
                       "against a simulated device."));
    parser.addHelpOption();
    const QCommandLineOption runsOption(QStringLiteral("runs"),
                                        QStringLiteral("Transfers per image (default 3)."),
                                        QStringLiteral("n"), QString::number(kDefaultRuns));
    const QCommandLineOption sizesOption(
        QStringLiteral("sizes"), QStringLiteral("Image sizes in bytes, multiples of 4."),
        QStringLiteral("list"), QStringLiteral("%1,%2").arg(64 * kKiB).arg(kMiB));
    parser.addOption(runsOption);
    parser.addOption(sizesOption);
    parser.process(app);

    const int runs = std::max(1, parser.value(runsOption).toInt());
    std::vector<qint64> sizes;
    for (const QString &s : parser.value(sizesOption).split(QLatin1Char(','))) {
        const qint64 size = s.toLongLong();
        if (size <= 0 || size % kGroupSize != 0) {
            std::fprintf(stderr, "vorbyupdate_bench: bad image size %s\n", qPrintable(s));
            return 1;
        }
        sizes.push_back(size);
    }

    QTemporaryDir dir;
    if (!dir.isValid()) {
        std::fprintf(stderr, "vorbyupdate_bench: no temporary folder\n");
        return 1;
    }
    const QString self = QCoreApplication::applicationFilePath();
    std::vector<Row> rows;
    for (const qint64 size : sizes) {
        const QByteArray image = randomImage(size, kImageSeed);
        const QString path = dir.filePath(QStringLiteral("image-%1.vyf").arg(size));
        QFile file(path);
        if (!file.open(QIODevice::WriteOnly) || file.write(image) != size) {
            std::fprintf(stderr, "vorbyupdate_bench: cannot write %s\n", qPrintable(path));
            return 1;
        }
        file.close();

        // One transfer per child, the dialog, the engine and the floor taking
        // turns, so that all meet the same spells of a busy machine and each
        // peak resident set is that of one image size alone.
        Row row;
        row.size = size;
        for (int run = 1; run <= runs; ++run) {
            std::fprintf(stderr, "%s: run %d of %d\n", sizeName(size).constData(), run, runs);
            const HostReport dialog =
                HostRun(self, {QLatin1String(kDialogHostOption), path}, image, true)
                    .exec(kHostLimitMs);
            const HostReport engine =
                HostRun(self, {QLatin1String(kEngineHostOption), path}, image, true)
                    .exec(kHostLimitMs);
            const HostReport floor =
                HostRun(self, {QLatin1String(kFloorHostOption), QString::number(size)}, image,
                        false)
                    .exec(kHostLimitMs);
            for (const HostReport *r : {&dialog, &engine, &floor}) {
                if (!r->ok) {
                    std::fprintf(stderr, "vorbyupdate_bench: %s\n", qPrintable(r->error));
                    return 1;
                }
            }
            row.dialog.add(dialog);
            row.engine.add(engine);
            row.floor.add(floor);
        }
        rows.push_back(std::move(row));
    }
    return report(rows);
}

// Child: the real dialog on the offscreen platform.
int runDialogHost(int argc, char **argv)
{
    qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication app(argc, argv);
    const QStringList args = app.arguments();
    DialogHost host(args.at(3), args.at(2));
    host.start();
    app.exec();
    return host.exitCode();
}

// Child: the engine alone, no widget, on a plain event loop.
int runEngineHost(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    const QStringList args = app.arguments();
    EngineHost host(args.at(3), args.at(2));
    host.start();
    app.exec();
    return host.exitCode();
}

} // namespace

int main(int argc, char **argv)
{
    // Children: <program> --dialog-host <image> <pty>,
    //           <program> --engine-host <image> <pty>,
    //           <program> --floor-host <size> <pty>.
    if (argc == 4 && qstrcmp(argv[1], kDialogHostOption) == 0)
        return runDialogHost(argc, argv);
    if (argc == 4 && qstrcmp(argv[1], kEngineHostOption) == 0)
        return runEngineHost(argc, argv);
    if (argc == 4 && qstrcmp(argv[1], kFloorHostOption) == 0)
        return runFloorHost(argv[3], std::atoll(argv[2]));
    return runParent(argc, argv);
}
