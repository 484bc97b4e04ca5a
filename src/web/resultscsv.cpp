/*
 * Renders JSON records as one CSV text built in memory. The header and the rows walk the same
 * column list, so names and values stay aligned. For each cell the value is looked up by column
 * name and turned into text according to its JSON type; strings are then guarded against formulas
 * and quoted where needed.
 */
#include "resultscsv.h"

#include <QJsonValue>

namespace {

const QByteArray kLineEnd = QByteArrayLiteral("\r\n");
// What a spreadsheet takes for the start of a formula; a tab or a carriage
// return first is skipped by some, which then read the next character so.
constexpr QByteArrayView kFormulaStarts("=+-@\t\r");

// The name is split at its first dot, so one level of nesting is reached: adapter.usb reads the
// key usb inside the object adapter. A missing key, or an outer value that is not an object,
// yields undefined, which field() renders empty.
QJsonValue valueAt(const QJsonObject &record, const QString &column)
{
    const qsizetype dot = column.indexOf(QLatin1Char('.'));
    if (dot < 0)
        return record.value(column);
    return record.value(column.left(dot)).toObject().value(column.mid(dot + 1));
}

QByteArray quoted(const QByteArray &text)
{
    const bool needsQuotes =
        text.contains(',') || text.contains('"') || text.contains('\n') || text.contains('\r');
    if (!needsQuotes)
        return text;
    QByteArray out = text;
    // Inner quotes are doubled before the outer pair goes on, or that pair would be doubled too:
    // 5" pipe becomes "5"" pipe".
    out.replace('"', "\"\"");
    return '"' + out + '"';
}

} // namespace

QStringList ResultsCsv::columns()
{
    return {QStringLiteral("time"),
            QStringLiteral("host"),
            QStringLiteral("port"),
            QStringLiteral("result"),
            QStringLiteral("message"),
            QStringLiteral("version"),
            QStringLiteral("bytes"),
            QStringLiteral("seconds"),
            QStringLiteral("sha256"),
            QStringLiteral("fileSha256"),
            QStringLiteral("keyId"),
            QStringLiteral("trustedComment"),
            QStringLiteral("trustedCommentHex"),
            QStringLiteral("file"),
            QStringLiteral("adapter.usb"),
            QStringLiteral("adapter.serial"),
            QStringLiteral("adapter.description"),
            QStringLiteral("program.name"),
            QStringLiteral("program.version")};
}

QByteArray ResultsCsv::field(const QJsonValue &value)
{
    switch (value.type()) {
    case QJsonValue::Null:
    case QJsonValue::Undefined:
    case QJsonValue::Array:
    case QJsonValue::Object:
        return QByteArray();
    case QJsonValue::Bool:
        return value.toBool() ? QByteArrayLiteral("true") : QByteArrayLiteral("false");
    // So 12.0 is written 12 and 2.5 is written 2.500. Numbers return before the formula guard, so
    // -3 gets no apostrophe.
    case QJsonValue::Double: {
        const double number = value.toDouble();
        // Whole numbers without a decimal point; times to the millisecond.
        if (number == double(qint64(number)))
            return QByteArray::number(qint64(number));
        return QByteArray::number(number, 'f', 3);
    }
    case QJsonValue::String:
        break;
    }
    QByteArray text = value.toString().toUtf8();
    // The apostrophe is added before quoting so that it lands inside the quotes: =A1,B1 becomes
    // "'=A1,B1".
    if (!text.isEmpty() && kFormulaStarts.contains(text.front()))
        text.prepend('\'');
    return quoted(text);
}

QByteArray ResultsCsv::render(const QList<QJsonObject> &records)
{
    const QStringList names = columns();
    QByteArray out = names.join(QLatin1Char(',')).toUtf8() + kLineEnd;
    for (const QJsonObject &record : records) {
        QByteArrayList fields;
        fields.reserve(names.size());
        for (const QString &name : names)
            fields.append(field(valueAt(record, name)));
        out += fields.join(',') + kLineEnd;
    }
    return out;
}
