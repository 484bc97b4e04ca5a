/*
 * Turns results, faults and figures of device runs into the English text a face shows. A finished
 * run goes through outcome(), which takes its sentence from what(); that picks it by outcome, then
 * by the engine's state, and leaves the cause to lineFault(), fileFault() or stage(). The other
 * functions word a moment of a run, a station notice or a count from their arguments. Nothing is
 * kept between calls, so they need no order. Some texts are built into others, or quoted in them,
 * so a change of wording can reach further than its own function.
 */
#include "runmessages.h"

#include "portpath.h"

#include <QStringList>

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace {

constexpr double kMsPerSecond = 1000.0;
constexpr double kNsPerSecond = 1e9;
constexpr qint64 kSecondsPerMinute = 60;
constexpr qint64 kSecondsPerHour = 60 * kSecondsPerMinute;

// The system's words for an error number.
QString systemWords(int error)
{
    // The QString takes its own copy at once, since strerror() may reuse its buffer at the next
    // call. The bytes are in the locale's encoding, hence fromLocal8Bit().
    return QString::fromLocal8Bit(std::strerror(error));
}

// 0:35, 12:04, 1:02:03
QString duration(qint64 seconds)
{
    // Minutes are padded to two digits only when hours go before them: 35 gives 0:35, while 3723
    // leaves 123 s past the hour, so 02:03 here and 1:02:03 in the end.
    const QString minutesAndSeconds =
        QStringLiteral("%1:%2")
            .arg(seconds % kSecondsPerHour / kSecondsPerMinute, seconds >= kSecondsPerHour ? 2 : 1,
                 10, QLatin1Char('0'))
            .arg(seconds % kSecondsPerMinute, 2, 10, QLatin1Char('0'));
    if (seconds < kSecondsPerHour)
        return minutesAndSeconds;
    // Hours are not folded into days: 90000 s reads 25:00:00.
    return QString::number(seconds / kSecondsPerHour) + QLatin1Char(':') + minutesAndSeconds;
}

} // namespace

QString RunMessages::line(const QString &port, const QString &what)
{
    // Only the port name is escaped; what goes in as it is. Joined with + rather than arg(), a
    // "%1" inside either part stays plain text.
    return printablePortName(port) + QStringLiteral(": ") + what;
}

QString RunMessages::outcome(const Updater::Result &result, const Facts &facts)
{
    // A silence may be another program's doing: the engine names the
    // programs that have the port open.
    const bool silence = result.outcome == Updater::Outcome::noDevice ||
                         result.outcome == Updater::Outcome::versionTimeOut ||
                         result.outcome == Updater::Outcome::timeOut;
    // The programs are named for these three outcomes only; with any other, result.others is left
    // out even when it is filled.
    if (silence && !result.others.isEmpty())
        return what(result, facts) + QStringLiteral("; ") + otherPrograms(result.others);
    return what(result, facts);
}

QString RunMessages::process(const PortUser &user)
{
    // An empty name still gives a usable line through the pid: "a program (pid 4242)".
    return (user.program.isEmpty() ? QStringLiteral("a program") : user.program) +
           QStringLiteral(" (pid %1)").arg(user.pid);
}

