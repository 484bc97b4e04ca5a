// The station window with a line of simulated boards (64, or as many as
// asked), some of them failed, drawn into a PNG for the docs.
#ifndef STATIONSHOT_H
#define STATIONSHOT_H

#include <QString>

// 0 when the picture is written to out; else 1, with the reason on stderr.
// boards: 0 for kDefaultBoards.
int shootStation(const QString &out, int boards);

#endif // STATIONSHOT_H
