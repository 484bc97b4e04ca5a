#include "portlist.h"

#include <QFile>
#include <QRegularExpression>
#include <QSocketNotifier>
#include <QStringDecoder>

#include <utility>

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

bool matchesPath(const QByteArray &pattern, const QByteArray &path)
{
    return ::fnmatch(pattern.constData(), path.constData(), FNM_PATHNAME | FNM_PERIOD) == 0;
}

} // namespace

struct PortList::System
{
    QByteArray directory; // the pattern's folder
    QByteArray prefix;    // the folder with its slash: prefix + an entry's name is its path
    QByteArray pattern;
    int inotifyFd = -1;
    int watchId = -1;
    std::unique_ptr<QSocketNotifier> notifier;
    QSet<QString> went; // removed or renamed away since the last look

    ~System()
    {
        notifier.reset();
        if (inotifyFd >= 0)
            ::close(inotifyFd);
    }

    // The folder may not be there yet (/dev/serial/by-id comes with the
    // first USB adapter): each look tries again until it is watched.
    void watchDirectory()
    {
        if (inotifyFd < 0 || watchId >= 0)
            return;
        watchId = ::inotify_add_watch(inotifyFd, directory.constData(), kWatchedEvents);
    }

    void readEvents()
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
    }

    void list(Listing &listing)
    {
        watchDirectory();
        listing.went = std::exchange(went, {});
        // A missing directory lists nothing: /dev/serial/by-id itself goes
        // away with the last USB serial adapter.
        DIR *dir = ::opendir(directory.constData());
        if (!dir)
            return;
        while (const dirent *entry = ::readdir(dir)) {
            const QByteArray name(entry->d_name);
            if (name == "." || name == "..")
                continue;
            const QByteArray raw = prefix + name;
            if (!matchesPath(pattern, raw))
                continue;
            const QString path = decoded(raw);
            if (path.isNull()) {
                listing.unusable << raw;
                continue;
            }
            // A name that leads nowhere is no port: a link whose device has
            // gone (a by-id link outlives its tty for a moment as an adapter
            // is pulled), or a name removed since the folder was read. Taken
            // as one, it would start a run that cannot open it.
            const PortIdentity identity = PortIdentity::ofPath(raw);
            if (identity.kind == PortIdentity::Kind::missing)
                continue;
            listing.ports.insert(path, identity);
        }
        ::closedir(dir);
    }
};

QString PortList::problem(const QString &pattern)
{
    static const QRegularExpression wildcard(QStringLiteral("[*?\\[]"));
    const qsizetype slash = pattern.lastIndexOf(QLatin1Char('/'));
    if (pattern.isEmpty() || slash == pattern.size() - 1)
        return QStringLiteral("--watch wants a pattern of paths, e.g. '/dev/serial/by-id/usb-*'");
    // A relative pattern would match names in whatever folder the program
    // was started from, and a name is not a path to open.
    if (!pattern.startsWith(QLatin1Char('/')))
        return QStringLiteral("--watch wants a pattern of full paths, starting with '/', not '%1'")
            .arg(pattern);
    if (slash > 0 && pattern.left(slash).contains(wildcard))
        return QStringLiteral("--watch takes wildcards in the last part of the path only, "
                              "not in '%1'")
            .arg(pattern.left(slash));
    return QString();
}

bool PortList::matches(const QString &pattern, const QString &name)
{
    return matchesPath(QFile::encodeName(pattern), QFile::encodeName(name));
}

void PortList::start(const QString &glob)
{
    // Started again: the watch on the folder before is let go with its descriptor.
    stop();
    system.reset(new System);
    // problem() lets full paths only through: there is a slash.
    const qsizetype slash = glob.lastIndexOf(QLatin1Char('/'));
    system->prefix = QFile::encodeName(glob.left(slash + 1));
    system->directory = slash == 0 ? QByteArrayLiteral("/") : QFile::encodeName(glob.left(slash));
    system->pattern = QFile::encodeName(glob);
    system->inotifyFd = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    if (system->inotifyFd >= 0) {
        system->notifier =
            std::make_unique<QSocketNotifier>(system->inotifyFd, QSocketNotifier::Read);
        connect(system->notifier.get(), &QSocketNotifier::activated, this, [this] {
            system->readEvents();
            emit changed();
        });
    }
}

void PortList::Release::operator()(System *system) const
{
    delete system;
}

void PortList::list(System &system, Listing &listing)
{
    system.list(listing);
}
