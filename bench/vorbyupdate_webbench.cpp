// vorbyupdate_webbench: does a flood of HTTP requests slow the devices of a
// station that serves --http? And does a request cost more as the shift
// behind the station grows?
//
// One `vorby-devsim --devices 8 --pace` serves 8 paced pseudo-terminals and
// one `vorbyupdate-cli --http 0` updates them all. Passes go round the
// loads: quiet (nobody asks the web face anything), then each of kLoads
// (a flood of 1000 requests a second with idle and non-reading connections
// beside; 50 requests a second; 32 clients that ask for /results.csv and
// never read; 8 screens polling every second; 32 slow clients sending their
// head a byte every 2 s). In every loaded pass a scraper asks /metrics once
// a second on a connection of its own. The figure is each load's median
// wall time over the quiet passes'; the goal is at most kTimeTarget, and
// every device must end with the image. Each pass also gives the station's
// resident memory at its largest, sampled as the pass runs.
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
#include <QTimer>
#include <QUrl>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <map>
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

// What clients do to the station during a pass.
enum class Load
{
    quiet,      // nothing
    flood,      // kFloodPerSecond requests a second, kHeldClients idle, one not reading
    rate,       // kRatePerSecond requests a second
    nonReading, // kHolders ask for /results.csv and never read
    screens,    // kScreens ask for /api/status every second
    slow        // kHolders send a head a byte every kSlowByteMs
};
struct LoadKind
{
    Load load;
    const char *name;
};
constexpr LoadKind kLoads[] = {
    {Load::quiet, "quiet"},           {Load::flood, "flood 1000/s"},
    {Load::rate, "50 requests/s"},    {Load::nonReading, "32 not reading /results.csv"},
    {Load::screens, "8 screens 1/s"}, {Load::slow, "32 slow heads"},
};
constexpr int kRatePerSecond = 50;
constexpr int kHolders = 32;
constexpr int kScreens = 8;
constexpr int kSlowByteMs = 2000;
constexpr int kComeBackMs = 100; // a dropped holder connects again after this

struct Pass
{
    Load load = Load::quiet;
    double seconds = 0;
    qint64 sent = 0;      // requests the load sent
    qint64 answered = 0;  // ...and that got a whole answer
    qint64 scrapes = 0;   // the scraper's requests
    qint64 scraped = 0;   // ...answered
    qint64 peakRssKb = 0; // the station's resident memory at its largest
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

// Requests on a schedule: threads threads, each sending its share of
// perSecond requests a second (late ones go at once, so that the rate is
// per second of wall time), each on a new connection, read to the end.
class Requests
{
public:
    Requests(quint16 port, int perSecond, int threads, const QByteArrayList &paths)
    {
        for (int t = 0; t < threads; ++t)
            running.emplace_back([=] { run(port, perSecond, threads, paths, t); });
    }
    ~Requests()
    {
        stopping = true;
        for (std::thread &t : running)
            t.join();
    }
    qint64 sentCount() const { return sent; }
    qint64 answeredCount() const { return answered; }

private:
    void run(quint16 port, int perSecond, int threads, const QByteArrayList &paths, int thread)
    {
        using Clock = std::chrono::steady_clock;
        const auto step = std::chrono::nanoseconds(1000000000LL * threads / perSecond);
        auto next = Clock::now();
        for (qint64 i = thread; !stopping; i += threads) {
            std::this_thread::sleep_until(next);
            next += step;
            ++sent;
            if (request(port, paths.at(int(i % paths.size()))))
                ++answered;
        }
    }

    std::vector<std::thread> running;
    std::atomic<bool> stopping{false};
    std::atomic<qint64> sent{0};
    std::atomic<qint64> answered{0};
};

// Connections that hold a place: connect and never send, send a head a
// byte at a time, or ask and never read. One the station drops connects
// again a moment later.
class Holders
{
public:
    enum class Kind
    {
        idle,
        slow,
        nonReading
    };
    Holders(quint16 port, Kind kind, int count) : port(port), kind(kind)
    {
        head = "GET " + QByteArray(kind == Kind::nonReading ? "/results.csv" : "/metrics") +
               " HTTP/1.1\r\nHost: 127.0.0.1:" + QByteArray::number(port) + "\r\n\r\n";
        for (int i = 0; i < count; ++i) {
            sockets.push_back(std::make_unique<QTcpSocket>());
            QTcpSocket *socket = sockets.back().get();
            // Qt reads no more than this: the rest stays in the kernel's
            // buffers, unread.
            socket->setReadBufferSize(1);
            QObject::connect(socket, &QTcpSocket::connected, socket, [this, socket] {
                sentOf[socket] = 0;
                if (this->kind == Kind::nonReading)
                    socket->write(head);
            });
            QObject::connect(socket, &QTcpSocket::disconnected, socket, [this, socket] {
                QTimer::singleShot(kComeBackMs, socket, [this, socket] { connectAgain(socket); });
            });
            connectAgain(socket);
        }
        if (kind == Kind::slow) {
            drip.setInterval(kSlowByteMs);
            QObject::connect(&drip, &QTimer::timeout, [this] {
                for (const auto &socket : sockets) {
                    if (socket->state() != QAbstractSocket::ConnectedState)
                        continue;
                    qsizetype &at = sentOf[socket.get()];
                    if (at < head.size())
                        socket->write(head.mid(at++, 1));
                }
            });
            drip.start();
        }
    }

private:
    void connectAgain(QTcpSocket *socket)
    {
        if (socket->state() == QAbstractSocket::UnconnectedState)
            socket->connectToHost(QHostAddress::LocalHost, port);
    }