QString RunMessages::lineFault(const LineFault &fault)
{
    using Kind = LineFault::Kind;
    // There is no default, so a compiler that checks switches over enumerations can point at a
    // kind added without words. Each case returns, except none, which ends in the empty string
    // below.
    switch (fault.kind) {
    case Kind::none:
        break;
    case Kind::noPortChosen:
        return QStringLiteral("no serial port chosen");
    case Kind::noSuchPort:
        // The kind alone settles the words here; fault.error is not read.
        return systemWords(ENOENT);
    case Kind::lockNameTooLong:
        return QStringLiteral("cannot be locked: its lock file's name would be %1 bytes, more "
                              "than the %2 a file name may have (give it a shorter link)")
            .arg(fault.nameBytes)
            .arg(fault.nameMax);
    case Kind::tooManyFiles:
        return QStringLiteral("too many open files (raise the limit: ulimit -n)");
    case Kind::staleLock:
        return QStringLiteral("locked by %1, left behind by a program that no longer runs; "
                              "remove that file")
            .arg(fault.lockFile);
    case Kind::busy:
        return QStringLiteral("busy (held by another update)");
    case Kind::heldBy:
        // Pid 0 stands for a holder that is not known: the text then ends at "another program",
        // without a colon or a pid.
        return QStringLiteral("busy (held by another program%1)")
            .arg(fault.holder.pid == 0 ? QString() : QStringLiteral(": ") + process(fault.holder));
    case Kind::noPermission:
        // The reason comes from systemText, not from an error number, and the advice is added to
        // it.
        return fault.systemText +
               QStringLiteral(" (add yourself to the dialout group and log in again)");
    case Kind::notOpen:
        return QStringLiteral("the port is not open");
    case Kind::writeFailed:
        return QStringLiteral("write failed: ") + systemWords(fault.error);
    case Kind::hungUp:
        return QStringLiteral("the line was hung up");
    case Kind::gone:
        return QStringLiteral("the device is gone");
    case Kind::system:
        // An error number of 0 means there is none to translate, so the text that came with the
        // fault is used. fileFault() follows the same rule.
        return fault.error != 0 ? systemWords(fault.error) : fault.systemText;
    }
    // Callers put a prefix such as "line lost: " before this, so a fault of kind none leaves that
    // prefix with nothing after it.
    return QString();
}

QString RunMessages::otherPrograms(const QList<PortUser> &users)
{
    if (users.isEmpty())
        return QString();
    QStringList names;
    for (const PortUser &user : users)
        names.append(process(user));
    return (users.size() == 1 ? QStringLiteral("another program has this port open: ")
                              : QStringLiteral("other programs have this port open: ")) +
           names.join(QStringLiteral(", "));
}

QString RunMessages::slowAdapter(const SlowAdapter &adapter)
{
    return QStringLiteral("%1: the adapter holds replies %2 ms; updates run about %3 times slower "
                          "(%4)")
        .arg(adapter.tty)
        .arg(adapter.latencyMs)
        .arg(adapter.slower)
        .arg(latencyFix(adapter));
}

QString RunMessages::imageNotTaken(SnapshotLoader::Failure failure, const FileFault &fault)
{
    // A changed file has no system error behind it, so fault is not looked at; for every other
    // failure the words depend on fault being filled in.
    if (failure == SnapshotLoader::Failure::changed)
        return QStringLiteral("the file changed while it was being read");
    return fileFault(fault);
}

QString RunMessages::fileFault(const FileFault &fault)
{
    switch (fault.kind) {
    case FileFault::Kind::none:
        break;
    case FileFault::Kind::shrank:
        return QStringLiteral("the file is shorter than when it was opened");
    case FileFault::Kind::system:
        return fault.error != 0 ? systemWords(fault.error) : fault.systemText;
    }
    return QString();
}

