#include "portlist.h"

#include <QRegularExpression>
#include <QSerialPortInfo>

namespace {

// A wildcard pattern of port names (COM*, COM1?, COM[12]) as a regular
// expression that matches whole names, in any case.
QRegularExpression expressionOf(const QString &pattern)
{
    return QRegularExpression(QRegularExpression::wildcardToRegularExpression(pattern),
                              QRegularExpression::CaseInsensitiveOption);
}

} // namespace

// No folder to watch and no notifications: the scanner's look every
// PortScanner::kPollMs is all there is, and a port that went and came back
// between two looks is not seen going.
struct PortList::System
{
    QRegularExpression pattern;
};

QString PortList::problem(const QString &pattern)
{
    if (pattern.trimmed().isEmpty())
        return QStringLiteral("--watch wants a pattern of port names, e.g. 'COM*'");
    // Windows lists serial ports by name (COM3), not by path.
    if (pattern.contains(QLatin1Char('/')) || pattern.contains(QLatin1Char('\\')))
        return QStringLiteral("--watch wants a pattern of port names such as 'COM*', not '%1'")
            .arg(pattern);
    return QString();
}

bool PortList::matches(const QString &pattern, const QString &name)
{
    return expressionOf(pattern).match(name).hasMatch();
}

void PortList::start(const QString &glob)
{
    system.reset(new System{expressionOf(glob)});
}

void PortList::Release::operator()(System *system) const
{
    delete system;
}

void PortList::list(System &system, Listing &listing)
{
    const QList<QSerialPortInfo> ports = QSerialPortInfo::availablePorts();
    for (const QSerialPortInfo &info : ports) {
        const QString name = info.portName();
        if (system.pattern.match(name).hasMatch())
            listing.ports.insert(name, PortIdentity::of(info));
    }
}
