// Text that came from outside (a port's name, an argument's bytes, the
// trusted comment of a signature) as a line of text may show it, by one
// rule for every face: nothing in it moves a terminal's cursor, splits a
// line or a CSV row, or reaches a page as a control byte.
#ifndef PRINTABLETEXT_H
#define PRINTABLETEXT_H

#include <QByteArrayView>
#include <QString>

// bytes, read as UTF-8, as valid UTF-8 text without a control character:
// a backslash doubled (\\), a newline as \n, a tab as \t, and every other
// byte of a control character (U+0000 to U+001F, U+007F, U+0080 to U+009F)
// or of a sequence that is not UTF-8 (a cut, overlong or surrogate one, a
// stray byte) as \xHH, its value in lower-case hex. Each escape stands for
// its bytes only, so that the bytes can be read back from the text.
QString printableText(QByteArrayView bytes);

#endif // PRINTABLETEXT_H
