// Debian's minisign, run by the tests: key pairs made at run time (no secret
// key is kept in the tree), files signed in both of its forms, and its own
// verdict on a signature to hold the station's against.
#ifndef MINISIGNER_H
#define MINISIGNER_H

#include "eventwait.h"
#include "outsideprograms.h"

#include <QFile>
#include <QProcess>
#include <QString>
#include <QStringList>

namespace Minisigner {

// As the build found it; empty when it did not.
inline const QString kProgram = QString::fromLocal8Bit(outside::kMinisign);

inline bool installed()
{
    return !kProgram.isEmpty();
}

// Runs minisign with args and stdin closed; its exit code, or -1 when it did
// not run to its end. *output gets what it printed, both streams.
inline int run(const QStringList &args, QByteArray *output = nullptr)
{
    QProcess process;
    process.setProcessChannelMode(QProcess::MergedChannels);
    process.start(kProgram, args);
    process.closeWriteChannel();
    if (!process.waitForFinished(kEventWaitMs) || process.exitStatus() != QProcess::NormalExit)
        return -1;
    if (output)
        *output = process.readAll();
    return process.exitCode();
}

// A key pair without a password: base.pub and base.key.
inline bool makeKey(const QString &base)
{
    return run({QStringLiteral("-G"), QStringLiteral("-f"), QStringLiteral("-W"),
                QStringLiteral("-p"), base + QStringLiteral(".pub"), QStringLiteral("-s"),
                base + QStringLiteral(".key")}) == 0;
}

// The key's id as minisign prints it in the public key file's comment.
inline QString keyId(const QString &base)
{
    QFile pub(base + QStringLiteral(".pub"));
    if (!pub.open(QIODevice::ReadOnly))
        return QString();
    return QString::fromLatin1(pub.readLine().trimmed()).section(QLatin1Char(' '), -1);
}

// The public key alone, in base64: its file's second line.
inline QString publicKey(const QString &base)
{
    QFile pub(base + QStringLiteral(".pub"));
    if (!pub.open(QIODevice::ReadOnly))
        return QString();
    pub.readLine();
    return QString::fromLatin1(pub.readLine().trimmed());
}

// Signs file with the key pair base into signature (file.minisig when
// empty), prehashed (minisign's default) or in the legacy form.
inline bool sign(const QString &file, const QString &base, const QString &comment,
                 bool legacy = false, const QString &signature = QString())
{
    QStringList args = {QStringLiteral("-S"),
                        QStringLiteral("-s"),
                        base + QStringLiteral(".key"),
                        QStringLiteral("-m"),
                        file,
                        QStringLiteral("-t"),
                        comment};
    if (legacy)
        args << QStringLiteral("-l");
    if (!signature.isEmpty())
        args << QStringLiteral("-x") << signature;
    return run(args) == 0;
}

// minisign's own verdict: true when it accepts signature over file with the
// public key file pub.
inline bool verifies(const QString &file, const QString &signature, const QString &pub)
{
    return run({QStringLiteral("-V"), QStringLiteral("-q"), QStringLiteral("-p"), pub,
                QStringLiteral("-x"), signature, QStringLiteral("-m"), file}) == 0;
}

} // namespace Minisigner

#endif // MINISIGNER_H
