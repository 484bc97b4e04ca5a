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
// wall time over the quiet passes'; the goal is at most kTimeTarget, every
// device ending with the image and, beside every load but the flood (which
// spends the gate's connections a second), every scrape answered. Each
// pass also gives the station's
// resident memory at its largest, sampled as the pass runs.
//
// --behind N runs the same passes on a station with a shift behind it: one
// `vorbyupdate-cli --http 0 --watch 'DIR/*' --log` first updates N boards
// of a production line (`vorby-devsim --devices 8 --links DIR --cycle 0.2`,
// the image of --size), so that its log and its /api/results and
// /results.csv hold N records; the line goes, and each pass puts 8 paced
// boards (`vorby-devsim --devices 8 --pace --links DIR`) in DIR, from their
// coming to the station's last result. A loaded pass's load begins
// kLeadMs before the boards.
//
// --cost plays a shift instead: the same station and line, 64-byte image.
// After kFewBoards boards and again after --boards (10,000 by default), the
// line is taken away until the station is idle (a new one goes on with the
// shift after the first), and each path is asked kCostRequests times,
// kCostPerSecond a second; the CPU time of the station's thread over them,
// less what it spends idle over as long, over the requests answered, is a
// request's cost. The goal: the long shift's within kCostTarget of the
// short one's for /metrics and /api/status.
//
//   vorbyupdate_webbench [--size BYTES] [--passes N] [--behind N]
//   vorbyupdate_webbench --cost [--boards N]

#include "eventwait.h"
#include "firmwareimage.h"
#include "httpgate.h"
#include "portreport.h"
#include "processlines.h"

#include <QCoreApplication>
#include <QCryptographicHash>
#include <QElapsedTimer>
#include <QFile>
#include <QJsonDocument>
#include <QJsonObject>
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
#include <functional>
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
    // The load spends the gate's connections a second, which the scraper
    // shares: it may miss scrapes. Under any other every scrape is answered.
    bool spendsBudget;
};
constexpr LoadKind kLoads[] = {
    {Load::quiet, "quiet", false},
    {Load::flood, "flood 1000/s", true},
    {Load::rate, "50 requests/s", false},
    {Load::nonReading, "32 not reading /results.csv", false},
    {Load::screens, "8 screens 1/s", false},
    {Load::slow, "32 slow heads", false},
};
constexpr int kRatePerSecond = 50;
constexpr int kHolders = 32;
constexpr int kScreens = 8;
constexpr int kSlowByteMs = 2000;
constexpr int kComeBackMs = 100; // a dropped holder connects again after this
// --behind: a load begins this long before the boards come, so that they
// meet it going on: the clients that do not read dropped at the gate's
// answer time-out and back.
constexpr int kLeadMs = HttpGate::kAnswerTimeoutMs + 2000;

struct Pass
{
    Load load = Load::quiet;
    double seconds = 0;
    qint64 sent = 0;      // requests the load sent
    qint64 answered = 0;  // ...and that got a whole answer
    qint64 scrapes = 0;   // the scraper's requests
    qint64 scraped = 0;   // ...answered
    qint64 peakRssKb = 0; // the station's resident memory at its largest
    int updated = 0;      // boards that ended with the image, of kDevices
    bool ok = false;
    QString error;
};

