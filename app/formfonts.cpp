/*
 * Makes Liberation Sans Narrow at 8 pt the application font only when that family is installed;
 * otherwise nothing changes.
 */
#include "app/formfonts.h"

#include <QApplication>
#include <QFont>
#include <QFontDatabase>

void useFormFonts()
{
    const QString narrow = QStringLiteral("Liberation Sans Narrow");
    const QStringList families = QFontDatabase().families();
    if (!families.contains(narrow))
        return;
    if (!families.contains(QStringLiteral("Verdana")))
        QFont::insertSubstitution(QStringLiteral("Verdana"), narrow);
    QFont font = QApplication::font();
    font.setFamily(narrow);
    font.setPointSize(8);
    QApplication::setFont(font);
}
