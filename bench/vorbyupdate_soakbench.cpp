// vorbyupdate_soakbench: does a station stay flat over a shift, however many
// boards pass?
//
// One `vorby-devsim --devices 8 --links DIR --cycle 0.2` plays a production
// line: eight sockets, each board unplugged a moment after its update and a
// new one, with a new serial number and so a new by-id name, plugged in its
// place. One face watches DIR/* and updates every board with a tiny image:
// vorbyupdate-cli (its summaries read by this program, its progress to
// /dev/null), or the station window vorbyupdate-station (offscreen unless
// QT_QPA_PLATFORM says otherwise); both keep a results log. A board has
// passed when the simulator prints its summary; the image's hash in it says
// whether it was updated. The face's process is sampled from /proc:
//   - its resident set (VmRSS) after the first 500 boards and at the end;
//     flat when the end's is within 10 % of the first;
//   - its CPU time (user + system) per board over each stretch of 1,000
//     boards; flat when the last stretch's is within 25 % of the first's
//     (the machine's noise).
// The simulator's own resident set is given beside, for the record.
//
//   vorbyupdate_soakbench [--face cli|station] [--boards N] [--size BYTES]

#include "firmwareimage.h"
#include "processlines.h"

#include <QCommandLineParser>
#include <QCoreApplication>
#include <QCryptographicHash>
#include <QDir>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QFile>
#include <QJsonDocument>
#include <QJsonObject>
#include <QJsonValue>
#include <QProcess>
#include <QProcessEnvironment>
#include <QRegularExpression>
#include <QTemporaryDir>
#include <QTimer>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <map>
#include <vector>

#include <csignal>
#include <sys/types.h>
#include <unistd.h>

