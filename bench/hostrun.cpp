/*
 * Runs a child host against the simulated device and gathers both sides' figures in one report.
 * exec() opens the device's pseudo-terminal, starts the child on it and spins an event loop; the
 * device's signals bring host frames to onFrame() and finished transfers to onEnd(). When the
 * child has ended, its exit status and last output line complete the report.
 */
#include "hostrun.h"

#include "messages.h"

#include <QEventLoop>
#include <QTimer>

#include <algorithm>

using namespace vorby;

namespace {

} // namespace

// ok and error are not merged, so the caller has to check them on the other report itself.
void HostReport::add(const HostReport &other)
{
    turnaroundNs.insert(turnaroundNs.end(), other.turnaroundNs.begin(), other.turnaroundNs.end());
    transferNs += other.transferNs;
    requests += other.requests;
    runs += other.runs;
    hostCpuNs += other.hostCpuNs;
    hostPeakRssKb = std::max(hostPeakRssKb, other.hostPeakRssKb);
}

HostRun::HostRun(const QString &program, const QStringList &args, const QByteArray &image,
                 bool checkImage, QObject *parent)
    : QObject(parent), program(program), args(args), image(image), checkImage(checkImage)
{
    // A long run would otherwise keep every frame; the signal carries what we need.
    device.setRecording(false);
    connect(&device, &DeviceSim::hostFrameReceived, this, &HostRun::onFrame);
    connect(&device, &DeviceSim::endReplySent, this, &HostRun::onEnd);
    // One entry per data packet plus one for the end request: 65536 bytes in groups of 4 give
    // 16384 + 1.
    report.turnaroundNs.reserve(std::size_t(image.size() / kGroupSize + 1));
}

void HostRun::onFrame(const HostFrame &frame)
{
    switch (MessageType(frame.type())) {
    case MessageType::startRequest:
        runStartNs = frame.completedNs;
        break;
    case MessageType::dataPacket:
    case MessageType::endRequest:
        // Both answer a dataRequest, the device's last write before them.
        report.turnaroundNs.push_back(frame.completedNs - frame.replyWrittenNs);
        ++report.requests;
        // runStartNs is -1 outside a transfer, so an end request without a start before it adds no
        // time.
        if (frame.type() == typeByte(MessageType::endRequest) && runStartNs >= 0) {
            report.transferNs += frame.completedNs - runStartNs;
            runStartNs = -1;
        }
        break;
    default:
        break;
    }
}

void HostRun::onEnd()
{
    if (checkImage && device.image() != image && report.error.isEmpty())
        report.error = QStringLiteral("the device received a wrong image");
    ++report.runs;
}

HostReport HostRun::exec(int limitMs)
{
    if (!device.openPty()) {
        report.error = device.errorString();
        return report;
    }
    QEventLoop loop;
    connect(&child, &QProcess::finished, &loop, &QEventLoop::quit);
    // A program that cannot be started never emits finished; without this the loop would wait for
    // the time limit.
    connect(&child, &QProcess::errorOccurred, &loop, &QEventLoop::quit);
    QTimer::singleShot(limitMs, &loop, &QEventLoop::quit);
    child.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    child.start(program, args + QStringList{device.slavePath()});
    loop.exec();

    if (child.state() != QProcess::NotRunning) {
        child.kill();
        child.waitForFinished();
        report.error = QStringLiteral("the host did not finish within %1 s").arg(limitMs / 1000);
        return report;
    }
    if (child.exitStatus() != QProcess::NormalExit || child.exitCode() != 0) {
        if (report.error.isEmpty())
            report.error = QStringLiteral("the host failed (exit code %1)").arg(child.exitCode());
        return report;
    }
    // The child's last line: "cpu_ns <n> peak_rss_kb <n>".
    const QList<QByteArray> words =
        child.readAllStandardOutput().trimmed().split('\n').last().split(' ');
    // Empty output splits into a single empty word, so the size test rejects it before any other
    // word is indexed.
    if (words.size() != 4 || words[0] != "cpu_ns" || words[2] != "peak_rss_kb") {
        report.error = QStringLiteral("the host reported nothing");
        return report;
    }
    report.hostCpuNs = words[1].toLongLong();
    report.hostPeakRssKb = words[3].toLongLong();
    // A wrong image noted by onEnd() leaves ok false even though the child exited with 0.
    report.ok = report.error.isEmpty();
    return report;
}
