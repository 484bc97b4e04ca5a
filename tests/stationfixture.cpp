/*
 * Sets up a station's folder and devices, then reads the outcome back from two sides: the frames a
 * device received and the records in the log. Start requests are counted from the kept frames,
 * probes as they arrive.
 */
#include "stationfixture.h"

#include "eventwait.h"
#include "firmwareimage.h"
#include "messages.h"

#include <QDir>
#include <QFile>
#include <QJsonDocument>

std::unique_ptr<DeviceSim> openDevice(const DeviceFaults &faults)
{
    auto device = std::make_unique<DeviceSim>();
    device->setFaults(faults);
    return device->openPty() ? std::move(device) : nullptr;
}

int startRequests(const DeviceSim &device)
{
    int count = 0;
    for (const HostFrame &frame : device.frames())
        count += frame.type() == vorby::typeByte(vorby::MessageType::startRequest);
    return count;
}

QList<QJsonObject> logRecords(const QString &path)
{
    QFile file(path);
    QList<QJsonObject> all;
    if (!file.open(QIODevice::ReadOnly))
        return all;
    for (const QByteArray &line : file.readAll().split('\n')) {
        // A final newline leaves an empty last piece; a line that does not parse still counts, as
        // an empty object.
        if (!line.isEmpty())
            all << QJsonDocument::fromJson(line).object();
    }
    return all;
}

bool StationBench::make(int size)
{
    content = randomImage(size, 7);
    return writeImageFile(file, content) && QDir().mkpath(byId);
}

QString StationBench::link(const QString &serial) const
{
    return byId + QStringLiteral("/usb-Vorby_Sim_%1-if00-port0").arg(serial);
}

ProbeCount::ProbeCount(DeviceSim &device)
{
    // The connection lasts as long as the device and captures this, so the counter must stay in
    // place while frames can come.
    QObject::connect(&device, &DeviceSim::hostFrameReceived, &device, [this](const HostFrame &f) {
        probes += f.type() == vorby::typeByte(vorby::MessageType::findRequest);
    });
}

bool ProbeCount::more(int count)
{
    // Counted from now: at 5 probes, more(3) waits for 8.
    const int until = probes + count;
    return waitUntil([&] { return probes >= until; });
}
