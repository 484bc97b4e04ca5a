#ifndef WATCHDEFAULTS_H
#define WATCHDEFAULTS_H

#include <QString>

// What the station window offers to watch, as this system names its ports,
// each system in its own file: on Linux the paths in /dev/serial/by-id,
// which outlive a replug into another socket (watchdefaults_posix.cpp); on
// Windows the COM port names the system lists (watchdefaults_windows.cpp).
class WatchDefaults
{
public:
    // The pattern the set-up form shows first.
    static QString pattern();
    // Whether watching, not ticking ports, is the form's first choice.
    static bool watchFirst();
    // What the system lacks to watch pattern (one the port watcher takes),
    // or an empty string.
    static QString missing(const QString &pattern);
    // --watch's line in vorbyupdate-station --help.
    static QString help();
};

#endif // WATCHDEFAULTS_H