namespace {

constexpr int kDefaultBoards = 10000;
constexpr int kSockets = 8;
constexpr const char *kCycleS = "0.2";
constexpr qint64 kDefaultSize = 64;
constexpr int kBytesPerRound = 4; // one data packet's image bytes
constexpr quint32 kImageSeed = 0x50AC;
constexpr int kBaselineBoards = 500; // RSS after these is the one the end's is held to
constexpr int kStretchBoards = 1000; // CPU per board over each stretch of these
constexpr int kMinStretches = 4;     // a short run still gets a few stretches
constexpr double kRssTarget = 0.10;  // the end's RSS within this share of the baseline's
constexpr double kCpuTarget = 1.25;  // the last stretch's CPU per board over the first's
constexpr int kStallMs = 60 * 1000;  // no board passing for this long: the line has hung
constexpr int kStartMs = 30 * 1000;
constexpr int kEndMs = 30 * 1000;
constexpr double kKb = 1024.0;
constexpr int kExitError = 1;
constexpr int kExitMissed = 2;

const char *verdict(bool met)
{
    return met ? "met" : "MISSED";
}

// What the kernel says of a process now: resident set and CPU time so far.
struct Sample
{
    long long rssKb = -1;
    double cpuS = -1;
};

Sample sample(qint64 pid)
{
    Sample s;
    QFile status(QStringLiteral("/proc/%1/status").arg(pid));
    if (status.open(QIODevice::ReadOnly)) {
        for (const QByteArray &line : status.readAll().split('\n')) {
            if (line.startsWith("VmRSS:"))
                s.rssKb = line.mid(6).trimmed().split(' ').constFirst().toLongLong();
        }
    }
    QFile stat(QStringLiteral("/proc/%1/stat").arg(pid));
    if (stat.open(QIODevice::ReadOnly)) {
        // After the command's name in parentheses: state is the first field,
        // utime the 12th and stime the 13th, in clock ticks.
        const QByteArray text = stat.readAll();
        const QList<QByteArray> fields = text.mid(text.lastIndexOf(')') + 2).split(' ');
        constexpr int kUtime = 11, kStime = 12;
        if (fields.size() > kStime)
            s.cpuS = double(fields.at(kUtime).toLongLong() + fields.at(kStime).toLongLong()) /
                     double(::sysconf(_SC_CLK_TCK));
    }
    return s;
}

struct Stretch
{
    int fromBoard = 0;
    int toBoard = 0;
    double cpuS = 0;
    double wallS = 0;
};

struct Soak
{
    QString error;
    int boards = 0;
    int updated = 0;
    bool stalled = false;           // no board passed for kStallMs: the figures are those so far
    int summaries = 0;              // the command line's, on its stdout
    std::map<QString, int> records; // the results log's, by result
    Sample baseline, end, simBaseline, simEnd;
    std::vector<Stretch> stretches;
    double wallS = 0;
};

// A row of the table, printed as the stretch ends: a long run shows how it goes.
void printStretch(const Stretch &s)
{
    const int count = s.toBoard - s.fromBoard;
    std::printf("| %6d-%-6d | %6.1f | %8.1f | %12.2f |\n", s.fromBoard + 1, s.toBoard, s.wallS,
                double(count) / s.wallS, 1000.0 * s.cpuS / double(count));
    std::fflush(stdout);
}

void stopProcess(QProcess &process, int signalNumber)
{
    if (process.state() == QProcess::NotRunning)
        return;
    ::kill(pid_t(process.processId()), signalNumber);
    if (!process.waitForFinished(kEndMs)) {
        process.kill();
        process.waitForFinished();
    }
}

Soak soak(bool window, int boards, const QString &file, const QString &sha256,
          const QTemporaryDir &dir)
{
    Soak result;
    const QString links = dir.filePath(QStringLiteral("line"));
    QProcess sim;
    if (!startLine(sim, links, kSockets, kCycleS, kStartMs)) {
        stopProcess(sim, SIGTERM);
        result.error = QStringLiteral("vorby-devsim did not print its %1 paths").arg(kSockets);
        return result;
    }

    QProcess face;
    const QString pattern = links + QStringLiteral("/*");
    const QString log = dir.filePath(QStringLiteral("results.jsonl"));
    face.setStandardErrorFile(QProcess::nullDevice());
    if (window) {
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        if (!env.contains(QStringLiteral("QT_QPA_PLATFORM")))
            env.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("offscreen"));
        face.setProcessEnvironment(env);
        face.setStandardOutputFile(QProcess::nullDevice());
        face.start(QStringLiteral(VORBY_STATION),
                   {QStringLiteral("--watch"), pattern, QStringLiteral("--log"), log,
                    QStringLiteral("--start"), file});
    } else {
        face.start(QStringLiteral(VORBY_CLI),
                   {QStringLiteral("--watch"), pattern, QStringLiteral("--log"), log, file});
    }
    if (!face.waitForStarted(kStartMs)) {
        stopProcess(sim, SIGTERM);
        result.error = QStringLiteral("the face did not start: ") + face.errorString();
        return result;
    }
    const qint64 facePid = face.processId();
    const qint64 simPid = sim.processId();

    const int baselineAt = std::min(kBaselineBoards, boards / 2);
    const int stretch = std::max(1, std::min(kStretchBoards, boards / kMinStretches));
    static const QRegularExpression summary(
        QStringLiteral("^\\S+: received \\d+ bytes in .* sha256 ([0-9a-f]{64})$"));
    QElapsedTimer wall;
    wall.start();
    Sample stretchStart = sample(facePid);
    double stretchWall = 0;

