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

// Starts a production line on sim: `vorby-devsim --quiet --devices sockets
// --links links --cycle cycleS`, each board a link in links, unplugged
// within cycleS after its update and a new one in its place; false when it
// did not print its sockets' paths within ms.
inline bool startLine(QProcess &sim, const QString &links, int sockets, const char *cycleS, int ms)
{
    sim.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    sim.start(QStringLiteral(VORBY_DEVSIM),
              {QStringLiteral("--quiet"), QStringLiteral("--devices"), QString::number(sockets),
               QStringLiteral("--links"), links, QStringLiteral("--cycle"),
               QString::fromLatin1(cycleS)});
    return readLines(sim, sockets, ms).size() == sockets;
}

#endif // PROCESSLINES_H
