// Headless Chromium from Debian (scripts/setup test installs it), as the
// tests that read a rendered page start it.
#ifndef BROWSER_H
#define BROWSER_H

#include "outsideprograms.h"

#include <QByteArray>
#include <QString>
#include <QStringList>

// The one this build found; empty when none (a test then skips).
inline const QString kChromium = QString::fromLocal8Bit(outside::kChromium);
// Time the page's scripts get before the DOM is taken.
constexpr int kVirtualTimeMs = 4000;

// Started as a user would for a kiosk: no sandbox (the tests may run as
// root), nothing fetched from outside, a profile of its own.
QStringList chromiumArgs(const QString &profile);

// Runs Chromium with args, serving the event loop meanwhile; its stdout,
// or *error says why not.
QByteArray runChromium(const QStringList &args, QString *error);

// The page at url as Chromium rendered it, once its scripts have run.
QByteArray renderedDom(const QString &url, QString *error);

#endif // BROWSER_H
