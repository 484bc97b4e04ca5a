/*
 * Works out the two texts that name a port, by following its path to the device node and by taking
 * a by-id name apart.
 */
#include "portlabel.h"

#include <QFileInfo>
#include <QRegularExpression>

QString portShortName(const QString &path)
{
    static const QString dev = QStringLiteral("/dev/");
    const QString node = QFileInfo(path).canonicalFilePath();
    if (node.startsWith(dev))
        return node.mid(dev.size());
    return QFileInfo(node.isEmpty() ? path : node).fileName();
}

QString portUniquePart(const QString &path, const QString &serialNumber)
{
    if (!serialNumber.isEmpty())
        return serialNumber;
    // udev's by-id names: usb-<vendor>_<model>_<serial>-if<NN>[-port<N>].
    static const QRegularExpression byId(
        QStringLiteral("\\Ausb-.+_([^_]+?)(-if[0-9]+)?(-port[0-9]+)?\\z"));
    // The lazy group leaves -if00 and -port0 to the optional groups; greedy, it would swallow
    // both.
    const QRegularExpressionMatch match = byId.match(QFileInfo(path).fileName());
    return match.hasMatch() ? match.captured(1) : QString();
}
