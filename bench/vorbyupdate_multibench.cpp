// vorbyupdate_multibench: what does updating many devices at once cost the
// host, and does it slow any of them down?
//
// For 1, 8, 32 and 64 devices: one `vorby-devsim --devices N --pace` serves N
// paced pseudo-terminals (57600 baud each way) and one vorbyupdate-cli
// updates all of them with the same image. Every device must end with the
// image (the hash the simulator prints against the file's). Three passes per
// N, each against a fresh simulator:
//   - the host timed: wall time, CPU (user + system, from wait4's rusage) and
//     peak RSS (ru_maxrss), and how often it slept (ru_nvcsw);
//   - the host under `strace -f -c` (when strace is installed), for its
//     system calls; strace slows it, so nothing else is taken from this pass;
//   - the bare answering loop of bench/floorhost.* as the host instead, one
//     thread per line in one process (this program's hidden --floor-host
//     mode), its CPU taken from wait4's rusage the same way.
// A round is one data request answered: image bytes / 4 per device, times N.
// A pass still running 10 minutes plus four times the image's wire time after
// it started has hung: its children are killed and the benchmark ends saying
// which one was still running.
//
//   vorbyupdate_multibench [--size BYTES]

#include "firmwareimage.h"
#include "floorhost.h"
#include "hostclock.h"

#include <QByteArray>
#include <QCryptographicHash>
#include <QFile>
#include <QRegularExpression>
#include <QString>
#include <QStringList>
#include <QTemporaryDir>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

extern char **environ;

namespace {

constexpr long long kDefaultSize = 8 * 1024;
constexpr int kCounts[] = {1, 8, 32, 64};
constexpr double kCpuTarget = 1.5;   // host CPU per round over the bare loop's
constexpr double kTimeTarget = 1.10; // 64 devices' wall time over one's
constexpr double kRssTargetKb = 256; // peak RSS growth per extra device
constexpr int kBytesPerRound = 4;    // one data packet's image bytes
constexpr quint32 kImageSeed = 0x5EED;
constexpr int kExitError = 1;
constexpr int kExitMissed = 2;
const char *const kFloorHostOption = "--floor-host";
// A pass's time limit: kLimitBaseS plus kLimitWireFactor times the image's
// wire time, so that a large --size is not cut short.
constexpr unsigned kLimitBaseS = 10 * 60;
constexpr double kLimitWireFactor = 4;

// The running pass's children for onTimeLimit(): a pid from its spawn until
// it has exited. Cleared before the child is reaped, so that it still names
// this child (a zombie at worst) when the handler kills it.
volatile std::sig_atomic_t gSimPid = 0;
volatile std::sig_atomic_t gHostPid = 0;
volatile std::sig_atomic_t gTimedOut = 0;
volatile std::sig_atomic_t gHostRanOut = 0; // the host was still running at the limit

// SIGALRM at a pass's time limit: ends whatever of it still runs, so that the
// reads of the simulator's output and the waits for the children return.
void onTimeLimit(int)
{
    gTimedOut = 1;
    gHostRanOut = gHostPid > 0;
    if (gHostPid > 0)
        ::kill(gHostPid, SIGKILL);
    if (gSimPid > 0)
        ::kill(gSimPid, SIGKILL);
}

unsigned passLimitS(long long size)
{
    return kLimitBaseS + unsigned(kLimitWireFactor * wireSeconds(size));
}

double nsOf(const timeval &t)
{
    return double(t.tv_sec) * 1e9 + double(t.tv_usec) * 1e3;
}

struct Child
{
    pid_t pid = -1;
    int status = 0;
    rusage usage = {};
};

// Starts argv with stdout on outFd (and stderr too when errToOut).
bool spawn(Child &child, const std::vector<std::string> &argv, int outFd, bool errToOut)
{
    std::vector<char *> args;
    for (const std::string &a : argv)
        args.push_back(const_cast<char *>(a.c_str()));
    args.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, outFd, STDOUT_FILENO);
    if (errToOut)
        posix_spawn_file_actions_adddup2(&actions, outFd, STDERR_FILENO);
    const int failed = posix_spawn(&child.pid, args[0], &actions, nullptr, args.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (failed != 0)
        std::fprintf(stderr, "vorbyupdate_multibench: cannot start %s: %s\n", args[0],
                     std::strerror(failed));
    return failed == 0;
}

// Waits for the child's end; slot is its entry for onTimeLimit().
bool reap(Child &child, volatile std::sig_atomic_t &slot)
{
    siginfo_t info = {};
    int waited = -1;
    do
        waited = ::waitid(P_PID, id_t(child.pid), &info, WEXITED | WNOWAIT);
    while (waited < 0 && errno == EINTR);
    slot = 0;
    pid_t got = -1;
    do
        got = ::wait4(child.pid, &child.status, 0, &child.usage);
    while (got < 0 && errno == EINTR);
    return got == child.pid && WIFEXITED(child.status) && WEXITSTATUS(child.status) == 0;
}

enum class Host
{
    cli,       // vorbyupdate-cli, timed
    cliStrace, // vorbyupdate-cli under strace -f -c
    floor      // the bare loop
};

const char *hostName(Host host)
{
    switch (host) {
    case Host::cli:
        return "vorbyupdate-cli";
    case Host::cliStrace:
        return "strace of vorbyupdate-cli";
    case Host::floor:
        return "the bare loop";
    }
    return "the host";
}

struct Pass
{
    QString error;
    double wallS = 0;
    double cpuNs = 0; // the host's user + system
    long peakRssKb = 0;
    long wakeUps = 0; // the host's voluntary context switches: each a sleep and a wake-up
    long long syscalls = 0;
    double simCpuNs = 0; // the simulator's, for the record
};

// The calls of strace -c's total line.
long long straceCalls(const QString &path)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        return -1;
    static const QRegularExpression total(QStringLiteral("^\\s*100\\.00\\s+\\S+\\s+\\S+\\s+(\\d+)"
                                                         "(\\s+\\d+)?\\s+total\\s*$"),
                                          QRegularExpression::MultilineOption);
    const QRegularExpressionMatch m = total.match(QString::fromLocal8Bit(file.readAll()));
    return m.hasMatch() ? m.captured(1).toLongLong() : -1;
}

