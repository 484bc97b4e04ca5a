#include "portdescription.h"

#include "portpath.h"

#include <QDir>
#include <QElapsedTimer>
#include <QFileInfo>
#include <QStringList>

QString portDescription(const QSerialPortInfo &info)
{
    QStringList parts;
    if (!info.description().isEmpty())
        parts << info.description();
    if (!info.manufacturer().isEmpty())
        parts << info.manufacturer();
    // A vendor without a product (or the reverse) names no device model.
    if (info.hasVendorIdentifier() && info.hasProductIdentifier())
        parts << QStringLiteral("USB %1:%2")
                     .arg(info.vendorIdentifier(), 4, 16, QLatin1Char('0'))
                     .arg(info.productIdentifier(), 4, 16, QLatin1Char('0'));
    if (!info.serialNumber().isEmpty())
        parts << QStringLiteral("serial number ") + info.serialNumber();
    return parts.join(QStringLiteral(", "));
}

QStringList portByIdNames(const QString &systemLocation, const QString &folder)
{
    const QString node = QFileInfo(systemLocation).canonicalFilePath();
    QStringList names;
    if (node.isEmpty())
        return names;
    const QDir dir(folder);
    const QStringList entries =
        dir.entryList(QDir::System | QDir::Files | QDir::NoDotAndDotDot, QDir::Name);
    for (const QString &entry : entries) {
        const QString path = dir.filePath(entry);
        if (QFileInfo(path).canonicalFilePath() == node)
            names << path;
    }
    return names;
}

namespace {

// The system's port list costs a walk of sysfs; a station that adds a whole
// hub of boards at once asks for it once a board. A list this fresh is used
// again, and a port it does not hold makes a fresh one: a board plugged in
// after the last walk is never missed.
constexpr qint64 kPortListFreshMs = 250;

struct PortList
{
    QList<QSerialPortInfo> ports;
    QElapsedTimer age;
};

const QSerialPortInfo *find(const QList<QSerialPortInfo> &ports, const QString &node)
{
    for (const QSerialPortInfo &info : ports) {
        if (QFileInfo(info.systemLocation()).canonicalFilePath() == node)
            return &info;
    }
    return nullptr;
}

// Where the system keeps its pseudo-terminals' nodes.
bool isPseudoTerminalNode(const QString &node)
{
    return node.startsWith(QStringLiteral("/dev/pts/"));
}

} // namespace

bool isPseudoTerminal(const QString &port)
{
    return isPseudoTerminalNode(QFileInfo(portPath(port)).canonicalFilePath());
}

QSerialPortInfo portInfo(const QString &port)
{
    const QString node = QFileInfo(portPath(port)).canonicalFilePath();
    // Never in the list, and a miss would read the list afresh each time.
    if (node.isEmpty() || isPseudoTerminalNode(node))
        return QSerialPortInfo();
    // Asked from the thread that serves the devices only.
    static PortList list;
    if (list.age.isValid() && !list.age.hasExpired(kPortListFreshMs)) {
        if (const QSerialPortInfo *info = find(list.ports, node))
            return *info;
    }
    list.ports = QSerialPortInfo::availablePorts();
    list.age.start();
    const QSerialPortInfo *info = find(list.ports, node);
    return info ? *info : QSerialPortInfo();
}
