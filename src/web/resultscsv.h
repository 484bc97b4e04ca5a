// The session's records as CSV, what a spreadsheet opens: a header row, then
// one row per record in the order they were written, RFC 4180 (CRLF line
// ends, a field with a comma, a quote or a line end in quotes, quotes
// doubled). A column is a key of the record; one inside an object is named
// with a dot (adapter.serial). What a record lacks or holds as null is an
// empty field.
#ifndef RESULTSCSV_H
#define RESULTSCSV_H

#include <QByteArray>
#include <QJsonObject>
#include <QList>
#include <QStringList>

namespace ResultsCsv {

// The columns, in order: the header row's names.
QStringList columns();
QByteArray render(const QList<QJsonObject> &records);
// One field as it goes in a row. Text a spreadsheet would take for a formula
// (= + - @, a tab or a carriage return first: a USB description is the
// device maker's text) starts with an apostrophe, which keeps it text.
QByteArray field(const QJsonValue &value);

} // namespace ResultsCsv

#endif // RESULTSCSV_H
