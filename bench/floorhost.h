// The floor of this machine: a bare host that does nothing but decode the
// device's frames and write a ready-made answer, with plain blocking reads
// and writes on the pseudo-terminal. What the dialog needs beyond this is its
// own cost.
#ifndef FLOORHOST_H
#define FLOORHOST_H

// Runs one transfer of an image of imageSize bytes (a multiple of 4) against
// the device on portPath; cpuNs gets this process's CPU time from the start
// request to the end reply. False, with the reason on stderr, when the line
// fails. Several may run at once, each in its own thread.
bool floorTransfer(const char *portPath, long long imageSize, long long &cpuNs);

// One transfer as above; prints "cpu_ns <n> peak_rss_kb <n>" and returns 0,
// or 1 when the line fails.
int runFloorHost(const char *portPath, long long imageSize);

#endif // FLOORHOST_H
