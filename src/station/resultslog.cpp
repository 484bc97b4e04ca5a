#include "resultslog.h"

#include "portdescription.h"

#include <QCoreApplication>
#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonDocument>
#include <QStandardPaths>
#include <QSysInfo>

#include <cerrno>
#include <cstring>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

constexpr mode_t kLogMode = 0644;

QString systemError()
{
    return QString::fromLocal8Bit(std::strerror(errno));
}

} // namespace

ResultsLog::~ResultsLog()
{
    close();
}

QString ResultsLog::defaultPath()
{
    return QStandardPaths::writableLocation(QStandardPaths::AppDataLocation) +
           QStringLiteral("/results.jsonl");
}

bool ResultsLog::fail(const QString &what)
{
    error = QStringLiteral("%1: %2").arg(what, systemError());
    return false;
}

bool ResultsLog::open(const QString &path, const QString &firmwareFile)
{
    close();
    logPath = path;
    firmware = QFileInfo(firmwareFile).absoluteFilePath();
    if (path.isEmpty()) {
        error = QStringLiteral("no log file named");
        return false;
    }
    const QString folder = QFileInfo(path).absolutePath();
    if (!QDir().mkpath(folder)) {
        error = QStringLiteral("cannot create the folder %1").arg(folder);
        return false;
    }
    fd = ::open(QFile::encodeName(path).constData(),
                O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC | O_NOCTTY, kLogMode);
    if (fd < 0)
        return fail(QStringLiteral("cannot open %1").arg(path));
    struct stat st = {};
    if (::fstat(fd, &st) != 0) {
        fail(QStringLiteral("cannot look at %1").arg(path));
        close();
        return false;
    }
    if (!S_ISREG(st.st_mode)) {
        close();
        error = QStringLiteral("%1 is not a regular file").arg(path);
        return false;
    }
    // A record cut short by a crash: end its line, so that the next record
    // starts on a line of its own. Read through a second descriptor: the
    // log's own is write-only.
    if (st.st_size > 0) {
        char last = '\n';
        const int reader = ::open(QFile::encodeName(path).constData(), O_RDONLY | O_CLOEXEC);
        const bool read = reader >= 0 && ::pread(reader, &last, 1, st.st_size - 1) == 1;
        if (reader >= 0)
            ::close(reader);
        if (!read) {
            fail(QStringLiteral("cannot read %1").arg(path));
            close();
            return false;
        }
        if (last != '\n' && (::write(fd, "\n", 1) != 1 || ::fsync(fd) != 0)) {
            fail(QStringLiteral("cannot write to %1").arg(path));
            close();
            return false;
        }
    }
    error.clear();
    return true;
}

void ResultsLog::close()
{
    if (fd >= 0)
        ::close(fd);
    fd = -1;
    adapters.clear();
}

void ResultsLog::noteAdapter(const QString &port)
{
    adapters.insert(port, adapterJson(portInfo(port)));
}

QJsonValue ResultsLog::adapterJson(const QSerialPortInfo &info)
{
    const auto textOrNull = [](const QString &text) {
        return text.isEmpty() ? QJsonValue(QJsonValue::Null) : QJsonValue(text);
    };
    const bool usb = info.hasVendorIdentifier() && info.hasProductIdentifier();
    if (!usb && info.serialNumber().isEmpty() && info.description().isEmpty())
        return QJsonValue(QJsonValue::Null);
    return QJsonObject{
        {QStringLiteral("usb"),
         usb ? QJsonValue(QStringLiteral("%1:%2")
                              .arg(info.vendorIdentifier(), 4, 16, QLatin1Char('0'))
                              .arg(info.productIdentifier(), 4, 16, QLatin1Char('0')))
             : QJsonValue(QJsonValue::Null)},
        {QStringLiteral("serial"), textOrNull(info.serialNumber())},
        {QStringLiteral("description"), textOrNull(info.description())},
    };
}

QJsonObject ResultsLog::record(const PortReport &report, const QJsonValue &adapter) const
{
    QJsonObject object = report.toJson();
    object.insert(QStringLiteral("time"),
                  QDateTime::currentDateTimeUtc().toString(Qt::ISODateWithMs));
    object.insert(QStringLiteral("host"), QSysInfo::machineHostName());
    object.insert(QStringLiteral("file"), firmware);
    object.insert(QStringLiteral("adapter"), adapter);
    object.insert(QStringLiteral("program"),
                  QJsonObject{{QStringLiteral("name"), QCoreApplication::applicationName()},
                              {QStringLiteral("version"), QCoreApplication::applicationVersion()}});
    return object;
}

bool ResultsLog::append(const PortReport &report)
{
    if (fd < 0) {
        error = QStringLiteral("the log is not open");
        return false;
    }
    const QByteArray line =
        QJsonDocument(record(report, adapters.take(report.port))).toJson(QJsonDocument::Compact) +
        '\n';
    // One write: with O_APPEND the whole record lands at the end, after any
    // other writer's. A short write is a failure, not something to finish
    // in a second write that another record could split.
    ssize_t written;
    do {
        written = writeCall(fd, line.constData(), size_t(line.size()));
    } while (written < 0 && errno == EINTR);
    if (written != line.size()) {
        if (written >= 0)
            errno = ENOSPC;
        appendFailed = true;
        return fail(QStringLiteral("cannot write to %1").arg(logPath));
    }
    if (::fsync(fd) != 0) {
        appendFailed = true;
        return fail(QStringLiteral("cannot flush %1 to the disk").arg(logPath));
    }
    return true;
}