QString RunMessages::what(const Updater::Result &result, const Facts &facts)
{
    using Outcome = Updater::Outcome;
    using State = Updater::State;
    switch (result.outcome) {
    case Outcome::updated: {
        // The guard keeps a run of no measured time from dividing by zero and shows 0 B/s. The
        // rate is of the padded image and is cut to whole bytes: 8004 bytes in 8.1 s give 988.
        const qint64 rate = facts.seconds > 0 ? qint64(double(facts.imageSize) / facts.seconds) : 0;
        return QStringLiteral("updated, image of %1 bytes (file of %2 bytes padded to whole "
                              "packets) in %3 s (%4 B/s), sha256 %5")
            .arg(facts.imageSize)
            .arg(facts.fileSize)
            .arg(facts.seconds, 0, 'f', 1)
            .arg(rate)
            .arg(QString::fromLatin1(facts.sha256Hex));
    }
    case Outcome::noDevice:
        // Shown without needless decimals: 3000 ms reads "3 s", 2500 ms reads "2.5 s".
        return QStringLiteral("no device answering within %1 s")
            .arg(double(facts.findTimeoutMs) / kMsPerSecond);
    case Outcome::versionTimeOut:
        return QStringLiteral("device did not answer the version request");
    case Outcome::timeOut:
        // Tested before the state, because a bad request that was never followed by a good one
        // tells more about the silence than the place where it began.
        if (facts.badOffsetAsked)
            return QStringLiteral("device asked for a bad offset (%1) and then stopped answering")
                .arg(facts.badOffset);
        if (result.state == State::stateStart)
            return QStringLiteral("device did not answer the start of the update");
        if (result.state == State::stateEnd)
            return QStringLiteral("device did not confirm the end of the update");
        return QStringLiteral("device stopped answering at offset %1").arg(result.offset);
    case Outcome::cancelled:
        // The same split by state as for a time-out: the start and the end have words of their
        // own, and any other state is told by the offset.
        if (result.state == State::stateStart)
            return QStringLiteral("device refused the update");
        if (result.state == State::stateEnd)
            return QStringLiteral("device refused the image at the end of the update");
        return QStringLiteral("device cancelled the update at offset %1").arg(result.offset);
    case Outcome::incomplete:
        return QStringLiteral("update incomplete: device asked for the end but never for %1 "
                              "bytes of the image")
            .arg(result.missing);
    case Outcome::lineLost:
        return QStringLiteral("line lost: ") + lineFault(result.line);
    case Outcome::portError:
        return QStringLiteral("cannot open: ") + lineFault(result.line);
    case Outcome::fileVacant:
        return QStringLiteral("the file is missing or empty now");
    case Outcome::fileNotRegular:
        return QStringLiteral("the file is no longer a regular file");
    case Outcome::fileUnopenable:
        return QStringLiteral("cannot open the file: ") + fileFault(result.file);
    case Outcome::fileTooLarge:
        return QStringLiteral("the file has grown too large");
    case Outcome::fileUnreadable:
        return QStringLiteral("cannot read the file: ") + fileFault(result.file);
    case Outcome::fileChanged:
        // Only an image kept on disk can meet this in a batch: its block no
        // longer matches what was taken.
        return QStringLiteral("the file changed during the update");
    case Outcome::stopped:
        // A vanished port explains the interruption by itself, so the stage is named only when the
        // path is still there. The stage takes its offset from facts, not from result as the cases
        // above do.
        if (facts.pathLost)
            return QStringLiteral("the port disappeared");
        return QStringLiteral("interrupted ") + stage(result.state, facts.offset);
    case Outcome::badOffset: // a warning, never a result
        break;
    }
    return QString();
}

// Where an interrupted run was.
QString RunMessages::stage(Updater::State state, qint32 offset)
{
    switch (state) {
    case Updater::State::stateFind:
        return QStringLiteral("before a device answered");
    case Updater::State::stateVersion:
        return QStringLiteral("while asking the device's version");
    case Updater::State::stateReady:
    case Updater::State::stateStart:
        return QStringLiteral("as the update began");
    case Updater::State::stateData:
        return QStringLiteral("at offset %1").arg(offset);
    case Updater::State::stateEnd:
        return QStringLiteral("as the update ended");
    }
    return QString();
}

QString RunMessages::looking()
{
    return QStringLiteral("looking for the device");
}

QString RunMessages::found(const QByteArray &versionHex)
{
    return QStringLiteral("device version %1, sending the file")
        .arg(QString::fromLatin1(versionHex));
}

QString RunMessages::progress(int percent, qint32 offset, qint32 fileSize, const QString &pace)
{
    // The percentage is padded to three places so that a live line keeps its columns from "  7 %"
    // to "100 %". A percent sign with no digit after it is left alone by arg().
    return QStringLiteral("%1 % (%2 of %3 file bytes%4)")
        .arg(percent, 3)
        .arg(offset)
        .arg(fileSize)
        .arg(pace.isEmpty() ? QString() : QStringLiteral(", ") + pace);
}

QString RunMessages::progressStep(int percent, const QString &pace)
{
    return QString::number(percent) + QStringLiteral(" %") +
           (pace.isEmpty() ? QString() : QStringLiteral(", ") + pace);
}

QString RunMessages::pace(qint32 offset, qint32 fileSize, qint64 ns)
{
    // Also keeps both divisions below from a zero divisor: ns divides the rate, and the rate
    // divides what is left.
    if (offset <= 0 || ns <= 0)
        return QString();
    const double rate = double(offset) * kNsPerSecond / double(ns);
    // The pace is the average over the whole span given. 3360 of 8001 bytes in 2.94 s make 1142.86
    // B/s; the 4641 left take 4.06 s, rounded to 4: "1142 B/s, 0:04 left". An offset beyond the
    // file's size counts as nothing left instead of a negative time.
    const qint64 left = qint64(double(std::max(0, fileSize - offset)) / rate + 0.5);
    return QStringLiteral("%1 B/s, %2 left").arg(qint64(rate)).arg(duration(left));
}

