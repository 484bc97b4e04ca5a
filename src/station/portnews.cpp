#include "portnews.h"

void PortNews::expect(const QString &port)
{
    ++queues[port].unconfirmed;
}

void PortNews::deliver(const QString &port, std::function<void()> news)
{
    const auto it = queues.find(port);
    if (it != queues.end() && it->second.unconfirmed > 0)
        it->second.later.push_back(std::move(news));
    else
        news();
}

void PortNews::confirm(const QString &port)
{
    --queues[port].unconfirmed;
}

void PortNews::release(const QString &port)
{
    // Looked up afresh each time: the news may expect another result of the
    // port, or release it itself.
    for (;;) {
        const auto it = queues.find(port);
        if (it == queues.end() || it->second.unconfirmed > 0 || it->second.later.empty())
            break;
        const std::function<void()> news = std::move(it->second.later.front());
        it->second.later.erase(it->second.later.begin());
        news();
    }
    // A port with no news waiting holds no room for it.
    const auto it = queues.find(port);
    if (it == queues.end() || !it->second.later.empty())
        return;
    if (it->second.unconfirmed == 0)
        queues.erase(it);
    else
        std::vector<std::function<void()>>().swap(it->second.later);
}

bool PortNews::pending(const QString &port) const
{
    const auto it = queues.find(port);
    return it != queues.end() && (it->second.unconfirmed > 0 || !it->second.later.empty());
}
