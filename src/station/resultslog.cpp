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

namespace {

// What a path that is not a regular file is, for the refusal; empty when
// there is no plain word for it.
QString kindOf(LogFile::Kind kind)
{
    switch (kind) {
    case LogFile::Kind::folder:
        return QStringLiteral("a folder");
    case LogFile::Kind::fifo:
        return QStringLiteral("a FIFO");
    case LogFile::Kind::socket:
        return QStringLiteral("a socket");
    case LogFile::Kind::device:
        return QStringLiteral("a device");
    case LogFile::Kind::missing:
    case LogFile::Kind::regular:
    case LogFile::Kind::other:
        break;
    }
    return QString();
}

} // namespace

ResultsLog::~ResultsLog()
{
    close();
}

QString ResultsLog::defaultPath()
{
    // The program's own folder, whatever its organisation name: a log kept
    // where the last version kept it is appended to, not begun afresh.
    return QStandardPaths::writableLocation(QStandardPaths::GenericDataLocation) +
           QLatin1Char('/') + QCoreApplication::applicationName() +
           QStringLiteral("/results.jsonl");
}

bool ResultsLog::fail(const QString &what)
{
    return fail(what, LogFile::lastError());
}

bool ResultsLog::fail(const QString &what, int errorNumber)
{
    error = QStringLiteral("%1: %2").arg(what, LogFile::errorText(errorNumber));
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
    if (!openFile(false))
        return false;
    error.clear();
    return true;
}

bool ResultsLog::openFile(bool reopening)
{
    const QString &name = logPath;
    const auto notRegular = [this](LogFile::Kind kind) {
        const QString word = kindOf(kind);
        error = word.isEmpty() ? QStringLiteral("%1 is not a regular file").arg(logPath)
                               : QStringLiteral("%1 is %2, not a regular file").arg(logPath, word);
        return false;
    };
    // Reopened under its name after a rotation, the log must be the file the
    // operator set up, not one someone else put there since: a link made at
    // the path would send the records wherever it points, and a file of
    // another user's is theirs to read and cut. A link the operator made
    // before the start is followed, as it was chosen.
    if (!reopening)
        linkAtStart = LogFile::linkAt(name);
    else if (const QString link = LogFile::linkAt(name); !link.isEmpty() && link != linkAtStart)
        return refuseLink();
    const bool follow = !reopening || !linkAtStart.isEmpty();
    // Looked at before it is opened: opening a FIFO for writing waits for a
    // reader, and opening a device node can act on the device.
    if (const LogFile::Look there = LogFile::look(name); !there.seen)
        return fail(QStringLiteral("cannot look at %1").arg(logPath));
    else if (there.kind != LogFile::Kind::missing && there.kind != LogFile::Kind::regular)
        return notRegular(there.kind);
    LogFile next;
    switch (next.open(name, follow)) {
    case LogFile::Opened::link:
        return refuseLink();
    case LogFile::Opened::failed:
        return fail(QStringLiteral("cannot open %1").arg(logPath));
    case LogFile::Opened::opened:
        break;
    }
    const LogFile::Look look = next.look();
    if (!look.seen)
        return fail(QStringLiteral("cannot look at %1").arg(logPath));
    if (look.kind != LogFile::Kind::regular)
        return notRegular(look.kind);
    if (reopening && look.othersFile) {
        error = QStringLiteral("%1 now belongs to another user (uid %2); records are not "
                               "written to it")
                    .arg(logPath)
                    .arg(look.owner);
        return false;
    }
    // A record cut short by a crash: end its line, so that the next record
    // starts on a line of its own. Read through a handle of its own: the
    // log's is for appending only.
    if (look.size > 0) {
        char last = '\n';
        if (!LogFile::lastByte(name, look.size, &last))
            return fail(QStringLiteral("cannot read %1").arg(logPath));
        if (last != '\n' && (next.write(LogFile::systemWrite, "\n", 1) != 1 || !next.flush()))
            return fail(QStringLiteral("cannot write to %1").arg(logPath));
    }
    file.swap(next);
    opened = look;
    return true;
}

bool ResultsLog::followPath()
{
    const LogFile::Look there = LogFile::look(logPath);
    if (there.kind != LogFile::Kind::missing && there.volume == opened.volume &&
        there.file == opened.file)
        return true;
    // Renamed or removed, by logrotate or by hand: the records go on under
    // the name, as the user reads them there.
    return openFile(true);
}

bool ResultsLog::refuseLink()
{
    error = QStringLiteral("%1 has become a link since the start (to %2); records are not "
                           "written through it")
                .arg(logPath, QFileInfo(logPath).symLinkTarget());
    return false;
}

bool ResultsLog::cutBack(qint64 at)
{
    fragmentAt = file.cut(at) ? -1 : at;
    return fragmentAt < 0;
}

void ResultsLog::close()
{
    file.close();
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

bool ResultsLog::append(const PortReport &report, QByteArray *recorded)
{
    if (!file.isOpen()) {
        error = QStringLiteral("the log is not open");
        return false;
    }
    // The adapter stays noted until the record is in: a refused record is
    // tried again.
    const QJsonObject object = record(report, adapters.value(report.port));
    const QByteArray line = QJsonDocument(object).toJson(QJsonDocument::Compact) + '\n';
    if (fragmentAt >= 0 && !cutBack(fragmentAt)) {
        const int cutError = LogFile::lastError();
        return fail(QStringLiteral("cannot remove a record cut short from %1").arg(logPath),
                    cutError);
    }
    if (!followPath())
        return false;
    // One write: appending, the whole record lands at the end, after any
    // other writer's. A short write is a failure, not something to finish
    // in a second write that another record could split.
    const ssize_t written = file.write(writeCall, line.constData(), size_t(line.size()));
    int failure = 0;
    QString failed;
    if (written != line.size()) {
        failure = written < 0 ? LogFile::lastError() : LogFile::noSpaceError();
        failed = QStringLiteral("cannot write to %1").arg(logPath);
    } else if (!file.flush()) {
        failure = LogFile::lastError();
        failed = QStringLiteral("cannot flush %1 to the disk").arg(logPath);
    } else {
        adapters.remove(report.port);
        if (recorded)
            *recorded = line.chopped(1);
        return true;
    }
    // The write ended at the end of what it put there: whatever came of the
    // record goes, and the log ends with the record before it.
    const qint64 end = file.writtenTo();
    if (written > 0 && end >= written && !cutBack(end - written)) {
        const int cutError = LogFile::lastError();
        failed += QStringLiteral(" (and what was written of it cannot be removed: %1)")
                      .arg(LogFile::errorText(cutError));
    }
    return fail(failed, failure);
}
