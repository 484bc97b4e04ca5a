// Lines a child process prints, for the benchmarks that run the programs.
#ifndef PROCESSLINES_H
#define PROCESSLINES_H

#include <QElapsedTimer>
#include <QProcess>
#include <QStringList>

// Up to count lines of process's stdout, waiting ms at most in all.
inline QStringList readLines(QProcess &process, int count, int ms)
{
    QStringList lines;
    QElapsedTimer waited;
    waited.start();
    while (lines.size() < count) {
        if (process.canReadLine())
            lines << QString::fromLocal8Bit(process.readLine()).trimmed();
        else if (waited.elapsed() > ms || !process.waitForReadyRead(ms))
            break;
    }
    return lines;
}

#endif // PROCESSLINES_H
