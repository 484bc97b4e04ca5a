// vorbyupdate_multibench: does updating several devices at once slow any of
// them down?
//
// One vorbyupdate-cli process updates eight simulated devices at once, each
// a vorby-devsim --pace process on its own pseudo-terminal (the bytes carried
// at 57600 baud, as on the wire); then, in the same run and with the same
// image, the same program updates one such device alone. Every device must
// end with the image (the hash it prints against the file's), and the eight
// together should take at most 1.15 times as long as the one.
//
//   vorbyupdate_multibench [--devices N] [--size BYTES]

#include "firmwareimage.h"
#include "messages.h"

#include <QCommandLineParser>
#include <QCoreApplication>
#include <QCryptographicHash>
#include <QElapsedTimer>
#include <QFile>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QRegularExpression>
#include <QTemporaryDir>

#include <algorithm>
#include <cstdio>
#include <memory>
#include <utility>
#include <vector>

namespace {

constexpr int kDefaultDevices = 8;
constexpr int kDefaultSize = 16 * 1024;
constexpr double kTarget = 1.15; // the many's wall time over the one's
constexpr int kStartMs = 10000;
constexpr int kRunLimitMs = 60 * 60 * 1000; // a run that takes longer has hung
constexpr quint32 kImageSeed = 0x5EED;
constexpr int kExitError = 1;
constexpr int kExitMissed = 2;

struct Device
{
    std::unique_ptr<QProcess> process;
    QString port;
    double transferS = 0; // start request to end reply, as the device timed it
};

struct Round
{
    QString error;       // empty when every device ended with the image
    double wallS = 0;    // the command line's start to its exit
    double fastestS = 0; // the devices' own transfer times, start request to end reply
    double slowestS = 0;
};

QString paddedSha256(const QByteArray &file)
{
    return QString::fromLatin1(
        QCryptographicHash::hash(paddedImage(file), QCryptographicHash::Sha256).toHex());
}

// Starts a paced device and reads the path it serves from its first line.
QString startDevice(Device &device)
{
    device.process = std::make_unique<QProcess>();
    device.process->start(QStringLiteral(VORBY_DEVSIM),
                          {QStringLiteral("--pace"), QStringLiteral("--quiet")});
    if (!device.process->waitForStarted(kStartMs))
        return QStringLiteral("vorby-devsim: ") + device.process->errorString();
    while (!device.process->canReadLine()) {
        if (!device.process->waitForReadyRead(kStartMs))
            return QStringLiteral("vorby-devsim printed no path");
    }
    device.port = QString::fromLocal8Bit(device.process->readLine()).trimmed();
    return QString();
}

// The device's summary once the host has closed the line: its transfer time,
// or why it does not hold the image.
QString finishDevice(Device &device, const QString &wantSha256)
{
    static const QRegularExpression summary(
        QStringLiteral("^received \\d+ bytes in ([0-9.]+) s .* sha256 ([0-9a-f]{64})$"));
    if (!device.process->waitForFinished(kStartMs))
        return device.port + QStringLiteral(": vorby-devsim did not end");
    const QString line = QString::fromLocal8Bit(device.process->readAllStandardOutput()).trimmed();
    const QRegularExpressionMatch m = summary.match(line);
    if (device.process->exitCode() != 0 || !m.hasMatch())
        return device.port + QStringLiteral(": ") + line + QLatin1Char(' ') +
               QString::fromLocal8Bit(device.process->readAllStandardError()).trimmed();
    if (m.captured(2) != wantSha256)
        return device.port + QStringLiteral(": the device holds another image");
    device.transferS = m.captured(1).toDouble();
    return QString();
}

// One vorbyupdate-cli process updates count paced devices at once.
Round runRound(int count, const QString &file, const QString &wantSha256)
{
    Round round;
    std::vector<Device> devices(static_cast<std::size_t>(count));
    QStringList args = {QStringLiteral("--json"), QStringLiteral("--quiet")};
    for (Device &device : devices) {
        round.error = startDevice(device);
        if (!round.error.isEmpty())
            return round;
        args << QStringLiteral("--port") << device.port;
    }
    args << file;

    QProcess cli;
    QElapsedTimer clock;
    clock.start();
    cli.start(QStringLiteral(VORBY_CLI), args);
    if (!cli.waitForFinished(kRunLimitMs)) {
        round.error = QStringLiteral("vorbyupdate-cli did not finish: ") + cli.errorString();
        return round;
    }
    round.wallS = double(clock.nsecsElapsed()) / 1e9;
    if (cli.exitCode() != 0) {
        round.error = QStringLiteral("vorbyupdate-cli exit status %1: %2")
                          .arg(cli.exitCode())
                          .arg(QString::fromLocal8Bit(cli.readAllStandardOutput() +
                                                      cli.readAllStandardError()));
        return round;
    }
    // The command line's own account must agree with every device's.
    const QList<QByteArray> lines = cli.readAllStandardOutput().trimmed().split('\n');
    if (lines.size() != count) {
        round.error = QStringLiteral("%1 summaries for %2 devices").arg(lines.size()).arg(count);
        return round;
    }
    for (const QByteArray &line : lines) {
        const QJsonObject object = QJsonDocument::fromJson(line).object();
        if (object.value(QStringLiteral("sha256")).toString() != wantSha256) {
            round.error =
                QStringLiteral("vorbyupdate-cli reports another image: ") + QString::fromUtf8(line);
            return round;
        }
    }
    round.fastestS = 1e30;
    for (Device &device : devices) {
        round.error = finishDevice(device, wantSha256);
        if (!round.error.isEmpty())
            return round;
        round.fastestS = std::min(round.fastestS, device.transferS);
        round.slowestS = std::max(round.slowestS, device.transferS);
    }
    return round;
}

} // namespace

