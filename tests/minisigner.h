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

// A trusted comment with a byte of every awkward kind minisign signs: ESC
// (a terminal's colour), markup, a stray 0xff, an overlong and a surrogate
// sequence, a lone continuation byte, a tab, a C1 control (NEL), DEL and a
// backslash that looks like an escape. minisign refuses a CR or a newline
// in a trusted comment, and an argument cannot hold a NUL.
inline const QByteArray kAwkwardComment = QByteArrayLiteral(
    "rel \x1b[31m<b>red</b> \xff \xc0\x80 \xed\xa0\x80 \x80 tab\tz \xc2\x85 del\x7f "
    "bs\\x41 end");
// The same as every face shows it.
inline const QString kAwkwardShown =
    QStringLiteral("rel \\x1b[31m<b>red</b> \\xff \\xc0\\x80 \\xed\\xa0\\x80 \\x80 "
                   "tab\\tz \\xc2\\x85 del\\x7f bs\\\\x41 end");

inline bool installed()
{
    return !kProgram.isEmpty();
}

// Runs minisign (or program) with args and stdin closed; its exit code, or
// -1 when it did not run to its end. *output gets what it printed, both
// streams.
inline int run(const QStringList &args, QByteArray *output = nullptr,
               const QString &program = kProgram)
{
    QProcess process;
    process.setProcessChannelMode(QProcess::MergedChannels);
    process.start(program, args);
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
// empty), prehashed (minisign's default) or in the legacy form, with the
// trusted comment's bytes as they are: QProcess passes an argument as UTF-8
// text, so the shell's printf makes the comment from octal escapes.
inline bool sign(const QString &file, const QString &base, const QByteArray &comment,
                 bool legacy = false, const QString &signature = QString())
{
    constexpr int kOctalDigits = 3;
    constexpr int kOctalBase = 8;
    QString octal;
    for (const char byte : comment)
        octal += QStringLiteral("\\%1").arg(static_cast<unsigned char>(byte), kOctalDigits,
                                            kOctalBase, QLatin1Char('0'));
    QStringList args = {QStringLiteral("-c"),
                        QStringLiteral("comment=$(printf \"$1\") && shift && "
                                       "exec \"$0\" \"$@\" -t \"$comment\""),
                        kProgram,
                        octal,
                        QStringLiteral("-S"),
                        QStringLiteral("-s"),
                        base + QStringLiteral(".key"),
                        QStringLiteral("-m"),
                        file};
    if (legacy)
        args << QStringLiteral("-l");
    if (!signature.isEmpty())
        args << QStringLiteral("-x") << signature;
    return run(args, nullptr, QStringLiteral("/bin/sh")) == 0;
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
