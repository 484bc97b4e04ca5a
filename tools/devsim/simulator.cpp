#include "simulator.h"
#include "systemerror.h"

#include "pacedpipe.h"
#include "pacehub.h"
#include "portpath.h"

#include <QCryptographicHash>
#include <QDir>
#include <QFile>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include <fcntl.h>
#include <termios.h>
#include <unistd.h>

using namespace vorby;

namespace {

constexpr double kNsPerSecond = 1e9;
constexpr qint64 kNsPerMs = 1000000;

void writeLine(FILE *stream, const QString &line)
{
    std::fputs(qPrintable(line + QLatin1Char('\n')), stream);
    std::fflush(stream);
}

} // namespace

Simulator::Simulator(const Settings &s, PaceHub *pacer, QObject *parent)
    : QObject(parent), settings(s), hub(pacer)
{
    device.setFaults(settings.faults);
    device.setVersion(settings.version);
    device.setRecording(false); // a long run would keep every frame otherwise
    connect(&device, &DeviceSim::hostFrameReceived, this, &Simulator::onHostFrame);
    connect(&device, &DeviceSim::endReplySent, this, &Simulator::onEndReply);
    connect(&device, &DeviceSim::lineLost, this, [this] { onLineLost(device.errorString()); });
    connect(&device, &DeviceSim::hungUp, this, &Simulator::onHungUp);
}

Simulator::~Simulator()
{
    // Unplugged: the name goes first, then the line, as when a USB adapter
    // is pulled out.
    if (!linkPath.isEmpty())
        ::unlink(QFile::encodeName(linkPath).constData());
    device.closeLine();
    delete toDevice;
    delete toHost;
    if (masterFd >= 0)
        ::close(masterFd);
}

QString Simulator::linkName(const QString &serial)
{
    return QStringLiteral("usb-Vorby_Sim_%1-if00-port0").arg(serial);
}

bool Simulator::openPty()
{
    if (!pty.open()) {
        lastError = pty.errorString();
        return false;
    }
    path = pty.slavePath();
    onPty = true;
    if (!settings.linkDir.isEmpty()) {
        const QString link = QDir(settings.linkDir).filePath(linkName(settings.serial));
        if (::symlink(QFile::encodeName(path).constData(), QFile::encodeName(link).constData()) !=
            0) {
            lastError = systemError(QStringLiteral("cannot make the link ") + link);
            return false;
        }
        linkPath = path = link;
    }
    const int master = pty.takeMaster();
    if (!settings.pace && settings.adapterLatencyMs <= 0) {
        if (!device.attach(master)) {
            lastError = device.errorString();
            return false;
        }
        return true;
    }

    // Paced or held by the adapter: two pipes carry the bytes between the
    // pseudo-terminal and the device, in this program, at the wire's speed if
    // paced. The adapter's latency timer holds what the device sends on its
    // way to the host.
    masterFd = master;
    ::fcntl(masterFd, F_SETFL, ::fcntl(masterFd, F_GETFL) | O_NONBLOCK);
    const qint64 paceNs = settings.pace ? kNsPerByte : 0;
    toDevice = new PacedPipe(hub, masterFd, PacedPipe::kInProcess, paceNs);
    toHost = new PacedPipe(hub, PacedPipe::kInProcess, masterFd, paceNs,
                           settings.adapterLatencyMs * kNsPerMs);
    if (!toDevice->isValid()) {
        lastError = hub->errorString();
        return false;
    }
    toDevice->deliverTo([this](const QByteArray &bytes) { device.receive(bytes); });
    device.attachRelay(
        [this](const QByteArray &bytes) { toHost->put(bytes.constData(), bytes.size()); });
    connect(toDevice, &PacedPipe::closed, this, &Simulator::onLineLost);
    connect(toHost, &PacedPipe::closed, this, &Simulator::onLineLost);
    return true;
}

