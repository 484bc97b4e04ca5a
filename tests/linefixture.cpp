/*
 * Plays the device's side of an update step by step, so that a test can stop a run at a chosen
 * state. A step notes how many frames the device holds, sends a reply or request, and checks the
 * type of the host frame that lands at that index. Waits have a time limit, so a silent host ends
 * in false or an empty frame.
 */
#include "linefixture.h"

#include "updater.h"

#include <QCoreApplication>
#include <QSerialPort>
#include <QSocketNotifier>

using namespace vorby;

LineFixture::LineFixture(bool autoReply)
{
    device.setAutoReply(autoReply);
    if (!device.openPty())
        qFatal("cannot open a pseudo-terminal: %s", qPrintable(device.errorString()));
    // Every event of the thread passes here first, so host reads are counted.
    QCoreApplication::instance()->installEventFilter(this);
}

LineFixture::~LineFixture()
{
    QCoreApplication::instance()->removeEventFilter(this);
}

bool LineFixture::eventFilter(QObject *watched, QEvent *event)
{
    // The serial port's read notifier is its child.
    if (event->type() == QEvent::SockAct && qobject_cast<QSerialPort *>(watched->parent())) {
        auto *notifier = qobject_cast<QSocketNotifier *>(watched);
        if (notifier && notifier->type() == QSocketNotifier::Read)
            ++reads;
    }
    // The base filter returns false, so the notifier still gets its event and the port does read.
    return QObject::eventFilter(watched, event);
}

QString LineFixture::writeFile(const QString &name, const QByteArray &content)
{
    const QString path = dir.filePath(name);
    if (!writeImageFile(path, content))
        qFatal("cannot write %s", qPrintable(path));
    return path;
}

QByteArray LineFixture::bytes(std::initializer_list<int> list)
{
    QByteArray out;
    for (int b : list)
        out.append(char(b));
    return out;
}

bool LineFixture::waitFrames(int count, int ms)
{
    return waitUntil([&] { return device.frameCount() >= count; }, ms);
}

// With 3 frames held, nextFrame(3) waits for a fourth and returns that one, even if more have
// followed it.
HostFrame LineFixture::nextFrame(int from, int ms)
{
    if (!waitUntil([&] { return device.frames().size() > from; }, ms))
        return HostFrame();
    return device.frames().at(from);
}

bool LineFixture::settle(int ms)
{
    // Only reads from here on count, so call this straight after the write: if the host has
    // already read everything, the wait runs out.
    const int before = reads;
    return waitUntil([&] { return reads > before && device.hostUnread() == 0; }, ms);
}

bool LineFixture::sendRawSettled(const QByteArray &wire)
{
    device.sendRaw(wire);
    return settle();
}

bool LineFixture::reach(int target, qint64 fileSize)
{
    if (!waitFrames(1) || device.frames().constLast().type() != typeByte(MessageType::findRequest))
        return false;
    // Steps add up: a later target runs the blocks before it too, which relies on State's values
    // rising in this order.
    if (target >= int(Updater::State::stateVersion)) {
        const int n = int(device.frames().size());
        device.sendReply(MessageType::findReply);
        if (nextFrame(n).type() != typeByte(MessageType::versionRequest))
            return false;
    }
    if (target >= int(Updater::State::stateReady)) {
        device.sendReply(MessageType::versionReply);
        if (!waitUntil([this] { return state() == int(Updater::State::stateReady); }))
            return false;
    }
    if (target >= int(Updater::State::stateStart)) {
        const int n = int(device.frames().size());
        pressDownload();
        if (nextFrame(n).type() != typeByte(MessageType::startRequest))
            return false;
    }
    if (target >= int(Updater::State::stateData)) {
        const int n = int(device.frames().size());
        device.ask(0);
        if (nextFrame(n).type() != typeByte(MessageType::dataPacket))
            return false;
    }
    // With groups of 4, a 9-byte file is asked for at 0 (above), 4 and 8, then at 9, its size,
    // which calls for the end request.
    if (target >= int(Updater::State::stateEnd)) {
        // The end is answered only after every group of the image was asked for.
        for (qint64 at = kGroupSize; at < fileSize; at += kGroupSize) {
            const int n = int(device.frames().size());
            device.ask(at);
            if (nextFrame(n).type() != typeByte(MessageType::dataPacket))
                return false;
        }
        const int n = int(device.frames().size());
        device.ask(fileSize);
        if (nextFrame(n).type() != typeByte(MessageType::endRequest))
            return false;
    }
    return state() == target;
}
