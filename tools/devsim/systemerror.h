// The last system call's failure in words, for the device library and the
// simulator program.
#ifndef SYSTEMERROR_H
#define SYSTEMERROR_H

#include <QString>

// "what: <strerror(errno)>"; reads errno, so call it straight after the failure.
QString systemError(const QString &what);

#endif // SYSTEMERROR_H