bool Simulator::openPort(const QString &name)
{
    path = portPath(name);
    const int fd =
        ::open(QFile::encodeName(path).constData(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) {
        lastError = systemError(QStringLiteral("cannot open ") + path);
        return false;
    }
    if (!PtyLine::makeRaw(fd)) {
        lastError = systemError(QStringLiteral("cannot set up ") + path);
        ::close(fd);
        return false;
    }
    ::tcflush(fd, TCIOFLUSH);
    if (!device.attach(fd)) {
        lastError = device.errorString();
        return false;
    }
    return true;
}

QString Simulator::lead() const
{
    return settings.named ? path + QStringLiteral(": ") : QString();
}

void Simulator::log(const QString &line) const
{
    if (!settings.quiet)
        writeLine(stderr, QStringLiteral("vorby-devsim: ") + lead() + line);
}

void Simulator::onHostFrame(const HostFrame &frame)
{
    // The host has its side open now: from here on its closing it shows as
    // a hang-up on the master, which ends the run.
    pty.releaseSlave();
    // A frame after the end reply: the host has read the reply, so the
    // board may be pulled without the host missing its result. A probe
    // after an update began and did not end so: the host gave the board up
    // and looks for the next one, its failure shown.
    const bool probedAgain =
        started && frame.crcOk && MessageType(frame.type()) == MessageType::findRequest;
    if ((device.endReplied() || probedAgain) && !taken) {
        taken = true;
        emit resultTaken();
    }
    if (!frame.crcOk)
        return;
    switch (MessageType(frame.type())) {
    case MessageType::versionRequest:
        log(QStringLiteral("version asked"));
        break;
    case MessageType::startRequest:
        started = true;
        transferNs = -1;
        transfer.start();
        log(QStringLiteral("transfer started"));
        break;
    case MessageType::endRequest:
        log(QStringLiteral("end asked at offset %1").arg(device.askedOffset()));
        break;
    default:
        break;
    }
}

void Simulator::onEndReply()
{
    if (started)
        transferNs = transfer.nsecsElapsed();
    log(QStringLiteral("update ended: %1 bytes").arg(device.image().size()));
    if (settings.outPath.isEmpty())
        return;
    QFile out(settings.outPath);
    if (!out.open(QIODevice::WriteOnly | QIODevice::Truncate) ||
        out.write(device.image()) != device.image().size() || !out.flush()) {
        outError = QStringLiteral("cannot write %1: %2").arg(settings.outPath, out.errorString());
        log(outError);
        return;
    }
    outError.clear();
}

void Simulator::onHungUp()
{
    log(QStringLiteral("the device hung up"));
    deviceHungUp = true;
    if (!toHost) {
        onLineLost(QString());
        return;
    }
    // The host's bytes have nowhere to go now. What the device sent before it
    // hung up is still on its way: the relay reports the line closed after it.
    delete toDevice;
    toDevice = nullptr;
    toHost->end();
}

void Simulator::onLineLost(const QString &reason)
{
    if (deviceHungUp)
        finish(QStringLiteral("the device hung up"));
    else if (onPty && !pty.holdsSlave())
        finish(QStringLiteral("the host closed the line before the update ended"));
    else
        finish(QStringLiteral("the line failed: ") + reason);
}

void Simulator::interrupt()
{
    finish(QStringLiteral("interrupted before the update ended"));
}

void Simulator::unplug()
{
    finish(QStringLiteral("unplugged before the update ended"));
}

void Simulator::finish(const QString &reason)
{
    if (done)
        return;
    done = true;
    const QByteArray image = device.image();
    const qint64 ns = transferNs >= 0 ? transferNs : (started ? transfer.nsecsElapsed() : 0);
    const double seconds = double(ns) / kNsPerSecond;
    const qint64 rate = seconds > 0 ? qint64(double(image.size()) / seconds) : 0;
    writeLine(stdout,
              lead() +
                  QStringLiteral("received %1 bytes in %2 s (%3 bytes/s), %4 re-requests, "
                                 "%5 bad host frames, sha256 %6")
                      .arg(image.size())
                      .arg(seconds, 0, 'f', 3)
                      .arg(rate)
                      .arg(device.reRequests())
                      .arg(device.badFrames())
                      .arg(QString::fromLatin1(
                          QCryptographicHash::hash(image, QCryptographicHash::Sha256).toHex())));

    int status = 0;
    if (!device.endReplied()) {
        writeLine(stderr, QStringLiteral("vorby-devsim: ") + lead() + reason);
        status = 1;
    } else if (!outError.isEmpty()) {
        writeLine(stderr, QStringLiteral("vorby-devsim: ") + lead() + outError);
        status = 1;
    }
    emit finished(status);
}
