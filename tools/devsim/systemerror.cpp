/*
 * Turns errno into text, copying it before string building can change it.
 */
#include "systemerror.h"

#include <cerrno>
#include <cstring>

QString systemError(const QString &what)
{
    const int error = errno;
    return QStringLiteral("%1: %2").arg(what, QString::fromLocal8Bit(std::strerror(error)));
}
