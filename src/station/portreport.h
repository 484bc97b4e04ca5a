// What one port's run came to, as every face reports it and the results log
// records it: a line for people and a JSON object for scripts carry the same
// facts.
#ifndef PORTREPORT_H
#define PORTREPORT_H

#include "imagesignature.h"
#include "updater.h"

#include <QByteArray>
#include <QDateTime>
#include <QJsonObject>
#include <QString>

struct PortReport
{
    enum class Result
    {
        updated,    // the device confirmed the end of the image
        noDevice,   // nothing answered the probes within the find time-out
        timeOut,    // the device stopped answering (the version request or the transfer)
        cancelled,  // the device cancelled (refused the update or the image)
        stopped,    // the operator or a signal ended the run (Stop, Ctrl-C)
        incomplete, // the device asked for the end with parts of the image never asked for
        lost,       // the port went away
        portError,  // the port cannot be opened
        fileError,  // the file went wrong after the run began (changed, unreadable, gone)
        leftAlone   // station mode: a board answered within the settle time after an update and
                    // was not updated (the same board restarting, or one swapped in too soon)
    };

    QString port; // as given on the command line, or the path that matched --watch
    Result result = Result::updated;
    QString words;         // the result in RunMessages' words, without the port
    Updater::Result run;   // the engine's facts behind them (outcome, stage, offset, the
                           // system's reasons); stopped before opening, left alone: none
    qint64 bytes = -1;     // size of the image the device received whole; -1 when it did not
    double seconds = 0;    // from opening the port to the result (left-alone: since the update)
    QByteArray sha256;     // hex of that image; empty when the device did not receive it whole
    QByteArray fileSha256; // hex of the file's own bytes, what sha256sum prints; empty likewise
    QByteArray version;    // hex of the version reply's bytes 2..5; empty when none came
    ImageSignature::Signer signer; // who signed the image, verified; empty: no key trusted
    bool notLogged = false;        // a log is kept and this record could not be written to it
    QDateTime endedAt;             // when the result came, UTC (the log stamps its record itself)
    // The record's line as the results log holds it (compact JSON, without the
    // newline): kept as text, a tenth of the memory of the object it parses to.
    // Empty when none was written.
    QByteArray record;

    // Every result, in the order of the enum.
    static constexpr Result kResults[] = {Result::updated,   Result::noDevice,  Result::timeOut,
                                          Result::cancelled, Result::stopped,   Result::incomplete,
                                          Result::lost,      Result::portError, Result::fileError,
                                          Result::leftAlone};

    bool ok() const { return result == Result::updated; }
    // The result's name in the JSON object: updated, no-device, timeout,
    // cancelled, stopped, incomplete, lost, port-error, file-error, left-alone.
    static QString resultName(Result result);
    // The result as a line for people: the port, then the words, then
    // RunMessages::notLogged() when the record is not in the log.
    QString line() const;
    // Exactly the keys port, result, message (line()), bytes, seconds,
    // sha256, fileSha256, version and the signer's; what is unknown (or not
    // signed) is null.
    QJsonObject toJson() const;
    // The signer's keys, into object: keyId, trustedComment (the comment's
    // text as the faces show it) and trustedCommentHex (its bytes as signed,
    // in hex); null when the image is not signed.
    static void insertSigner(QJsonObject *object, const ImageSignature::Signer &signer);
};

#endif // PORTREPORT_H
