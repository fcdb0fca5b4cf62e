/*
 * Turns a QTextBrowser's document into one string per block, tagged with the foreground colour its
 * fragments share, so tests can compare logs as plain lists.
 */
#pragma once

#include <QColor>
#include <QStringList>
#include <QTextBlock>
#include <QTextBrowser>
#include <QTextDocument>

// The upload log as lines with their colour: "green:Text", "red:Text" or
// plain "Text" for the default colour.
inline QStringList firmwareLogLines(const QTextBrowser *log)
{
    QStringList lines;
    const QTextDocument *doc = log->document();
    for (QTextBlock b = doc->begin(); b.isValid(); b = b.next()) {
        // A document holding a single empty block is an empty log, so it gives no lines rather
        // than one empty line.
        if (b.text().isEmpty() && b == doc->begin() && !b.next().isValid())
            break; // an empty log
        QString colour;
        for (auto it = b.begin(); !it.atEnd(); ++it) {
            const QBrush brush = it.fragment().charFormat().foreground();
            const QString name = brush.style() == Qt::NoBrush ? QString() : brush.color().name();
            // Any fragment whose colour differs from the ones before it makes the block "mixed",
            // and it stays mixed. A fragment without a foreground brush counts as having no
            // colour.
            if (it != b.begin() && name != colour)
                colour = QStringLiteral("mixed");
            else
                colour = name;
        }
        // Colours compare by name(), so #009900 maps to "green:" and #ff0000 to "red:". Any other
        // shared colour is written as its own hex name.
        if (colour == QColor(0x00, 0x99, 0x00).name())
            lines << QStringLiteral("green:") + b.text();
        else if (colour == QColor(0xff, 0x00, 0x00).name())
            lines << QStringLiteral("red:") + b.text();
        else if (colour.isEmpty())
            lines << b.text();
        else
            lines << colour + QLatin1Char(':') + b.text();
    }
    return lines;
}