    QEventLoop loop;
    QTimer stall;
    stall.setSingleShot(true);
    stall.setInterval(kStallMs);
    QObject::connect(&stall, &QTimer::timeout, &loop, [&] {
        // The face as it is when the line has stopped: the figures so far are
        // still given.
        result.stalled = true;
        result.end = sample(facePid);
        result.simEnd = sample(simPid);
        loop.quit();
    });
    QObject::connect(&face, &QProcess::finished, &loop, [&] {
        result.error =
            QStringLiteral("the face ended by itself after %1 boards").arg(result.boards);
        loop.quit();
    });
    QObject::connect(&sim, &QProcess::finished, &loop, [&] {
        result.error =
            QStringLiteral("vorby-devsim ended by itself after %1 boards").arg(result.boards);
        loop.quit();
    });
    QObject::connect(&face, &QProcess::readyReadStandardOutput, &loop, [&] {
        while (face.canReadLine())
            result.summaries += face.readLine().endsWith('\n') ? 1 : 0;
    });
    QObject::connect(&sim, &QProcess::readyReadStandardOutput, &loop, [&] {
        while (sim.canReadLine() && result.boards < boards) {
            const QRegularExpressionMatch m =
                summary.match(QString::fromLocal8Bit(sim.readLine()).trimmed());
            if (!m.hasMatch())
                continue;
            stall.start();
            ++result.boards;
            result.updated += m.captured(1) == sha256 ? 1 : 0;
            if (result.boards == baselineAt) {
                result.baseline = sample(facePid);
                result.simBaseline = sample(simPid);
            }
            if (result.boards % stretch == 0 || result.boards == boards) {
                const Sample now = sample(facePid);
                const double nowWall = double(wall.nsecsElapsed()) / 1e9;
                const int from = result.stretches.empty() ? 0 : result.stretches.back().toBoard;
                result.stretches.push_back(
                    {from, result.boards, now.cpuS - stretchStart.cpuS, nowWall - stretchWall});
                printStretch(result.stretches.back());
                stretchStart = now;
                stretchWall = nowWall;
            }
            if (result.boards == boards) {
                result.end = sample(facePid);
                result.simEnd = sample(simPid);
                loop.quit();
            }
        }
    });
    stall.start();
    loop.exec();
    result.wallS = double(wall.nsecsElapsed()) / 1e9;
    QObject::disconnect(&face, nullptr, &loop, nullptr);
    QObject::disconnect(&sim, nullptr, &loop, nullptr);

    // The line stops first (its links go with it), then the face.
    stopProcess(sim, SIGTERM);
    stopProcess(face, window ? SIGTERM : SIGINT);
    QFile records(log);
    if (records.open(QIODevice::ReadOnly)) {
        for (const QByteArray &line : records.readAll().split('\n')) {
            const QJsonValue kind =
                QJsonDocument::fromJson(line).object().value(QStringLiteral("result"));
            if (kind.isString())
                ++result.records[kind.toString()];
        }
    }
    return result;
}

} // namespace

