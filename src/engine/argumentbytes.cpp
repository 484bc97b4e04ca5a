/*
 * Tests each argument by a round trip through Qt's file name codec, and turns argv into text for
 * callers that have no application object.
 */
#include "argumentbytes.h"

#include "printabletext.h"

#include <QFile>

QString argumentBytesProblem(int argc, char *const *argv)
{
    // argv[0] is skipped: it names the program and is not a name given to it.
    for (int i = 1; i < argc; ++i) {
        const QByteArray given(argv[i]);
        if (QFile::encodeName(QFile::decodeName(given)) != given)
            return QStringLiteral("'%1' is not valid UTF-8, and Qt would take it for another "
                                  "name; rename it, or give a link to it with a UTF-8 name")
                .arg(printableText(given));
    }
    return QString();
}

QStringList rawArguments(int argc, char *const *argv)
{
    QStringList arguments;
    for (int i = 0; i < argc; ++i)
        arguments << QString::fromLocal8Bit(argv[i]);
    return arguments;
}
