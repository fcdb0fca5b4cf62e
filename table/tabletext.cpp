/*
 * Turns a header and rows of fields into clipboard text or CSV bytes. Both paths pass each field
 * through spreadsheetField() first and differ only in how they keep fields and lines apart.
 */
#include "table/tabletext.h"

namespace tabletext {

QString spreadsheetField(const QString &field)
{
    // A field such as "-5" becomes "'-5", and an empty field is left as it is.
    static const QString formulaStarts = QStringLiteral("=+-@\t\r");
    if (!field.isEmpty() && formulaStarts.contains(field.at(0)))
        return QLatin1Char('\'') + field;
    return field;
}

QString toTsv(const QStringList &header, const QList<QStringList> &rows)
{
    auto line = [](const QStringList &fields) {
        QStringList out;
        out.reserve(fields.size());
        for (const QString &f : fields) {
            // The apostrophe comes first, so a field that starts with a tab still gets it before
            // the tab itself becomes a blank.
            QString clean = spreadsheetField(f);
            clean.replace(QLatin1Char('\t'), QLatin1Char(' '));
            clean.replace(QLatin1Char('\r'), QLatin1Char(' '));
            clean.replace(QLatin1Char('\n'), QLatin1Char(' '));
            out << clean;
        }
        return out.join(QLatin1Char('\t'));
    };
    QStringList lines;
    lines.reserve(rows.size() + 1);
    lines << line(header);
    for (const QStringList &row : rows)
        lines << line(row);
    // The trailing newline ends the last line as well.
    return lines.join(QLatin1Char('\n')) + QLatin1Char('\n');
}

QByteArray toCsv(const QStringList &header, const QList<QStringList> &rows)
{
    auto line = [](const QStringList &fields) {
        QStringList out;
        out.reserve(fields.size());
        for (const QString &f : fields) {
            QString quoted = spreadsheetField(f);
            // Quotes are doubled inside the enclosing quotes, so a"b is written as "a""b".
            // Semicolons and line breaks stay inside the quotes.
            quoted.replace(QLatin1Char('"'), QStringLiteral("\"\""));
            out << QLatin1Char('"') + quoted + QLatin1Char('"');
        }
        return out.join(QLatin1Char(';')).toUtf8() + "\r\n";
    };
    QByteArray csv("\xEF\xBB\xBF");
    csv += line(header);
    for (const QStringList &row : rows)
        csv += line(row);
    return csv;
}

} // namespace tabletext
