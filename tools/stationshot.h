// The station window with a line of 64 simulated boards, some of them
// failed, drawn into a PNG for the README.
#ifndef STATIONSHOT_H
#define STATIONSHOT_H

#include <QString>

// 0 when the picture is written to out; else 1, with the reason on stderr.
int shootStation(const QString &out);

#endif // STATIONSHOT_H
