// Station mode's eyes: which paths match a glob pattern, polled, with the
// paths that came and went since the last look. Wildcards may stand in the
// last component only (/dev/serial/by-id/usb-FTDI*): that directory is
// listed, symbolic links included, and each entry's full path is matched as
// a shell would (fnmatch with FNM_PATHNAME | FNM_PERIOD).
#ifndef PORTWATCHER_H
#define PORTWATCHER_H

#include <QByteArray>
#include <QObject>
#include <QString>
#include <QStringList>
#include <QTimer>

class PortWatcher : public QObject
{
    Q_OBJECT

public:
    static constexpr int kPollMs = 300;

    explicit PortWatcher(QObject *parent = nullptr);

    // Why pattern cannot be watched, or an empty string when it can.
    static QString patternProblem(const QString &pattern);

    // Looks at once, then every kPollMs: paths already there appear first.
    void start(const QString &pattern);
    void stop();

signals:
    void appeared(const QString &path);
    void disappeared(const QString &path);

private:
    void poll();

    QTimer timer;
    QString directory;  // the directory listed
    QString prefix;     // put before an entry's name to make its path
    QByteArray pattern; // the pattern as fnmatch takes it
    QStringList present;
};

#endif // PORTWATCHER_H
