// vorbyupdate_winebench: does the Windows command line, under Wine, update a
// board as fast as the Linux one, and eight at once as fast as one?
//
// Rounds of three passes, each against a fresh `vorby-devsim --pace` (57600
// baud each way): one board updated by this build's vorbyupdate-cli, one by
// build-windows' vorbyupdate-cli.exe under scripts/wine, eight by the same.
// A pass's time is its slowest board's `seconds` from --json: from opening
// the port to the result, so Wine's own start-up (seconds in a new prefix)
// is not counted as the program's. Every board must end updated with the
// file's image (the simulator's hash). The medians are printed beside their
// goals; the status is 2 when a goal is missed, 1 when a pass failed.
//
//   vorbyupdate_winebench [--size BYTES] [--rounds N]

#include "firmwareimage.h"

#include <QCommandLineParser>
#include <QCoreApplication>
#include <QCryptographicHash>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QTemporaryDir>

#include <algorithm>
#include <cstdio>
#include <vector>

namespace {

constexpr qint64 kDefaultSize = 70000;
constexpr int kDefaultRounds = 3;
constexpr int kManyBoards = 8;
constexpr double kWineTarget = 1.10; // Windows under Wine over Linux, one board
constexpr double kManyTarget = 1.10; // eight boards over one, under Wine
constexpr quint32 kImageSeed = 0x5EED;
constexpr int kPassLimitMs = 15 * 60 * 1000;
constexpr int kExitError = 1;
constexpr int kExitMissed = 2;

struct Pass
{
    QString error;
    double seconds = 0; // the slowest board's
};

// One simulator with count paced boards, one host updating all of them.
Pass runPass(int count, bool windows, const QString &file, const QString &sha256)
{
    Pass pass;
    QProcess sim;
    sim.start(QStringLiteral(VORBY_DEVSIM), {QStringLiteral("--devices"), QString::number(count),
                                             QStringLiteral("--pace"), QStringLiteral("--quiet")});
    QStringList paths;
    while (paths.size() < count && sim.waitForReadyRead(kPassLimitMs))
        while (sim.canReadLine())
            paths << QString::fromLocal8Bit(sim.readLine()).trimmed();
    if (paths.size() < count) {
        pass.error = QStringLiteral("the simulator gave no ports");
        return pass;
    }
    QStringList args{QStringLiteral("--json")};
    QStringList wine;
    for (int i = 0; i < count; ++i) {
        const QString com = QStringLiteral("COM%1").arg(i + 1);
        wine << QStringLiteral("--com") << com + QLatin1Char('=') + paths[i];
        args << QStringLiteral("-p") << (windows ? com : paths[i]);
    }
    QProcess host;
    host.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    if (windows)
        host.start(QStringLiteral(VORBY_SOURCE_DIR "/scripts/wine"),
                   wine + QStringList{QStringLiteral(VORBY_WINDOWS_CLI)} + args +
                       QStringList{QStringLiteral("Z:") + QDir::toNativeSeparators(file)});
    else
        host.start(QStringLiteral(VORBY_CLI), args + QStringList{file});
    if (!host.waitForFinished(kPassLimitMs) || host.exitCode() != 0) {
        pass.error = QStringLiteral("the host failed (status %1)").arg(host.exitCode());
        host.kill();
        return pass;
    }
    int updated = 0;
    for (const QByteArray &line : host.readAllStandardOutput().split('\n')) {
        const QJsonObject o = QJsonDocument::fromJson(line).object();
        if (o.isEmpty())
            continue;
        if (o.value(QStringLiteral("sha256")).toString() != sha256)
            pass.error = QStringLiteral("a board got another image");
        pass.seconds = std::max(pass.seconds, o.value(QStringLiteral("seconds")).toDouble());
        ++updated;
    }
    if (updated != count)
        pass.error = QStringLiteral("%1 of %2 boards updated").arg(updated).arg(count);
    sim.waitForFinished();
    return pass;
}

double median(std::vector<double> v)
{
    std::sort(v.begin(), v.end());
    const size_t n = v.size();
    return n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

bool report(const char *what, double ratio, double goal)
{
    const bool met = ratio <= goal;
    std::printf("%-40s %6.3fx  (goal at most %.2fx) %s\n", what, ratio, goal,
                met ? "met" : "MISSED");
    return met;
}

} // namespace

int main(int argc, char *argv[])
{
    QCoreApplication app(argc, argv);
    QCommandLineParser parser;
    parser.addHelpOption();
    const QCommandLineOption sizeOption(QStringLiteral("size"), QStringLiteral("Image bytes."),
                                        QStringLiteral("BYTES"), QString::number(kDefaultSize));
    const QCommandLineOption roundsOption(QStringLiteral("rounds"), QStringLiteral("Rounds."),
                                          QStringLiteral("N"), QString::number(kDefaultRounds));
    parser.addOptions({sizeOption, roundsOption});
    parser.process(app);
    const qint64 size = parser.value(sizeOption).toLongLong();
    const int rounds = parser.value(roundsOption).toInt();
    if (size <= 0 || rounds <= 0) {
        std::fprintf(stderr, "vorbyupdate_winebench: --size and --rounds must be positive\n");
        return kExitError;
    }
    if (!QFileInfo::exists(QStringLiteral(VORBY_WINDOWS_CLI))) {
        std::fprintf(stderr, "vorbyupdate_winebench: no %s: scripts/windows builds it\n",
                     VORBY_WINDOWS_CLI);
        return kExitError;
    }

    QTemporaryDir dir;
    const QString file = dir.filePath(QStringLiteral("fw.vyf"));
    const QByteArray bytes = randomImage(size, kImageSeed);
    QFile out(file);
    if (!out.open(QIODevice::WriteOnly) || out.write(bytes) != bytes.size()) {
        std::fprintf(stderr, "vorbyupdate_winebench: cannot write %s\n", qPrintable(file));
        return kExitError;
    }
    out.close();
    const QString sha256 = QString::fromLatin1(
        QCryptographicHash::hash(paddedImage(bytes), QCryptographicHash::Sha256).toHex());

    std::printf("%lld-byte image, paced boards, %d rounds\n", static_cast<long long>(size), rounds);
    std::vector<double> onLinux, underWine, manyUnderWine;
    for (int r = 1; r <= rounds; ++r) {
        const Pass passes[] = {runPass(1, false, file, sha256), runPass(1, true, file, sha256),
                               runPass(kManyBoards, true, file, sha256)};
        for (const Pass &p : passes)
            if (!p.error.isEmpty()) {
                std::fprintf(stderr, "vorbyupdate_winebench: round %d: %s\n", r,
                             qPrintable(p.error));
                return kExitError;
            }
        onLinux.push_back(passes[0].seconds);
        underWine.push_back(passes[1].seconds);
        manyUnderWine.push_back(passes[2].seconds);
        std::printf("round %d: Linux %.3f s, Wine %.3f s, Wine with %d boards %.3f s\n", r,
                    passes[0].seconds, passes[1].seconds, kManyBoards, passes[2].seconds);
        std::fflush(stdout);
    }
    const double linuxS = median(onLinux), wineS = median(underWine), manyS = median(manyUnderWine);
    std::printf("medians: Linux %.3f s, Wine %.3f s, Wine with %d boards %.3f s\n", linuxS, wineS,
                kManyBoards, manyS);
    const bool wineMet = report("one board, Wine over Linux", wineS / linuxS, kWineTarget);
    const bool manyMet = report("eight boards over one, under Wine", manyS / wineS, kManyTarget);
    return wineMet && manyMet ? 0 : kExitMissed;
}