// One simulator with count paced devices, one host updating all of them.
Pass runPass(int count, Host host, const QString &file, long long size, const QString &sha256,
             const QTemporaryDir &dir, const char *self)
{
    Pass pass;
    gTimedOut = 0;
    gHostRanOut = 0;
    ::alarm(passLimitS(size));
    int paths[2] = {-1, -1};
    if (::pipe2(paths, O_CLOEXEC) != 0) {
        pass.error = QStringLiteral("pipe: ") + QString::fromLocal8Bit(std::strerror(errno));
        return pass;
    }
    Child sim;
    const bool simStarted =
        spawn(sim, {VORBY_DEVSIM, "--devices", std::to_string(count), "--pace", "--quiet"},
              paths[1], false);
    gSimPid = sim.pid;
    ::close(paths[1]);
    std::FILE *simOut = ::fdopen(paths[0], "r");
    if (!simStarted || !simOut) {
        ::alarm(0);
        pass.error = QStringLiteral("vorby-devsim did not start");
        return pass;
    }
    std::vector<std::string> ports;
    char line[512];
    while (int(ports.size()) < count && std::fgets(line, sizeof line, simOut))
        ports.emplace_back(QByteArray(line).trimmed().toStdString());

    const QString logPath = dir.filePath(QStringLiteral("host.log"));
    const QString stracePath = dir.filePath(QStringLiteral("strace.txt"));
    std::vector<std::string> argv;
    if (host == Host::cliStrace)
        argv = {VORBY_STRACE, "-f", "-c", "-o", stracePath.toStdString()};
    if (host == Host::floor) {
        argv.insert(argv.end(), {self, kFloorHostOption, std::to_string(size)});
    } else {
        argv.insert(argv.end(), {VORBY_CLI, "--quiet"});
        for (const std::string &port : ports)
            argv.insert(argv.end(), {"-p", port});
    }
    if (host == Host::floor)
        argv.insert(argv.end(), ports.begin(), ports.end());
    else
        argv.push_back(file.toStdString());

    Child hostChild;
    const int logFd = ::open(QFile::encodeName(logPath).constData(),
                             O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    const auto start = std::chrono::steady_clock::now();
    bool hostOk = int(ports.size()) == count && logFd >= 0 && spawn(hostChild, argv, logFd, true);
    if (hostOk) {
        gHostPid = hostChild.pid;
        hostOk = reap(hostChild, gHostPid);
    }
    pass.wallS = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    if (logFd >= 0)
        ::close(logFd);
    if (hostChild.pid < 0 && sim.pid > 0)
        ::kill(sim.pid, SIGTERM); // no host ever opened the lines

    // Every line is closed now: the simulator prints a summary a device and ends.
    QStringList summaries;
    while (std::fgets(line, sizeof line, simOut))
        summaries << QString::fromLocal8Bit(line).trimmed();
    std::fclose(simOut);
    const bool simOk = reap(sim, gSimPid);
    ::alarm(0);
    if (gTimedOut) {
        pass.error = QStringLiteral("%1 was still running %2 s after the pass started, its "
                                    "time limit: killed")
                         .arg(QString::fromLatin1(gHostRanOut ? hostName(host) : "vorby-devsim"))
                         .arg(passLimitS(size));
        return pass;
    }
    if (!hostOk) {
        QFile log(logPath);
        log.open(QIODevice::ReadOnly);
        pass.error = QStringLiteral("the host failed: ") + QString::fromLocal8Bit(log.readAll());
        return pass;
    }
    static const QRegularExpression summary(
        QStringLiteral("^(\\S+: )?received (\\d+) bytes in .* sha256 ([0-9a-f]{64})$"));
    for (const QString &each : summaries) {
        const QRegularExpressionMatch m = summary.match(each);
        // The bare loop sends ready-made packets, not the file's bytes.
        if (!m.hasMatch() || m.captured(2).toLongLong() != size ||
            (host != Host::floor && m.captured(3) != sha256))
            pass.error = QStringLiteral("a device does not hold the image: ") + each;
    }
    if (!simOk || summaries.size() != count) {
        pass.error = QStringLiteral("vorby-devsim: %1 summaries for %2 devices, exit status %3")
                         .arg(summaries.size())
                         .arg(count)
                         .arg(WEXITSTATUS(sim.status));
    }
    pass.cpuNs = nsOf(hostChild.usage.ru_utime) + nsOf(hostChild.usage.ru_stime);
    pass.peakRssKb = hostChild.usage.ru_maxrss;
    pass.wakeUps = hostChild.usage.ru_nvcsw;
    pass.simCpuNs = nsOf(sim.usage.ru_utime) + nsOf(sim.usage.ru_stime);
    if (host == Host::cliStrace)
        pass.syscalls = straceCalls(stracePath);
    return pass;
}

// The hidden mode: the bare answering loop on every path at once, one
// thread each, in this one process.
int floorHosts(long long size, int count, char **paths)
{
    std::atomic<bool> ok{true};
    std::vector<std::thread> threads;
    for (int i = 0; i < count; ++i) {
        threads.emplace_back([&ok, size, path = paths[i]] {
            long long cpuNs = 0;
            if (!floorTransfer(path, size, cpuNs))
                ok = false;
        });
    }
    for (std::thread &t : threads)
        t.join();
    return ok ? 0 : kExitError;
}

const char *verdict(bool met)
{
    return met ? "met" : "MISSED";
}

} // namespace

