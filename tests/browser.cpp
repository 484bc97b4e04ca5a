/*
 * Starts a fresh Chromium process for each call and gathers what it prints: renderedDom() goes
 * through runChromium(), which puts the switches of chromiumArgs() ahead of the caller's.
 */
#include "browser.h"

#include "eventwait.h"

#include <QProcess>
#include <QTemporaryDir>

QStringList chromiumArgs(const QString &profile)
{
    return {QStringLiteral("--headless"),
            QStringLiteral("--no-sandbox"),
            QStringLiteral("--disable-gpu"),
            QStringLiteral("--disable-quic"),
            QStringLiteral("--no-first-run"),
            QStringLiteral("--disable-background-networking"),
            QStringLiteral("--disable-component-update"),
            QStringLiteral("--disable-sync"),
            QStringLiteral("--user-data-dir=") + profile,
            QStringLiteral("--virtual-time-budget=%1").arg(kVirtualTimeMs)};
}

// error must not be null. It is written only on failure, so pass it empty; after a time-out or a
// non-zero exit the output read so far still comes back, so judge by *error, not by the result.
QByteArray runChromium(const QStringList &args, QString *error)
{
    // Declared before the process, so destroyed after it: the profile directory outlasts
    // Chromium's use of it.
    QTemporaryDir profile;
    QProcess chromium;
    chromium.start(kChromium, chromiumArgs(profile.path()) + args);
    if (!chromium.waitForStarted(kEventWaitMs)) {
        *error = chromium.errorString();
        return QByteArray();
    }
    QByteArray out;
    if (!waitUntil(
            [&] {
                out += chromium.readAllStandardOutput();
                return chromium.state() == QProcess::NotRunning;
            },
            kLongRunMs)) {
        chromium.kill();
        *error = QStringLiteral("chromium did not finish");
    }
    out += chromium.readAllStandardOutput();
    if (chromium.exitCode() != 0)
        *error = QStringLiteral("chromium: exit %1: %2")
                     .arg(chromium.exitCode())
                     .arg(QString::fromLocal8Bit(chromium.readAllStandardError()));
    return out;
}

QByteArray renderedDom(const QString &url, QString *error)
{
    return runChromium({QStringLiteral("--dump-dom"), url}, error);
}
