// Arguments whose bytes are not UTF-8, as a user's shell hands them to a
// program: QProcess encodes each argument from text and cannot pass them.
#ifndef SHELLWORDS_H
#define SHELLWORDS_H

#include <QString>
#include <QStringList>

// The arguments for /bin/sh that run program with args, each a
// single-quoted word in which <bad> stands for the byte 0xFF.
inline QStringList shellWords(const QString &program, const QStringList &args)
{
    QString command = QStringLiteral("b=$(printf '\\377'); exec '%1'").arg(program);
    for (QString arg : args)
        command += QStringLiteral(" '%1'").arg(
            arg.replace(QStringLiteral("<bad>"), QStringLiteral("'\"$b\"'")));
    return {QStringLiteral("-c"), command};
}

#endif // SHELLWORDS_H