int main(int argc, char *argv[])
{
    if (argc >= 3 && std::strcmp(argv[1], kFloorHostOption) == 0)
        return floorHosts(std::atoll(argv[2]), argc - 3, argv + 3);

    const char *const usage =
        "usage: vorbyupdate_multibench [--size BYTES]\n"
        "  --size BYTES  the image's size, a multiple of 4 (default 8192)\n"
        "Updates 1, 8, 32 and 64 paced devices of one vorby-devsim with one vorbyupdate-cli\n"
        "and with the bare answering loop; exit status 2 when a goal is missed.\n";
    if (argc == 2 && (std::strcmp(argv[1], "--help") == 0 || std::strcmp(argv[1], "-h") == 0)) {
        std::fputs(usage, stdout);
        return 0;
    }
    long long size = kDefaultSize;
    const bool sizeGiven = argc == 3 && std::strcmp(argv[1], "--size") == 0;
    if (sizeGiven)
        size = std::atoll(argv[2]);
    if ((argc != 1 && !sizeGiven) || size < kBytesPerRound || size % kBytesPerRound != 0) {
        std::fputs(usage, stderr);
        return kExitError;
    }
    struct sigaction limit = {};
    limit.sa_handler = onTimeLimit;
    limit.sa_flags = SA_RESTART;
    ::sigaction(SIGALRM, &limit, nullptr);

    QTemporaryDir dir;
    const QString file = dir.filePath(QStringLiteral("fw.vyf"));
    const QByteArray image = randomImage(size, kImageSeed);
    if (!dir.isValid() || !writeImageFile(file, image)) {
        std::fprintf(stderr, "vorbyupdate_multibench: cannot write %s\n", qPrintable(file));
        return kExitError;
    }
    const QString sha256 = QString::fromLatin1(
        QCryptographicHash::hash(paddedImage(image), QCryptographicHash::Sha256).toHex());
    const bool haveStrace = VORBY_STRACE[0] != '\0';

    std::printf("One vorby-devsim --devices N --pace and one vorbyupdate-cli, a %lld-byte image "
                "(%lld rounds a device, at least %.1f s on the wire); CPU and peak RSS from "
                "wait4's rusage, system calls from strace -f -c%s\n",
                size, size / kBytesPerRound, wireSeconds(size),
                haveStrace ? "" : " (not installed: not counted)");
    std::fflush(stdout);

    struct Row
    {
        int count;
        Pass cli, traced, floor;
    };
    std::vector<Row> rows;
    for (int count : kCounts) {
        Row row{count, {}, {}, {}};
        row.cli = runPass(count, Host::cli, file, size, sha256, dir, argv[0]);
        if (haveStrace && row.cli.error.isEmpty())
            row.traced = runPass(count, Host::cliStrace, file, size, sha256, dir, argv[0]);
        if (row.cli.error.isEmpty() && row.traced.error.isEmpty())
            row.floor = runPass(count, Host::floor, file, size, sha256, dir, argv[0]);
        for (const Pass *pass : {&row.cli, &row.traced, &row.floor}) {
            if (!pass->error.isEmpty()) {
                std::fprintf(stderr, "vorbyupdate_multibench: %d devices: %s\n", count,
                             qPrintable(pass->error));
                return kExitError;
            }
        }
        rows.push_back(row);
    }

    std::printf(
        "| devices | wall s | x one | host CPU us/round | bare loop CPU us/round | "
        "host/bare | host wake-ups/round | bare loop wake-ups/round | host syscalls/round | "
        "host peak RSS KiB | devsim CPU us/round |\n"
        "|--------:|-------:|------:|------------------:|-----------------------:|"
        "----------:|--------------------:|-------------------------:|"
        "--------------------:|------------------:|-------------------:|\n");
    const Row &one = rows.front();
    bool cpuMet = true;
    for (const Row &row : rows) {
        const double rounds = double(row.count) * double(size / kBytesPerRound);
        const double hostUs = row.cli.cpuNs / rounds / 1e3;
        const double floorUs = row.floor.cpuNs / rounds / 1e3;
        const double ratio = floorUs > 0 ? hostUs / floorUs : 0;
        cpuMet = cpuMet && floorUs > 0 && ratio <= kCpuTarget;
        std::printf("| %7d | %6.2f | %5.3f | %17.2f | %22.2f | %9.2f | %19.2f | %24.2f | ",
                    row.count, row.cli.wallS, row.cli.wallS / one.cli.wallS, hostUs, floorUs, ratio,
                    double(row.cli.wakeUps) / rounds, double(row.floor.wakeUps) / rounds);
        if (haveStrace)
            std::printf("%19.2f | ", double(row.traced.syscalls) / rounds);
        else
            std::printf("%19s | ", "-");
        std::printf("%17ld | %18.2f |\n", row.cli.peakRssKb, row.cli.simCpuNs / rounds / 1e3);
    }
    const Row &most = rows.back();
    const double timeRatio = most.cli.wallS / one.cli.wallS;
    const double rssGrowthKb =
        double(most.cli.peakRssKb - one.cli.peakRssKb) / double(most.count - one.count);
    const bool timeMet = timeRatio <= kTimeTarget;
    const bool rssMet = rssGrowthKb <= kRssTargetKb;
    std::printf("host CPU per round <= %.1fx the bare loop's at every N: %s\n", kCpuTarget,
                verdict(cpuMet));
    std::printf("%d devices took %.3fx the time of one (target <= %.2fx): %s\n", most.count,
                timeRatio, kTimeTarget, verdict(timeMet));
    std::printf("host peak RSS grew %.1f KiB per extra device (target <= %.0f KiB; this "
                "program's own peak, %lld KiB, is a floor Linux carries across exec): %s\n",
                rssGrowthKb, kRssTargetKb, peakRssKb(), verdict(rssMet));
    return cpuMet && timeMet && rssMet ? 0 : kExitMissed;
}