QString RunMessages::leftAlone(double seconds)
{
    // The quoted words are those of readyForNext(), written out here; change both together, or the
    // operator waits for a line that does not come.
    return QStringLiteral("left alone: answered %1 s after its update, taken for the same board "
                          "restarting; a board placed before \"ready for the next board\" is NOT "
                          "updated")
        .arg(seconds, 0, 'f', 1);
}

QString RunMessages::waitForRemoval(int failures)
{
    return QStringLiteral("failed %1 times in a row: remove the board; the next one is tried once "
                          "the port has been silent for the settle time")
        .arg(failures);
}

QString RunMessages::readyForNext()
{
    return QStringLiteral("ready for the next board");
}

QString RunMessages::notWatched(const QString &reason)
{
    return QStringLiteral("not watched for the next board: %1; trying again until it opens")
        .arg(reason);
}

QString RunMessages::watchedAgain()
{
    return QStringLiteral("watched again for the next board");
}

QString RunMessages::held(const QString &why)
{
    return QStringLiteral("held: %1").arg(why);
}

QString RunMessages::stoppedUnopened()
{
    return QStringLiteral("interrupted before the port was opened");
}

QString RunMessages::tally(int updated, int failed, int stopped, int leftAlone,
                           int updatedNotLogged)
{
    QString tally =
        QStringLiteral("updated %1, failed %2, stopped %3").arg(updated).arg(failed).arg(stopped);
    // The first three counts appear even at 0; the two that follow are added only when there is
    // something to tell.
    if (leftAlone > 0)
        tally += QStringLiteral(", left alone %1").arg(leftAlone);
    if (updatedNotLogged > 0)
        tally += QStringLiteral(", updated but %1 %2").arg(notLogged()).arg(updatedNotLogged);
    return tally;
}

QString RunMessages::boardsPerHour(double perHour)
{
    // A negative figure means there is none yet, as Station::Totals returns -1; 0 is a real pace
    // and reads "0". Others are rounded: 239.6 reads "240".
    return perHour < 0 ? QStringLiteral("-") : QString::number(qRound64(perHour));
}

QString RunMessages::firstPassYield(double yield)
{
    constexpr double kPercent = 100.0;
    // yield is a share from 0 to 1: 12 of 13 boards give 0.923 and "92.3 %". A share of 0 reads
    // "0.0 %", and only a negative one gives the dash.
    return yield < 0 ? QStringLiteral("-")
                     : QStringLiteral("%1 %").arg(yield * kPercent, 0, 'f', 1);
}

QString RunMessages::figures(double perHour, double yield)
{
    // Both texts go in by one arg() call, which does not search what it has just inserted, so the
    // percent sign in the yield cannot be taken for a place marker.
    return QStringLiteral("boards per hour %1, first-pass yield %2")
        .arg(boardsPerHour(perHour), firstPassYield(yield));
}

QString RunMessages::deviceVersion(const QByteArray &versionHex)
{
    // Bytes 2 to 5 of the reply, little-endian: the major in the high half.
    const QByteArray bytes = QByteArray::fromHex(versionHex);
    // Anything that does not decode to exactly four bytes is shown as it came rather than as a
    // wrong version.
    if (bytes.size() != 4)
        return QString::fromLatin1(versionHex);
    // quint8 comes first because char may be signed: 0x80 would otherwise widen to 0xFFFFFF80 and
    // spoil the higher bytes. quint32 keeps the shift by 24 out of a sign bit.
    const auto byte = [&bytes](int i) { return quint32(quint8(bytes.at(i))); };
    // 05000200 gives the bytes 5, 0, 2, 0 and so 0x00020005: high half 2, low half 5, shown as
    // 2.5.
    const quint32 value = byte(0) | byte(1) << 8 | byte(2) << 16 | byte(3) << 24;
    return QStringLiteral("%1.%2").arg(value >> 16).arg(value & 0xFFFF);
}

QString RunMessages::runTime(double seconds)
{
    // A negative time is shown as 0.0 s. From a minute on, fractions are cut, not rounded: 62.9
    // reads 1:02.
    if (seconds < kSecondsPerMinute)
        return QStringLiteral("%1 s").arg(std::max(0.0, seconds), 0, 'f', 1);
    return duration(qint64(seconds));
}

