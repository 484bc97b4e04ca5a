// vorbyupdate_webbench: does a flood of HTTP requests slow the devices of a
// station that serves --http? And does a request cost more as the shift
// behind the station grows?
//
// One `vorby-devsim --devices 8 --pace` serves 8 paced pseudo-terminals and
// one `vorbyupdate-cli --http 0` updates them all. Passes alternate: quiet
// (nobody asks the web face anything) and flooded (this program sends
// kFloodPerSecond requests a second for /api/status, / and /metrics, each on
// a new connection, from kFloodThreads threads, and holds kHeldClients
// connections that never send and one that asks for /results.csv and never
// reads). The figure is the
// flooded passes' median wall time over the quiet ones'; the goal is at most
// kTimeTarget. Every device must end with the image.
//
// --cost plays a shift instead: one `vorby-devsim --devices 8 --links DIR
// --cycle 0.2` (a board unplugged after its update, a new one with a serial
// number of its own in its place) watched by `vorbyupdate-cli --http 0
// --log`. After kFewBoards boards and again after --boards (10,000 by
// default), the line is taken away until the station is idle (a new one
// goes on with the shift after the first), and
// each path is asked kCostRequests times, kCostPerSecond a second; the CPU
// time of the station's thread over them, less what it spends idle over as
// long, over the requests answered, is a request's cost. The goal: the
// long shift's within kCostTarget of the short one's for /metrics and
// /api/status.
//
//   vorbyupdate_webbench [--size BYTES] [--passes N]
//   vorbyupdate_webbench --cost [--boards N]

#include "eventwait.h"
#include "firmwareimage.h"
#include "processlines.h"

#include <QCoreApplication>
#include <QCryptographicHash>
#include <QElapsedTimer>
#include <QFile>
#include <QProcess>
#include <QRegularExpression>
#include <QTcpSocket>
#include <QTemporaryDir>
#include <QThread>
#include <QUrl>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <memory>
#include <thread>
#include <vector>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

