#include "argumentbytes.h"

#include "portpath.h"

#include <QFile>

namespace {

constexpr int kHexDigits = 2;
constexpr int kHexBase = 16;

// The length of the UTF-8 sequence lead starts, or 0 when lead starts none.
int sequenceLength(unsigned char lead)
{
    if (lead < 0x80)
        return 1;
    if ((lead & 0xe0) == 0xc0)
        return 2;
    if ((lead & 0xf0) == 0xe0)
        return 3;
    if ((lead & 0xf8) == 0xf0)
        return 4;
    return 0;
}

// bytes as text that shows each byte that is not part of a UTF-8 character
// as \xHH (and a backslash doubled, a control character escaped).
QString printableBytes(const QByteArray &bytes)
{
    QString shown;
    for (qsizetype i = 0; i < bytes.size();) {
        const int length = sequenceLength(static_cast<unsigned char>(bytes.at(i)));
        const QByteArray sequence = bytes.mid(i, length);
        // A character only when it comes back as the same bytes: this also
        // turns away a cut, overlong or surrogate sequence.
        const QString character = QString::fromUtf8(sequence);
        if (length > 0 && sequence.size() == length && character.toUtf8() == sequence) {
            shown += printablePortName(character);
            i += length;
        } else {
            shown += QStringLiteral("\\x%1").arg(static_cast<unsigned char>(bytes.at(i)),
                                                 kHexDigits, kHexBase, QLatin1Char('0'));
            ++i;
        }
    }
    return shown;
}

} // namespace

QString argumentBytesProblem(int argc, char *const *argv)
{
    for (int i = 1; i < argc; ++i) {
        const QByteArray given(argv[i]);
        if (QFile::encodeName(QFile::decodeName(given)) != given)
            return QStringLiteral("'%1' is not valid UTF-8, and Qt would take it for another "
                                  "name; rename it, or give a link to it with a UTF-8 name")
                .arg(printableBytes(given));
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
