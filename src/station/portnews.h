// A port's news after a result waits for that result's record: a face never
// hears of the next board on a port before the last one's result. While a
// result of a port is on its way to the log, what happens on the port
// meanwhile (the next run began, the device answered, the path went) is held
// back, in order, and told once the result is recorded and reported.
#ifndef PORTNEWS_H
#define PORTNEWS_H

#include <QString>

#include <functional>
#include <map>
#include <vector>

class PortNews
{
public:
    // A result of port is on its way to the log: port's news waits for it.
    void expect(const QString &port);
    // news now, or, while results of port are on their way, at release()
    // once they are all recorded.
    void deliver(const QString &port, std::function<void()> news);
    // One result of port expected is recorded (or given up).
    void confirm(const QString &port);
    // The news of port held back, in order, until another result is expected.
    void release(const QString &port);
    // Results of port are on their way, or news of it is held back.
    bool pending(const QString &port) const;

private:
    struct Queue
    {
        int unconfirmed = 0;                      // results whose record is not written yet...
        std::vector<std::function<void()>> later; // ...and the port's news held back till then
    };
    // Only ports with something on its way: a station keeps many.
    std::map<QString, Queue> queues;
};

#endif // PORTNEWS_H
