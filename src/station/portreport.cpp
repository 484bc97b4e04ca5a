/*
 * Turns what one port's run came to into a text line and a JSON object. The object takes its
 * message from line(), so both forms carry the same words, including the note that the record is
 * not in the log. A fact that is unknown keeps its key and gets null, so a script finds the same
 * keys in every object.
 */
#include "portreport.h"

#include "runmessages.h"

#include <QJsonValue>

QString PortReport::resultName(Result result)
{
    // There is no default case, so a compiler that warns of unhandled enumerators points here when
    // one is added; a value outside the enum gives a null string.
    switch (result) {
    case Result::updated:
        return QStringLiteral("updated");
    case Result::noDevice:
        return QStringLiteral("no-device");
    case Result::timeOut:
        return QStringLiteral("timeout");
    case Result::cancelled:
        return QStringLiteral("cancelled");
    case Result::stopped:
        return QStringLiteral("stopped");
    case Result::incomplete:
        return QStringLiteral("incomplete");
    case Result::lost:
        return QStringLiteral("lost");
    case Result::portError:
        return QStringLiteral("port-error");
    case Result::fileError:
        return QStringLiteral("file-error");
    case Result::leftAlone:
        return QStringLiteral("left-alone");
    }
    return QString();
}

QString PortReport::line() const
{
    // A result whose record is not on the disk never reads as a logged one.
    return RunMessages::line(port, notLogged ? words + QLatin1Char(' ') + RunMessages::notLogged()
                                             : words);
}

QJsonObject PortReport::toJson() const
{
    // The arrays hold hex digits already and are only turned into text; an empty one means
    // unknown.
    const auto hexOrNull = [](const QByteArray &hex) {
        return hex.isEmpty() ? QJsonValue(QJsonValue::Null) : QJsonValue(QString::fromLatin1(hex));
    };
    // For bytes the sign decides: -1 becomes null, while 0 stays the number 0.
    QJsonObject object{
        {QStringLiteral("port"), port},
        {QStringLiteral("result"), resultName(result)},
        {QStringLiteral("message"), line()},
        {QStringLiteral("bytes"), bytes >= 0 ? QJsonValue(bytes) : QJsonValue(QJsonValue::Null)},
        {QStringLiteral("seconds"), seconds},
        {QStringLiteral("sha256"), hexOrNull(sha256)},
        {QStringLiteral("fileSha256"), hexOrNull(fileSha256)},
        {QStringLiteral("version"), hexOrNull(version)},
    };
    insertSigner(&object, signer);
    return object;
}

void PortReport::insertSigner(QJsonObject *object, const ImageSignature::Signer &signer)
{
    // Hex, as the record's other bytes are: it survives every JSON and CSV
    // reader as it is (no character of it starts a spreadsheet formula).
    const bool none = signer.isEmpty();
    // A default QJsonValue is null, so an unsigned image still gets all three keys.
    object->insert(QStringLiteral("keyId"), none ? QJsonValue() : QJsonValue(signer.keyId));
    object->insert(QStringLiteral("trustedComment"),
                   none ? QJsonValue() : QJsonValue(signer.commentText()));
    object->insert(QStringLiteral("trustedCommentHex"),
                   none ? QJsonValue()
                        : QJsonValue(QString::fromLatin1(signer.trustedComment.toHex())));
}
