// Waiting in a test that serves a simulated device in its own event loop.
#ifndef EVENTWAIT_H
#define EVENTWAIT_H

#include <QDeadlineTimer>
#include <QEventLoop>
#include <QObject>
#include <QTimer>

// Every test waits with these: the machines are shared, so they are generous,
// and each stays well under the test program's time-out (300 s, ctest's
// preset), so that a wait that runs out fails its own row by name and the
// rows after it still run.
constexpr int kEventWaitMs = 20000; // one condition: a reply, a state, a text
constexpr int kLongRunMs = 120000;  // a whole long run: a 1 MiB image, a program's run
constexpr int kEventCheckMs = 1;    // how often a wait looks at its condition

// Runs the event loop, so that the device keeps answering, until pred holds
// or ms pass. QTest::qWaitFor sleeps 10 ms between its passes over the
// events, and every round trip of the exchange with it; this loop sleeps in
// the kernel until the next event and looks at pred every kEventCheckMs.
template <typename Pred> bool waitUntil(Pred pred, int ms = kEventWaitMs)
{
    if (pred())
        return true;
    QEventLoop loop;
    QTimer check;
    QDeadlineTimer deadline(ms);
    QObject::connect(&check, &QTimer::timeout, &loop, [&] {
        if (pred() || deadline.hasExpired())
            loop.quit();
    });
    check.start(kEventCheckMs);
    loop.exec();
    return pred();
}

#endif // EVENTWAIT_H