int main(int argc, char *argv[])
{
    QCoreApplication app(argc, argv);
    QCommandLineParser parser;
    parser.setApplicationDescription(
        QStringLiteral("A shift of boards through one face on a simulated production line of %1 "
                       "sockets: is its memory and CPU per board flat?")
            .arg(kSockets));
    parser.addHelpOption();
    const QCommandLineOption faceOption(
        QStringLiteral("face"),
        QStringLiteral("cli (vorbyupdate-cli, the default) or station (the window)."),
        QStringLiteral("face"), QStringLiteral("cli"));
    const QCommandLineOption boardsOption(
        QStringLiteral("boards"),
        QStringLiteral("How many boards pass (default %1).").arg(kDefaultBoards),
        QStringLiteral("n"), QString::number(kDefaultBoards));
    const QCommandLineOption sizeOption(
        QStringLiteral("size"),
        QStringLiteral("The image's size, a multiple of 4 (default %1).").arg(kDefaultSize),
        QStringLiteral("bytes"), QString::number(kDefaultSize));
    parser.addOptions({faceOption, boardsOption, sizeOption});
    parser.process(app);

    const QString faceName = parser.value(faceOption);
    bool boardsOk = false, sizeOk = false;
    const int boards = parser.value(boardsOption).toInt(&boardsOk);
    const qint64 size = parser.value(sizeOption).toLongLong(&sizeOk);
    if (!boardsOk || boards < 2 || !sizeOk || size < kBytesPerRound || size % kBytesPerRound != 0 ||
        (faceName != QStringLiteral("cli") && faceName != QStringLiteral("station"))) {
        std::fprintf(stderr, "vorbyupdate_soakbench: --face wants cli or station, --boards a "
                             "whole number above 1, --size a multiple of 4\n");
        return kExitError;
    }
    const bool window = faceName == QStringLiteral("station");

    QTemporaryDir dir;
    const QString file = dir.filePath(QStringLiteral("fw.vyf"));
    const QByteArray image = randomImage(size, kImageSeed);
    if (!dir.isValid() || !writeImageFile(file, image)) {
        std::fprintf(stderr, "vorbyupdate_soakbench: cannot write %s\n", qPrintable(file));
        return kExitError;
    }
    const QString sha256 = QString::fromLatin1(
        QCryptographicHash::hash(paddedImage(image), QCryptographicHash::Sha256).toHex());

    std::printf("%s watching one vorby-devsim --devices %d --links DIR --cycle %s, a %lld-byte "
                "image, %d boards\n",
                window ? "vorbyupdate-station (the window)" : "vorbyupdate-cli", kSockets, kCycleS,
                size, boards);
    std::printf("\n| boards        | wall s | boards/s | CPU ms/board |\n"
                "|--------------:|-------:|---------:|-------------:|\n");
    std::fflush(stdout);
    const Soak run = soak(window, boards, file, sha256, dir);
    if (!run.error.isEmpty() || run.stretches.empty() || run.baseline.rssKb < 0) {
        std::fprintf(
            stderr, "vorbyupdate_soakbench: %s\n",
            qPrintable(run.error.isEmpty()
                           ? QStringLiteral("the line stopped after %1 boards").arg(run.boards)
                           : run.error));
        return kExitError;
    }

    const int baselineAt = std::min(kBaselineBoards, boards / 2);
    std::printf("\nface RSS after %d boards %.1f MiB, at the end %.1f MiB (%+.1f %%)\n", baselineAt,
                double(run.baseline.rssKb) / kKb, double(run.end.rssKb) / kKb,
                100.0 * double(run.end.rssKb - run.baseline.rssKb) / double(run.baseline.rssKb));
    std::printf("vorby-devsim RSS after %d boards %.1f MiB, at the end %.1f MiB\n", baselineAt,
                double(run.simBaseline.rssKb) / kKb, double(run.simEnd.rssKb) / kKb);
    std::printf("%d boards in %.0f s, %d updated", run.boards, run.wallS, run.updated);
    if (!window)
        std::printf(", %d summaries from vorbyupdate-cli", run.summaries);
    std::printf("\nresults log:");
    for (const auto &[kind, count] : run.records)
        std::printf(" %d %s", count, qPrintable(kind));
    std::printf("\n\n");

    const bool rssMet = std::abs(double(run.end.rssKb - run.baseline.rssKb)) <=
                        kRssTarget * double(run.baseline.rssKb);
    const Stretch &first = run.stretches.front();
    const Stretch &last = run.stretches.back();
    const double firstCpu = first.cpuS / double(first.toBoard - first.fromBoard);
    const double lastCpu = last.cpuS / double(last.toBoard - last.fromBoard);
    const bool cpuMet = lastCpu <= kCpuTarget * firstCpu;
    const bool allUpdated = run.updated == run.boards;
    std::printf("RSS at the end within %.0f %% of RSS after %d boards: %s\n", 100 * kRssTarget,
                baselineAt, verdict(rssMet));
    std::printf("CPU per board in the last stretch %.2fx the first's (target <= %.2fx): %s\n",
                lastCpu / firstCpu, kCpuTarget, verdict(cpuMet));
    std::printf("every board updated: %s\n", verdict(allUpdated));
    if (run.stalled) {
        std::printf("the line stopped: no board passed for %d s after %d of %d boards: MISSED\n",
                    kStallMs / 1000, run.boards, boards);
        return kExitMissed;
    }
    return rssMet && cpuMet && allUpdated ? 0 : kExitMissed;
}
