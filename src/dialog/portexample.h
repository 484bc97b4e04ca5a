#ifndef PORTEXAMPLE_H
#define PORTEXAMPLE_H

#include <QString>

// A port name the system's list may not hold, as this system names ports,
// for the dialog's --help: each system's in its own file
// (portexample_posix.cpp, portexample_windows.cpp).
QString unlistedPortExample();

#endif // PORTEXAMPLE_H