// One request on a connection of its own, read to the server's close: the
// bytes of the answer (0: none came).
qint64 request(quint16 port, const QByteArray &path)
{
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return 0;
    const timeval limit = {kRequestTimeoutS, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
    sockaddr_in address = {};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    qint64 received = 0;
    if (::connect(fd, reinterpret_cast<const sockaddr *>(&address), sizeof address) == 0) {
        const QByteArray text =
            "GET " + path + " HTTP/1.1\r\nHost: 127.0.0.1:" + QByteArray::number(port) + "\r\n\r\n";
        if (::send(fd, text.constData(), size_t(text.size()), MSG_NOSIGNAL) == text.size()) {
            char buffer[4096];
            ssize_t n = 0;
            while ((n = ::recv(fd, buffer, sizeof buffer, 0)) > 0)
                received += n;
        }
    }
    ::close(fd);
    return received;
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
            if (request(port, paths.at(int(i % paths.size()))) > 0)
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

// Runs the event loop (the holders' sockets with it) until done() or ms,
// keeping the resident memory of the station (pid) at its largest in
// pass.peakRssKb; true when done() came.
template <typename Done> bool watchStation(Pass &pass, qint64 pid, Done done, int ms)
{
    return waitUntil(
        [&] {
            pass.peakRssKb = std::max(pass.peakRssKb, residentKb(pid));
            return done();
        },
        ms);
}

// What the clients of a pass sent and had answered.
void countClients(Pass &pass, const Clients *clients)
{
    if (!clients)
        return;
    if (clients->requests) {
        pass.sent = clients->requests->sentCount();
        pass.answered = clients->requests->answeredCount();
    }
    pass.scrapes = clients->scraper.sentCount();
    pass.scraped = clients->scraper.answeredCount();
}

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

// The boards of sim's summaries (printed once it has ended) that received
// the image whose hash is sha256.
int boardsWithImage(QProcess &sim, const QByteArray &sha256)
{
    int with = 0;
    for (const QByteArray &line : sim.readAllStandardOutput().split('\n')) {
        if (kSummary.match(QString::fromLocal8Bit(line).trimmed()).captured(1).toLatin1() == sha256)
            ++with;
    }
    return with;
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
    watchStation(
        pass, cli.processId(), [&] { return cli.state() == QProcess::NotRunning; }, kPassLimitMs);
    pass.seconds = double(clock.nsecsElapsed()) / 1e9;
    countClients(pass, clients.get());
    clients.reset();
    if (cli.state() != QProcess::NotRunning) {
        pass.error = QStringLiteral("vorbyupdate-cli did not end");
        cli.kill();
        return pass;
    }
    sim.waitForFinished(kStartMs);
    pass.updated = boardsWithImage(sim, sha256);
    pass.ok = true;
    return pass;
}

// A station on a shift: one vorbyupdate-cli --http 0 --watch 'DIR/*' --log
// --json, whichever line is in DIR, its summaries to a file that the
// benchmark reads as they come (a pipe it did not empty as fast would hold
// the station).
class ShiftStation
{
public:
    ShiftStation(const QTemporaryDir &dir, const QString &imagePath)
        : links(dir.filePath(QStringLiteral("line"))),
          summaries(dir.filePath(QStringLiteral("summaries.jsonl")))
    {
        cli.setStandardOutputFile(summaries.fileName());
        cli.start(QStringLiteral(VORBY_CLI),
                  {QStringLiteral("--http"), QStringLiteral("0"), QStringLiteral("--watch"),
                   links + QStringLiteral("/*"), QStringLiteral("--log"),
                   dir.filePath(QStringLiteral("results.jsonl")), QStringLiteral("--json"),
                   imagePath});
        QByteArray err;
        const QString url = servingUrl(cli, &err);
        if (url.isEmpty())
            problem =
                QStringLiteral("vorbyupdate-cli did not serve: ") + QString::fromLocal8Bit(err);
        else if (!summaries.open(QIODevice::ReadOnly))
            problem = QStringLiteral("cannot read the summaries of vorbyupdate-cli");
        else
            port = quint16(QUrl(url).port());
    }
    ~ShiftStation()
    {
        ::kill(pid_t(cli.processId()), SIGINT);
        if (!cli.waitForFinished(kStartMs))
            cli.kill();
    }

    // Empty while all is well; else what went wrong.
    QString error() const { return problem; }
    quint16 httpPort() const { return port; }
    qint64 pid() const { return cli.processId(); }
    // The folder of the boards' links.
    QString linkFolder() const { return links; }
    int passed() const { return boardsPassed; }

    // Plays a production line (startLine: kSockets sockets, kCycleS) until
    // boards boards in all have passed, then takes it away, its boards with
    // it; false when it stopped first.
    bool playTo(int boards)
    {
        QProcess sim;
        if (!startLine(sim, links, kSockets, kCycleS, kStartMs)) {
            problem = QStringLiteral("vorby-devsim gave no paths");
            return false;
        }
        QElapsedTimer stalled;
        stalled.start();
        while (boardsPassed < boards && stalled.elapsed() < kShiftStallMs) {
            if (!sim.canReadLine() && !sim.waitForReadyRead(kShiftStallMs))
                break;
            while (sim.canReadLine() && boardsPassed < boards) {
                if (kSummary.match(QString::fromLocal8Bit(sim.readLine()).trimmed()).hasMatch()) {
                    ++boardsPassed;
                    stalled.restart();
                }
            }
        }
        ::kill(pid_t(sim.processId()), SIGTERM);
        sim.waitForFinished(kStartMs);
        if (boardsPassed < boards) {
            problem = QStringLiteral("the line stopped after %1 boards").arg(boardsPassed);
            return false;
        }
        return true;
    }

    // The results of the summaries printed since the last call ("updated",
    // "left-alone", ...), oldest first.
    QStringList newResults()
    {
        pending += summaries.readAll();
        QStringList results;
        qsizetype end = 0;
        while ((end = pending.indexOf('\n')) >= 0) {
            results << QJsonDocument::fromJson(pending.left(end))
                           .object()
                           .value(QStringLiteral("result"))
                           .toString();
            pending.remove(0, end + 1);
        }
        return results;
    }

private:
    QProcess cli;
    QString links;
    QFile summaries;
    QByteArray pending; // a summary not yet whole
    quint16 port = 0;
    int boardsPassed = 0;
    QString problem;
};

// One pass of --behind: kDevices paced boards in the shift station's
// folder, with load on the station, the load begun kLeadMs before.
Pass runBehindPass(ShiftStation &station, const QByteArray &sha256, Load load)
{
    Pass pass;
    pass.load = load;
    std::unique_ptr<Clients> clients;
    if (load != Load::quiet) {
        clients = std::make_unique<Clients>(station.httpPort(), load);
        watchStation(
            pass, station.pid(), [] { return false; }, kLeadMs);
    }
    station.newResults();
    QProcess sim;
    sim.start(QStringLiteral(VORBY_DEVSIM),
              {QStringLiteral("--quiet"), QStringLiteral("--devices"), QString::number(kDevices),
               QStringLiteral("--pace"), QStringLiteral("--links"), station.linkFolder()});
    QElapsedTimer clock;
    clock.start();
    if (readLines(sim, kDevices, kStartMs).size() < kDevices) {
        pass.error = QStringLiteral("vorby-devsim gave no paths");
        return pass;
    }
    // A board ends with its result; one answering again within the settle
    // time after its update is left alone, and that is no end of a board.
    int ended = 0;
    const bool allEnded = watchStation(
        pass, station.pid(),
        [&] {
            for (const QString &result : station.newResults())
                ended += result == PortReport::resultName(PortReport::Result::leftAlone) ? 0 : 1;
            return ended >= kDevices;
        },
        kPassLimitMs);
    pass.seconds = double(clock.nsecsElapsed()) / 1e9;
    countClients(pass, clients.get());
    clients.reset();
    ::kill(pid_t(sim.processId()), SIGINT);
    if (!sim.waitForFinished(kStartMs) || !allEnded) {
        pass.error = QStringLiteral("the station ended %1 of %2 boards").arg(ended).arg(kDevices);
        sim.kill();
        return pass;
    }
    pass.updated = boardsWithImage(sim, sha256);
    // The station has seen the boards go before the next pass.
    QThread::msleep(kIdleAfterPauseMs);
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

// A shift through one station, measured idle after kFewBoards and after
// boards to measure what a request costs.
int runCost(int boards)
{
    QTemporaryDir dir;
    const QString imagePath = dir.filePath(QStringLiteral("fw.vyf"));
    if (!writeImageFile(imagePath, randomImage(kShiftImageSize, kImageSeed))) {
        std::fprintf(stderr, "vorbyupdate_webbench: cannot write the image\n");
        return 1;
    }
    ShiftStation station(dir, imagePath);
    if (!station.error().isEmpty()) {
        std::fprintf(stderr, "vorbyupdate_webbench: %s\n", qPrintable(station.error()));
        return 1;
    }
    std::printf("a shift of %d boards: one vorby-devsim --devices %d --links DIR --cycle %s, "
                "vorbyupdate-cli --watch --http --log; at each point the line taken away, %d "
                "requests a path at %d/s\n\n",
                boards, kSockets, kCycleS, kCostRequests, kCostPerSecond);
    std::vector<Cost> costs;
    for (const int at : {kFewBoards, boards}) {
        // The line goes (its boards with it) while the station is measured
        // idle; a new one takes its place for the rest of the shift.
        if (!station.playTo(at)) {
            std::fprintf(stderr, "vorbyupdate_webbench: %s\n", qPrintable(station.error()));
            return 1;
        }
        QThread::msleep(kIdleAfterPauseMs);
        costs.push_back(measureCost(station.pid(), station.httpPort(), station.passed()));
    }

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

// Rounds of kLoads, each pass run by pass(): a row a pass, then each load
// against the quiet passes. 0: every goal met; 3: one missed; 1: a pass
// could not run.
int runLoads(int rounds, const std::function<Pass(Load)> &pass)
{
    std::printf("| pass | load | wall s | boards updated | requests sent | answered | scrapes "
                "answered | station RSS peak MiB |\n"
                "|-----:|------|-------:|---------------:|--------------:|---------:|---------"
                "--------:|--------------------:|\n");
    std::map<Load, std::vector<Pass>> passes;
    int number = 0;
    for (int round = 0; round < rounds; ++round) {
        for (const LoadKind &kind : kLoads) {
            const Pass p = pass(kind.load);
            if (!p.ok) {
                std::fprintf(stderr, "vorbyupdate_webbench: %s: %s\n", kind.name,
                             qPrintable(p.error));
                return 1;
            }
            passes[kind.load].push_back(p);
            std::printf("| %d | %s | %.2f | %d of %d | %lld | %lld | %lld of %lld | %.1f |\n",
                        ++number, kind.name, p.seconds, p.updated, kDevices, p.sent, p.answered,
                        p.scraped, p.scrapes, double(p.peakRssKb) / 1024);
            std::fflush(stdout);
        }
    }
    const auto medianSeconds = [&](Load load) {
        std::vector<double> seconds;
        for (const Pass &p : passes[load])
            seconds.push_back(p.seconds);
        return median(seconds);
    };
    const double quiet = medianSeconds(Load::quiet);
    std::printf("\nmedian wall time, quiet %.2f s; goal for each load <= %.2fx, every board "
                "updated, every scrape answered but beside the flood:\n\n"
                "| load | median s | over quiet | boards failed | scrapes answered | station RSS "
                "peak MiB | goal |\n"
                "|------|---------:|-----------:|--------------:|-----------------:|------------"
                "--------:|------|\n",
                quiet, kTimeTarget);
    bool met = true;
    for (const LoadKind &kind : kLoads) {
        int failed = 0;
        qint64 scrapes = 0;
        qint64 scraped = 0;
        qint64 peakKb = 0;
        for (const Pass &p : passes[kind.load]) {
            failed += kDevices - p.updated;
            scrapes += p.scrapes;
            scraped += p.scraped;
            peakKb = std::max(peakKb, p.peakRssKb);
        }
        const double ratio = medianSeconds(kind.load) / quiet;
        const bool good =
            ratio <= kTimeTarget && failed == 0 && (kind.spendsBudget || scraped == scrapes);
        met = met && good;
        std::printf("| %s | %.2f | %.3f | %d | %lld of %lld | %.1f | %s |\n", kind.name,
                    medianSeconds(kind.load), ratio, failed, scraped, scrapes,
                    double(peakKb) / 1024, good ? "met" : "MISSED");
    }
    return met ? 0 : 3;
}

// --behind: a shift of boards boards through one station, then the loads'
// passes on the same station, each with kDevices paced boards.
int runBehind(int boards, int rounds, const QString &imagePath, const QByteArray &sha256,
              qint64 size)
{
    QTemporaryDir dir;
    QElapsedTimer shift;
    shift.start();
    ShiftStation station(dir, imagePath);
    if (!station.error().isEmpty() || !station.playTo(boards)) {
        std::fprintf(stderr, "vorbyupdate_webbench: %s\n", qPrintable(station.error()));
        return 1;
    }
    const double shiftS = double(shift.elapsed()) / 1000;
    QThread::msleep(kIdleAfterPauseMs);
    // The records are asked for once here, after the shift, as a screen
    // would; the passes meet the station after that.
    const double shiftRssMiB = double(residentKb(station.pid())) / 1024;
    const qint64 csvBytes = request(station.httpPort(), "/results.csv");
    const qint64 resultsBytes = request(station.httpPort(), "/api/results");
    const double askedRssMiB = double(residentKb(station.pid())) / 1024;
    std::printf("a shift of %d boards in %.0f s through one vorbyupdate-cli --watch --http --log "
                "(a %lld-byte image; one vorby-devsim --devices %d --links DIR --cycle %s), then "
                "in each pass %d paced boards of one vorby-devsim --links DIR on the same "
                "station; a loaded pass's load begins %.0f s before the boards; a scraper asks "
                "/metrics every second in every loaded pass; %d rounds\n\n"
                "after the shift: station RSS %.1f MiB; the answers to /results.csv %lld bytes, "
                "/api/results %lld bytes; then station RSS %.1f MiB\n\n",
                station.passed(), shiftS, size, kSockets, kCycleS, kDevices, kLeadMs / 1000.0,
                rounds, shiftRssMiB, csvBytes, resultsBytes, askedRssMiB);
    return runLoads(rounds, [&](Load load) { return runBehindPass(station, sha256, load); });
}

} // namespace

int main(int argc, char *argv[])
{
    QCoreApplication app(argc, argv);
    qint64 size = kDefaultSize;
    int passes = kDefaultPasses;
    bool cost = false;
    int boards = kDefaultShiftBoards;
    int behind = 0;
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
        } else if (args.at(i) == QStringLiteral("--behind") && hasValue) {
            behind = args.at(++i).toInt();
            if (behind <= 0) {
                std::fprintf(stderr, "vorbyupdate_webbench: --behind wants a positive number\n");
                return 2;
            }
        } else {
            std::fprintf(stderr,
                         "usage: vorbyupdate_webbench [--size BYTES] [--passes N] [--behind N]\n"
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
    if (behind > 0)
        return runBehind(behind, passes, imagePath, sha256, size);

    std::printf("%d paced devices of one vorby-devsim, one vorbyupdate-cli --http, a %lld-byte "
                "image; the loads in turn, %d rounds; a scraper asks /metrics every second in "
                "every loaded pass\n\n",
                kDevices, size, passes);
    return runLoads(passes, [&](Load load) { return runPass(imagePath, sha256, load); });
}