namespace {

constexpr int kDevices = 8;
constexpr qint64 kDefaultSize = 8 * 1024;
constexpr int kDefaultPasses = 3; // of each kind
constexpr int kFloodPerSecond = 1000;
constexpr int kFloodThreads = 4;
constexpr int kRequestTimeoutS = 2;
constexpr int kHeldClients = 8;
constexpr double kTimeTarget = 1.10;
constexpr int kStartMs = 30000;
constexpr int kPassLimitMs = 15 * 60 * 1000;
constexpr quint32 kImageSeed = 0x5EED;
const QByteArrayList kFloodPaths = {"/api/status", "/", "/metrics"};

constexpr int kFewBoards = 10;
constexpr int kDefaultShiftBoards = 10000;
constexpr int kSockets = 8;
constexpr const char *kCycleS = "0.2";
constexpr qint64 kShiftImageSize = 64;
constexpr int kCostRequests = 100;
constexpr int kCostPerSecond = 40;      // below the gate's budget: every request is let in
constexpr int kIdleAfterPauseMs = 5000; // the line's boards have gone by then
constexpr int kIdleSampleMs = 2000;
constexpr double kCostTarget = 1.5;
constexpr int kShiftStallMs = 60 * 1000;
const QByteArrayList kCostPaths = {"/metrics", "/api/status", "/", "/api/results", "/results.csv"};
const QRegularExpression
    kSummary(QStringLiteral("^\\S+: received \\d+ bytes in .* sha256 ([0-9a-f]{64})$"));
const QRegularExpression kServing(QStringLiteral("serving (http://\\S+) \\(read-only\\)"));

struct Pass
{
    bool flooded = false;
    double seconds = 0;
    qint64 sent = 0;     // requests the flood sent
    qint64 answered = 0; // ...and that got a whole answer
    bool ok = false;
    QString error;
};

// One request on a connection of its own, read to the server's close; true
// when an answer came.
bool request(quint16 port, const QByteArray &path)
{
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return false;
    const timeval limit = {kRequestTimeoutS, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
    sockaddr_in address = {};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bool answered = false;
    if (::connect(fd, reinterpret_cast<const sockaddr *>(&address), sizeof address) == 0) {
        const QByteArray text =
            "GET " + path + " HTTP/1.1\r\nHost: 127.0.0.1:" + QByteArray::number(port) + "\r\n\r\n";
        if (::send(fd, text.constData(), size_t(text.size()), MSG_NOSIGNAL) == text.size()) {
            char buffer[4096];
            ssize_t n = 0;
            while ((n = ::recv(fd, buffer, sizeof buffer, 0)) > 0)
                answered = true;
        }
    }
    ::close(fd);
    return answered;
}

// The flood: kFloodThreads threads, each sending its share of
// kFloodPerSecond requests a second on a schedule (late ones go at once,
// so that the rate is per second of wall time), beside connections that
// never send and one that asks for the CSV and never reads.
class Flood
{
public:
    explicit Flood(quint16 port)
    {
        for (int i = 0; i < kHeldClients; ++i) {
            held.push_back(std::make_unique<QTcpSocket>());
            held.back()->connectToHost(QHostAddress::LocalHost, port);
        }
        held.push_back(std::make_unique<QTcpSocket>());
        held.back()->setReadBufferSize(1);
        held.back()->connectToHost(QHostAddress::LocalHost, port);
        held.back()->write("GET /results.csv HTTP/1.1\r\nHost: 127.0.0.1:" +
                           QByteArray::number(port) + "\r\n\r\n");
        for (int t = 0; t < kFloodThreads; ++t)
            threads.emplace_back([this, port, t] { run(port, t); });
    }
    ~Flood()
    {
        stopping = true;
        for (std::thread &t : threads)
            t.join();
    }
    qint64 sentCount() const { return sent; }
    qint64 answeredCount() const { return answered; }

private:
    void run(quint16 port, int thread)
    {
        using Clock = std::chrono::steady_clock;
        const auto step = std::chrono::nanoseconds(1000000000LL * kFloodThreads / kFloodPerSecond);
        auto next = Clock::now();
        for (qint64 i = thread; !stopping; i += kFloodThreads) {
            std::this_thread::sleep_until(next);
            next += step;
            ++sent;
            if (request(port, kFloodPaths.at(int(i % kFloodPaths.size()))))
                ++answered;
        }
    }

    std::vector<std::unique_ptr<QTcpSocket>> held;
    std::vector<std::thread> threads;
    std::atomic<bool> stopping{false};
    std::atomic<qint64> sent{0};
    std::atomic<qint64> answered{0};
};

// The address cli says it serves at; empty, with what it said in *err,
// when it does not within kStartMs.
QString servingUrl(QProcess &cli, QByteArray *err)
{
    QString url;
    waitUntil(
        [&] {
            *err += cli.readAllStandardError();
            url = kServing.match(QString::fromLocal8Bit(*err)).captured(1);
            return !url.isEmpty() || cli.state() == QProcess::NotRunning;
        },
        kStartMs);
    return url;
}

Pass runPass(const QString &imagePath, const QByteArray &sha256, bool flooded)
{
    Pass pass;
    pass.flooded = flooded;
    QProcess sim;
    sim.start(QStringLiteral(VORBY_DEVSIM),
              {QStringLiteral("--devices"), QString::number(kDevices), QStringLiteral("--pace")});
    const QStringList paths = readLines(sim, kDevices, kStartMs);
    if (paths.size() < kDevices) {
        pass.error = QStringLiteral("vorby-devsim gave no paths");
        return pass;
    }
    QStringList args = {QStringLiteral("--http"), QStringLiteral("0")};
    for (const QString &path : paths)
        args << QStringLiteral("--port") << path;
    args << imagePath;

    QProcess cli;
    QElapsedTimer clock;
    clock.start();
    cli.start(QStringLiteral(VORBY_CLI), args);
    QByteArray err;
    const QString url = servingUrl(cli, &err);
    if (url.isEmpty()) {
        pass.error =
            QStringLiteral("vorbyupdate-cli did not serve: ") + QString::fromLocal8Bit(err);
        return pass;
    }
    std::unique_ptr<Flood> flood;
    if (flooded)
        flood = std::make_unique<Flood>(quint16(QUrl(url).port()));
    QByteArray out;
    waitUntil(
        [&] {
            out += cli.readAllStandardOutput();
            return cli.state() == QProcess::NotRunning;
        },
        kPassLimitMs);
    pass.seconds = double(clock.nsecsElapsed()) / 1e9;
    if (flood) {
        pass.sent = flood->sentCount();
        pass.answered = flood->answeredCount();
    }
    flood.reset();
    out += cli.readAllStandardOutput();
    sim.waitForFinished(kStartMs);
    const int updated = int(out.count(sha256));
    if (cli.state() != QProcess::NotRunning || cli.exitCode() != 0 || updated != kDevices) {
        pass.error = QStringLiteral("vorbyupdate-cli: exit %1, %2 of %3 devices updated")
                         .arg(cli.exitCode())
                         .arg(updated)
                         .arg(kDevices);
        cli.kill();
        return pass;
    }
    pass.ok = true;
    return pass;
}

// The CPU time the process's main thread (the station's event loop) has
// had, in ns: the scheduler's own count, finer than clock ticks.
qint64 threadCpuNs(qint64 pid)
{
    QFile stat(QStringLiteral("/proc/%1/task/%1/schedstat").arg(pid));
    if (!stat.open(QIODevice::ReadOnly))
        return -1;
    return stat.readAll().split(' ').constFirst().toLongLong();
}

// What a request for each of kCostPaths cost the station at one moment of
// the shift, in ms of CPU.
struct Cost
{
    int boards = 0;
    double idleMsPerS = 0;
    std::vector<double> msPerRequest;
    std::vector<int> answered;
};

Cost measureCost(qint64 pid, quint16 port, int boards)
{
    Cost cost;
    cost.boards = boards;
    const qint64 idleFrom = threadCpuNs(pid);
    QThread::msleep(kIdleSampleMs);
    const double idleNsPerMs = double(threadCpuNs(pid) - idleFrom) / kIdleSampleMs;
    cost.idleMsPerS = idleNsPerMs / 1000.0;
    for (const QByteArray &path : kCostPaths) {
        QElapsedTimer wall;
        wall.start();
        const qint64 from = threadCpuNs(pid);
        int answered = 0;
        for (int i = 0; i < kCostRequests; ++i) {
            answered += request(port, path) ? 1 : 0;
            const qint64 due = qint64(i + 1) * 1000 / kCostPerSecond;
            if (wall.elapsed() < due)
                QThread::msleep(ulong(due - wall.elapsed()));
        }
        const double busyNs =
            double(threadCpuNs(pid) - from) - idleNsPerMs * double(wall.elapsed());
        cost.msPerRequest.push_back(answered ? busyNs / 1e6 / answered : -1);
        cost.answered.push_back(answered);
    }
    return cost;
}

// A shift through one vorbyupdate-cli --http, measured idle after kFewBoards and
// after boards to measure what a request costs.
int runCost(int boards)
{
    QTemporaryDir dir;
    const QString imagePath = dir.filePath(QStringLiteral("fw.vyf"));
    if (!writeImageFile(imagePath, randomImage(kShiftImageSize, kImageSeed))) {
        std::fprintf(stderr, "vorbyupdate_webbench: cannot write the image\n");
        return 1;
    }
    const QString links = dir.filePath(QStringLiteral("line"));
    auto sim = std::make_unique<QProcess>();
    if (!startLine(*sim, links, kSockets, kCycleS, kStartMs)) {
        std::fprintf(stderr, "vorbyupdate_webbench: vorby-devsim gave no paths\n");
        return 1;
    }
    QProcess cli;
    cli.setStandardOutputFile(QProcess::nullDevice());
    cli.start(QStringLiteral(VORBY_CLI),
              {QStringLiteral("--http"), QStringLiteral("0"), QStringLiteral("--watch"),
               links + QStringLiteral("/*"), QStringLiteral("--log"),
               dir.filePath(QStringLiteral("results.jsonl")), imagePath});
    QByteArray err;
    const QString url = servingUrl(cli, &err);
    if (url.isEmpty()) {
        std::fprintf(stderr, "vorbyupdate_webbench: vorbyupdate-cli did not serve: %s\n",
                     err.constData());
        return 1;
    }
    const quint16 port = quint16(QUrl(url).port());
    std::printf("a shift of %d boards: one vorby-devsim --devices %d --links DIR --cycle %s, "
                "vorbyupdate-cli --watch --http --log; at each point the line taken away, %d "
                "requests a path at %d/s\n\n",
                boards, kSockets, kCycleS, kCostRequests, kCostPerSecond);
    std::vector<Cost> costs;
    int passed = 0;
    for (const int at : {kFewBoards, boards}) {
        QElapsedTimer stalled;
        stalled.start();
        while (passed < at && stalled.elapsed() < kShiftStallMs) {
            if (!sim->canReadLine() && !sim->waitForReadyRead(kShiftStallMs))
                break;
            while (sim->canReadLine() && passed < at) {
                if (kSummary.match(QString::fromLocal8Bit(sim->readLine()).trimmed()).hasMatch()) {
                    ++passed;
                    stalled.restart();
                }
            }
        }
        if (passed < at) {
            std::fprintf(stderr, "vorbyupdate_webbench: the line stopped after %d boards\n",
                         passed);
            cli.kill();
            return 1;
        }
        // The line goes (its boards with it) while the station is measured
        // idle; a new one takes its place for the rest of the shift.
        ::kill(pid_t(sim->processId()), SIGTERM);
        sim->waitForFinished(kStartMs);
        QThread::msleep(kIdleAfterPauseMs);
        costs.push_back(measureCost(cli.processId(), port, passed));
        if (at == kFewBoards) {
            sim = std::make_unique<QProcess>();
            if (!startLine(*sim, links, kSockets, kCycleS, kStartMs)) {
                std::fprintf(stderr, "vorbyupdate_webbench: vorby-devsim gave no paths\n");
                cli.kill();
                return 1;
            }
        }
    }
    ::kill(pid_t(cli.processId()), SIGINT);
    cli.waitForFinished(kStartMs);

    std::printf("| path | CPU ms/request after %d boards | after %d | ratio |\n"
                "|------|------:|------:|------:|\n",
                costs.front().boards, costs.back().boards);
    bool met = true;
    for (size_t i = 0; i < size_t(kCostPaths.size()); ++i) {
        const double few = costs.front().msPerRequest.at(i);
        const double many = costs.back().msPerRequest.at(i);
        const double ratio = many / few;
        if (i < 2)
            met = met && ratio <= kCostTarget;
        std::printf("| `%s` | %.3f (%d answered) | %.3f (%d answered) | %.2f |\n",
                    kCostPaths.at(int(i)).constData(), few, costs.front().answered.at(i), many,
                    costs.back().answered.at(i), ratio);
    }
    std::printf("\nidle CPU of the station: %.1f ms/s after %d boards, %.1f ms/s after %d\n",
                costs.front().idleMsPerS, costs.front().boards, costs.back().idleMsPerS,
                costs.back().boards);
    std::printf("/metrics and /api/status after %d boards within %.1fx of after %d: %s\n",
                costs.back().boards, kCostTarget, costs.front().boards, met ? "met" : "MISSED");
    return met ? 0 : 3;
}

double median(std::vector<double> values)
{
    std::sort(values.begin(), values.end());
    const size_t n = values.size();
    return n % 2 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2;
}

} // namespace

int main(int argc, char *argv[])
{
    QCoreApplication app(argc, argv);
    qint64 size = kDefaultSize;
    int passes = kDefaultPasses;
    bool cost = false;
    int boards = kDefaultShiftBoards;
    const QStringList args = app.arguments().mid(1);
    for (int i = 0; i < args.size(); ++i) {
        const bool hasValue = i + 1 < args.size();
        if (args.at(i) == QStringLiteral("--size") && hasValue) {
            size = args.at(++i).toLongLong();
        } else if (args.at(i) == QStringLiteral("--passes") && hasValue) {
            passes = args.at(++i).toInt();
        } else if (args.at(i) == QStringLiteral("--cost")) {
            cost = true;
        } else if (args.at(i) == QStringLiteral("--boards") && hasValue) {
            boards = args.at(++i).toInt();
        } else {
            std::fprintf(stderr, "usage: vorbyupdate_webbench [--size BYTES] [--passes N]\n"
                                 "       vorbyupdate_webbench --cost [--boards N]\n");
            return 2;
        }
    }
    if (cost) {
        if (boards <= kFewBoards) {
            std::fprintf(stderr, "vorbyupdate_webbench: --boards wants more than %d\n", kFewBoards);
            return 2;
        }
        return runCost(boards);
    }
    if (size <= 0 || passes <= 0) {
        std::fprintf(stderr, "vorbyupdate_webbench: --size and --passes want a positive number\n");
        return 2;
    }

    QTemporaryDir dir;
    const QString imagePath = dir.filePath(QStringLiteral("fw.vyf"));
    const QByteArray image = randomImage(size, kImageSeed);
    if (!writeImageFile(imagePath, image)) {
        std::fprintf(stderr, "vorbyupdate_webbench: cannot write the image\n");
        return 1;
    }
    const QByteArray sha256 =
        QCryptographicHash::hash(paddedImage(image), QCryptographicHash::Sha256).toHex();

    std::printf("%d paced devices of one vorby-devsim, one vorbyupdate-cli --http, a %lld-byte "
                "image; quiet and flooded passes alternate (%d each); flood: %d requests/s "
                "(/api/status, /, /metrics, a new connection each), %d connections that never "
                "send, one that never reads\n\n",
                kDevices, size, passes, kFloodPerSecond, kHeldClients);
    std::printf("| pass | web face | wall s | flood requests sent | answered | sent/s |\n"
                "|-----:|----------|-------:|--------------------:|---------:|-----------:|\n");
    std::vector<double> quiet;
    std::vector<double> flooded;
    for (int i = 0; i < passes * 2; ++i) {
        const bool flood = i % 2 == 1;
        const Pass pass = runPass(imagePath, sha256, flood);
        if (!pass.ok) {
            std::fprintf(stderr, "vorbyupdate_webbench: %s\n", qPrintable(pass.error));
            return 1;
        }
        (flood ? flooded : quiet).push_back(pass.seconds);
        std::printf("| %d | %s | %.2f | %lld | %lld | %.0f |\n", i + 1, flood ? "flooded" : "quiet",
                    pass.seconds, pass.sent, pass.answered,
                    flood ? double(pass.sent) / pass.seconds : 0.0);
        std::fflush(stdout);
    }
    const double ratio = median(flooded) / median(quiet);
    std::printf("\nmedian wall time: quiet %.2f s, flooded %.2f s; flooded / quiet %.3f "
                "(goal <= %.2f): %s\n",
                median(quiet), median(flooded), ratio, kTimeTarget,
                ratio <= kTimeTarget ? "met" : "MISSED");
    return ratio <= kTimeTarget ? 0 : 3;
}
