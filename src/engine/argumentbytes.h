// Names given on the command line reach the system as Qt's text for them
// encodes it (QFile::encodeName). Qt decodes every argument as UTF-8,
// whatever the locale (LANG=C included), and puts U+FFFD for a byte that is
// not UTF-8: such a name would open, create or watch another path than the
// one typed, so the programs refuse it before they use any argument.
#ifndef ARGUMENTBYTES_H
#define ARGUMENTBYTES_H

#include <QString>
#include <QStringList>

// Why argv cannot be used, in a sentence naming the first argument whose
// bytes do not come back from Qt's text for it (such bytes shown as \xHH);
// empty when every argument comes back byte for byte.
QString argumentBytesProblem(int argc, char *const *argv);

// argv as text, for a program that answers --help and --version before it
// makes the application object that would otherwise give its arguments().
QStringList rawArguments(int argc, char *const *argv);

#endif // ARGUMENTBYTES_H