    quint16 port;
    Kind kind;
    QByteArray head;
    std::vector<std::unique_ptr<QTcpSocket>> sockets;
    std::map<QTcpSocket *, qsizetype> sentOf;
    QTimer drip;
};

// A load on the station at port, with the scraper beside it.
struct Clients
{
    Clients(quint16 port, Load load) : scraper(port, 1, 1, {"/metrics"})
    {
        switch (load) {
        case Load::quiet:
            break;
        case Load::flood:
            requests =
                std::make_unique<Requests>(port, kFloodPerSecond, kFloodThreads, kFloodPaths);
            idle = std::make_unique<Holders>(port, Holders::Kind::idle, kHeldClients);
            holders = std::make_unique<Holders>(port, Holders::Kind::nonReading, 1);
            break;
        case Load::rate:
            requests = std::make_unique<Requests>(port, kRatePerSecond, 1, kFloodPaths);
            break;
        case Load::nonReading:
            holders = std::make_unique<Holders>(port, Holders::Kind::nonReading, kHolders);
            break;
        case Load::screens:
            requests = std::make_unique<Requests>(port, kScreens, 1, QByteArrayList{"/api/status"});
            break;
        case Load::slow:
            holders = std::make_unique<Holders>(port, Holders::Kind::slow, kHolders);
            break;
        }
    }
    Requests scraper;
    std::unique_ptr<Requests> requests;
    std::unique_ptr<Holders> idle;
    std::unique_ptr<Holders> holders;
};

// The address cli says it serves at; empty, with what it said in *err,
// when it does not within kStartMs.
// The process's resident memory now, in KiB (0 once it is gone): what a
// client that does not read makes the station hold shows here.
qint64 residentKb(qint64 pid)
{
    QFile status(QStringLiteral("/proc/%1/status").arg(pid));
    if (!status.open(QIODevice::ReadOnly))
        return 0;
    for (const QByteArray &line : status.readAll().split('\n')) {
        if (line.startsWith("VmRSS:"))
            return line.mid(6).trimmed().split(' ').value(0).toLongLong();
    }
    return 0;
}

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

Pass runPass(const QString &imagePath, const QByteArray &sha256, Load load)
{
    Pass pass;
    pass.load = load;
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
    std::unique_ptr<Clients> clients;
    if (load != Load::quiet)
        clients = std::make_unique<Clients>(quint16(QUrl(url).port()), load);
    QByteArray out;
    waitUntil(
        [&] {
            out += cli.readAllStandardOutput();
            pass.peakRssKb = std::max(pass.peakRssKb, residentKb(cli.processId()));
            return cli.state() == QProcess::NotRunning;
        },
        kPassLimitMs);
    pass.seconds = double(clock.nsecsElapsed()) / 1e9;
    if (clients) {
        if (clients->requests) {
            pass.sent = clients->requests->sentCount();
            pass.answered = clients->requests->answeredCount();
        }
        pass.scrapes = clients->scraper.sentCount();
        pass.scraped = clients->scraper.answeredCount();
    }
    clients.reset();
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
                "image; the loads in turn, %d rounds; a scraper asks /metrics every second in "
                "every loaded pass\n\n",
                kDevices, size, passes);
    std::printf("| pass | load | wall s | requests sent | answered | scrapes answered | station "
                "RSS peak MiB |\n"
                "|-----:|------|-------:|--------------:|---------:|-----------------:|------------"
                "----:|\n");
    std::map<Load, std::vector<double>> seconds;
    int number = 0;
    for (int round = 0; round < passes; ++round) {
        for (const LoadKind &kind : kLoads) {
            const Pass pass = runPass(imagePath, sha256, kind.load);
            if (!pass.ok) {
                std::fprintf(stderr, "vorbyupdate_webbench: %s: %s\n", kind.name,
                             qPrintable(pass.error));
                return 1;
            }
            seconds[kind.load].push_back(pass.seconds);
            std::printf("| %d | %s | %.2f | %lld | %lld | %lld of %lld | %.1f |\n", ++number,
                        kind.name, pass.seconds, pass.sent, pass.answered, pass.scraped,
                        pass.scrapes, double(pass.peakRssKb) / 1024);
            std::fflush(stdout);
        }
    }
    const double quiet = median(seconds[Load::quiet]);
    bool met = true;
    std::printf("\nmedian wall time, quiet %.2f s; goal for each load <= %.2fx:\n", quiet,
                kTimeTarget);
    for (const LoadKind &kind : kLoads) {
        if (kind.load == Load::quiet)
            continue;
        const double ratio = median(seconds[kind.load]) / quiet;
        met = met && ratio <= kTimeTarget;
        std::printf("- %s: %.2f s, %.3fx: %s\n", kind.name, median(seconds[kind.load]), ratio,
                    ratio <= kTimeTarget ? "met" : "MISSED");
    }
    return met ? 0 : 3;
}
