/*
 * Turns a port name into a device path, and into text that stays on one line.
 */
#include "portpath.h"

namespace {

constexpr int kHexDigits = 2;
constexpr int kHexBase = 16;

} // namespace

QString portPath(const QString &name)
{
    return name.startsWith(QLatin1Char('/')) ? name : QStringLiteral("/dev/") + name;
}

QString printablePortName(const QString &name)
{
    QString shown;
    shown.reserve(name.size());
    for (const QChar c : name) {
        if (c == QLatin1Char('\\'))
            shown += QStringLiteral("\\\\");
        else if (c == QLatin1Char('\n'))
            shown += QStringLiteral("\\n");
        else if (c == QLatin1Char('\t'))
            shown += QStringLiteral("\\t");
        else if (c.category() == QChar::Other_Control)
            shown +=
                QStringLiteral("\\x%1").arg(c.unicode(), kHexDigits, kHexBase, QLatin1Char('0'));
        else
            shown += c;
    }
    return shown;
}
