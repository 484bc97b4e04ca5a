// Where a serial port's device node lives, by one rule for every program:
// a name with a slash is a path, a bare name (ttyUSB0, pts/3) lives in /dev.
#ifndef PORTPATH_H
#define PORTPATH_H

#include <QString>

// The device node of port name: name itself when it is a path, else /dev/name.
QString portPath(const QString &name);

// Port name as a line of text may show it (printableText: a newline in a
// file name would split a summary line in two).
QString printablePortName(const QString &name);

#endif // PORTPATH_H