QString RunMessages::clock(const QDateTime &at)
{
    // The station stamps its results in UTC, so the conversion is what makes this agree with the
    // clock on the wall.
    return at.toLocalTime().toString(QStringLiteral("HH:mm:ss"));
}

QString RunMessages::resultAt(const PortReport &report)
{
    const QString word = report.ok()                                    ? QStringLiteral("updated")
                         : report.result == PortReport::Result::stopped ? QStringLiteral("stopped")
                                                                        : QStringLiteral("failed");
    return word + QLatin1Char(' ') + clock(report.endedAt);
}

QString RunMessages::updatedIn(const QString &resultAt, double seconds)
{
    return QStringLiteral("%1 in %2 s").arg(resultAt).arg(seconds, 0, 'f', 1);
}

QString RunMessages::because(const QString &resultAt, const QString &reason)
{
    return resultAt + QStringLiteral(": ") + reason;
}

QString RunMessages::emptySocket(const QString &last)
{
    // The words a left-alone board's line tells the operator to wait for.
    const QString empty = QStringLiteral("empty, ") + readyForNext();
    return last.isEmpty() ? empty : empty + QStringLiteral("; last: ") + last;
}

QString RunMessages::waitingForBoard()
{
    return QStringLiteral("waiting for a board");
}

QString RunMessages::updating(const QByteArray &versionHex, int percent)
{
    // Without a version there is nothing to say "from", and deviceVersion() would give an empty
    // text.
    if (versionHex.isEmpty())
        return QStringLiteral("updating, %1 %").arg(percent);
    return QStringLiteral("updating from %1, %2 %").arg(deviceVersion(versionHex)).arg(percent);
}

QString RunMessages::unplugged(const QString &last)
{
    return last.isEmpty() ? QStringLiteral("unplugged")
                          : QStringLiteral("unplugged, last: ") + last;
}

QString RunMessages::notLogged()
{
    // tally() builds this into its own text, so new words here must also read well after "updated
    // but".
    return QStringLiteral("NOT in the results log");
}

QString RunMessages::logBehind(int records)
{
    // The count is fixed when the text is made: Station::record() asks for it only when no log
    // hold is on, so the reason shown does not count along as more records pile up.
    return QStringLiteral("the results log is %1 record%2 behind; no new device is started "
                          "until it has caught up")
        .arg(records)
        .arg(records == 1 ? QString() : QStringLiteral("s"));
}

QString RunMessages::logRefused(const QString &error)
{
    // The same error gives the same text, and Station::applyHold() takes an unchanged reason as no
    // news, so repeated refusals do not announce the hold again.
    return QStringLiteral("%1; the record is kept and tried again, and no new device is started "
                          "until the results log takes it")
        .arg(error);
}

QString RunMessages::logCaughtUp()
{
    return QStringLiteral("the results log has caught up; new devices are started again");
}

QString RunMessages::notWritten(int records, const QString &why, const QString &where)
{
    // The second marker carries both the plural and the verb: "1 record was NOT", "3 records were
    // NOT". why and where go in together, so a percent sign and digit within why are not replaced
    // by where.
    return QStringLiteral("%1 record%2 NOT written to the results log (%3); %4")
        .arg(records)
        .arg(records == 1 ? QStringLiteral(" was") : QStringLiteral("s were"))
        .arg(why, where);
}

QString RunMessages::alias(const QString &path, const QString &servedBy)
{
    // The second marker appears twice and one argument fills both. The two names go in by one
    // call, so neither is searched for markers.
    return QStringLiteral("%1 leads to the device on %2: updated through %2 only")
        .arg(printablePortName(path), printablePortName(servedBy));
}

QString RunMessages::unusablePath(const QString &path)
{
    return QStringLiteral("skipping %1: its name is not valid UTF-8").arg(path);
}

QString RunMessages::fileMoved(const QString &fileName, const QByteArray &sha256Hex)
{
    // The hash is that of the image still being sent, not of the file now on disk;
    // Station::checkFile() gives this notice once.
    return QStringLiteral("%1 has changed on disk; this batch keeps sending the image taken at the "
                          "start (sha256 %2)")
        .arg(fileName, QString::fromLatin1(sha256Hex));
}
