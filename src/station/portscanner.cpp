#include "portscanner.h"

#include <QStringDecoder>

#include <algorithm>

#include <dirent.h>
#include <fnmatch.h>
#include <sys/inotify.h>
#include <unistd.h>

namespace {

constexpr int kEventBufferBytes = 16 * 1024;
constexpr uint32_t kWatchedEvents =
    IN_CREATE | IN_DELETE | IN_MOVED_FROM | IN_MOVED_TO | IN_DELETE_SELF | IN_MOVE_SELF;

// The name as text, or a null string when it is not valid UTF-8.
QString decoded(const QByteArray &bytes)
{
    QStringDecoder decoder(QStringDecoder::Utf8, QStringDecoder::Flag::Stateless);
    QString text = decoder.decode(bytes);
    return decoder.hasError() ? QString() : text;
}

} // namespace

PortScanner::PortScanner(QObject *parent) : QObject(parent), timer(this)
{
    timer.setInterval(kPollMs);
    connect(&timer, &QTimer::timeout, this, &PortScanner::scan);
}

PortScanner::~PortScanner()
{
    stop();
}

void PortScanner::start(const QByteArray &dir, const QByteArray &pre, const QByteArray &glob)
{
    // Started again: the watch on the folder before is let go with its descriptor.
    stop();
    directory = dir;
    prefix = pre;
    pattern = glob;
    present.clear();
    went.clear();
    inotifyFd = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    if (inotifyFd >= 0) {
        notifier = std::make_unique<QSocketNotifier>(inotifyFd, QSocketNotifier::Read);
        connect(notifier.get(), &QSocketNotifier::activated, this, &PortScanner::onNotified);
    }
    scan();
    timer.start();
}

void PortScanner::stop()
{
    timer.stop();
    notifier.reset();
    if (inotifyFd >= 0)
        ::close(inotifyFd);
    inotifyFd = -1;
    watchId = -1;
}

// The folder may not be there yet (/dev/serial/by-id comes with the first
// USB adapter): each look tries again until it is watched.
void PortScanner::watchDirectory()
{
    if (inotifyFd < 0 || watchId >= 0)
        return;
    watchId = ::inotify_add_watch(inotifyFd, directory.constData(), kWatchedEvents);
}

void PortScanner::onNotified()
{
    alignas(inotify_event) char buffer[kEventBufferBytes];
    ssize_t count = 0;
    while ((count = ::read(inotifyFd, buffer, sizeof buffer)) > 0) {
        for (ssize_t at = 0; at < count;) {
            const auto *event = reinterpret_cast<const inotify_event *>(buffer + at);
            at += ssize_t(sizeof(inotify_event) + event->len);
            if (event->mask & (IN_DELETE_SELF | IN_MOVE_SELF | IN_IGNORED))
                watchId = -1;
            if (event->len == 0 || !(event->mask & (IN_DELETE | IN_MOVED_FROM)))
                continue;
            const QString path = decoded(prefix + QByteArray(event->name));
            if (!path.isNull())
                went.insert(path);
        }
    }
    scan();
}

void PortScanner::scan()
{
    watchDirectory();
    QHash<QString, PortIdentity> now;
    // A missing directory lists nothing: /dev/serial/by-id itself goes away
    // with the last USB serial adapter.
    if (DIR *dir = ::opendir(directory.constData())) {
        while (const dirent *entry = ::readdir(dir)) {
            const QByteArray name(entry->d_name);
            if (name == "." || name == "..")
                continue;
            const QByteArray raw = prefix + name;
            if (::fnmatch(pattern.constData(), raw.constData(), FNM_PATHNAME | FNM_PERIOD) != 0)
                continue;
            const QString path = decoded(raw);
            if (path.isNull()) {
                if (!unusables.contains(raw)) {
                    unusables.insert(raw);
                    emit unusable(QString::fromUtf8(raw.toPercentEncoding("/")));
                }
                continue;
            }
            // A name that leads nowhere is no port: a link whose device has
            // gone (a by-id link outlives its tty for a moment as an adapter
            // is pulled), or a name removed since the folder was read. Taken
            // as one, it would start a run that cannot open it.
            const PortIdentity identity = PortIdentity::ofPath(raw);
            if (identity.kind == PortIdentity::Kind::missing)
                continue;
            now.insert(path, identity);
        }
        ::closedir(dir);
    }

    QStringList came;
    for (auto it = present.cbegin(); it != present.cend(); ++it) {
        const auto there = now.constFind(it.key());
        if (there == now.cend() || went.contains(it.key()) || !there->sameAs(it.value()))
            emit disappeared(it.key());
    }
    for (auto it = now.cbegin(); it != now.cend(); ++it) {
        const auto before = present.constFind(it.key());
        if (before == present.cend() || went.contains(it.key()) || !before->sameAs(it.value()))
            came << it.key();
    }
    went.clear();
    // Paths already there appear in name order, as a listing shows them.
    std::sort(came.begin(), came.end());
    for (const QString &path : std::as_const(came))
        emit appeared(path, now.value(path));
    present = std::move(now);
}
