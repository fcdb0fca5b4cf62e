#pragma once

#include <QByteArray>
#include <QList>
#include <QString>
#include <QStringList>

// Rows of a table as text for other programs: the clipboard (tab-separated,
// for pasting into a spreadsheet) and a CSV file. Every field goes through
// spreadsheetField() first.
namespace tabletext {

// A field as a spreadsheet must take it: one that begins with "=", "+", "-",
// "@", a tab or a carriage return would be read as a formula, so it gets a
// leading apostrophe. A board's name comes off the network.
QString spreadsheetField(const QString &field);

// The header line and the rows, fields joined by tabs, lines by "\n"; tabs
// and line breaks inside a field become blanks, since the format has no
// quoting a spreadsheet agrees on.
QString toTsv(const QStringList &header, const QList<QStringList> &rows);

// UTF-8 with a byte order mark (so that Excel reads the Cyrillic as UTF-8),
// fields separated by ";" (the list separator of a Russian Windows, which
// Excel splits on; LibreOffice Calc asks), every field quoted, quotes
// doubled, lines ended by CR LF.
QByteArray toCsv(const QStringList &header, const QList<QStringList> &rows);

} // namespace tabletext
