/*
 * Resolves port names to device nodes and escapes them for display: pts/3 gives /dev/pts/3.
 */
#include "portpath.h"

#include "printabletext.h"

QString portPath(const QString &name)
{
    return name.startsWith(QLatin1Char('/')) ? name : QStringLiteral("/dev/") + name;
}

QString printablePortName(const QString &name)
{
    return printableText(name.toUtf8());
}