int main(int argc, char *argv[])
{
    QCoreApplication app(argc, argv);
    QCommandLineParser parser;
    parser.setApplicationDescription(
        QStringLiteral("One vorbyupdate-cli updating several paced simulated devices at once, "
                       "against one alone. Exit status 2 when the target is missed."));
    parser.addHelpOption();
    parser.addOption(QCommandLineOption(QStringLiteral("devices"),
                                        QStringLiteral("Devices at once (default 8)."),
                                        QStringLiteral("n"), QString::number(kDefaultDevices)));
    parser.addOption(QCommandLineOption(QStringLiteral("size"),
                                        QStringLiteral("Image size in bytes (default 16384)."),
                                        QStringLiteral("bytes"), QString::number(kDefaultSize)));
    parser.process(app);
    bool devicesOk = false;
    bool sizeOk = false;
    const int many = parser.value(QStringLiteral("devices")).toInt(&devicesOk);
    const int size = parser.value(QStringLiteral("size")).toInt(&sizeOk);
    if (!devicesOk || !sizeOk || many < 2 || size < 1) {
        std::fprintf(stderr, "vorbyupdate_multibench: --devices wants 2 or more, --size 1 or "
                             "more\n");
        return kExitError;
    }

    QTemporaryDir dir;
    const QString file = dir.filePath(QStringLiteral("fw.vyf"));
    const QByteArray image = randomImage(size, kImageSeed);
    QFile out(file);
    if (!dir.isValid() || !out.open(QIODevice::WriteOnly) || out.write(image) != image.size() ||
        !out.flush()) {
        std::fprintf(stderr, "vorbyupdate_multibench: cannot write %s\n", qPrintable(file));
        return kExitError;
    }
    out.close();
    const QString sha256 = paddedSha256(image);

    std::printf("%d paced devices (57600 baud) at once against one alone, a %d-byte image; "
                "at least %.1f s per device on the wire\n",
                many, size, wireSeconds(size));
    std::fflush(stdout);
    const Round manyRound = runRound(many, file, sha256);
    const Round oneRound = manyRound.error.isEmpty() ? runRound(1, file, sha256) : Round();
    for (const Round *round : {&manyRound, &oneRound}) {
        if (!round->error.isEmpty()) {
            std::fprintf(stderr, "vorbyupdate_multibench: %s\n", qPrintable(round->error));
            return kExitError;
        }
    }

    const double ratio = manyRound.wallS / oneRound.wallS;
    std::printf("| devices at once | wall s | fastest device s | slowest device s |\n"
                "|-----------------|--------|------------------|------------------|\n");
    for (const auto &[count, round] : {std::pair(many, manyRound), std::pair(1, oneRound)})
        std::printf("| %15d | %6.2f | %16.2f | %16.2f |\n", count, round.wallS, round.fastestS,
                    round.slowestS);
    const bool met = ratio <= kTarget;
    std::printf("%d at once took %.3fx the time of one (target <= %.2fx): %s\n", many, ratio,
                kTarget, met ? "met" : "MISSED");
    return met ? 0 : kExitMissed;
}
