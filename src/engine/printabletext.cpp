#include "printabletext.h"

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

QString hexEscaped(QByteArrayView bytes)
{
    QString shown;
    for (const char byte : bytes)
        shown += QStringLiteral("\\x%1").arg(static_cast<unsigned char>(byte), kHexDigits, kHexBase,
                                             QLatin1Char('0'));
    return shown;
}

// One character, given as the bytes that encode it.
QString printableCharacter(const QString &character, QByteArrayView sequence)
{
    if (character == QLatin1String("\\"))
        return QStringLiteral("\\\\");
    if (character == QLatin1String("\n"))
        return QStringLiteral("\\n");
    if (character == QLatin1String("\t"))
        return QStringLiteral("\\t");
    if (character.front().category() == QChar::Other_Control)
        return hexEscaped(sequence);
    return character;
}

} // namespace

QString printableText(QByteArrayView bytes)
{
    QString shown;
    shown.reserve(bytes.size());
    for (qsizetype i = 0; i < bytes.size();) {
        const int length = sequenceLength(static_cast<unsigned char>(bytes.at(i)));
        const QByteArrayView sequence = bytes.sliced(i, qMin<qsizetype>(length, bytes.size() - i));
        // A character only when it comes back as the same bytes: this also
        // turns away a cut, overlong or surrogate sequence.
        const QString character = QString::fromUtf8(sequence);
        if (length > 0 && sequence.size() == length && character.toUtf8() == sequence) {
            shown += printableCharacter(character, sequence);
            i += length;
        } else {
            shown += hexEscaped(bytes.sliced(i, 1));
            ++i;
        }
    }
    return shown;
}
