#pragma once

#include <QMap>
#include <QRegExp>
#include <QString>
#include <QtGlobal>

// The rules of the settings page: the final chain that "Применить" runs and
// the live colouring while the user types. Both walk one ordered table of
// rules, so a rule and its place are written once.
namespace SettingsRules {

// Dotted IPv4: four numbers 0..255 without leading zeros. The checks also
// refuse any non-ASCII character, which the pattern's \d would let through.
QString ipPattern();
// Name in the web interface: 3..30 of Latin, Cyrillic (а-я, А-Я), digits,
// ._, white space, !, U+0023..U+003A, (){}.
QString webNamePattern();
// New login and password: 4..32 Latin letters and digits.
QString loginPattern();

// A case-sensitive QRegExp of the RegExp syntax.
QRegExp rule(const QString &pattern);
// Whole-text match (every pattern is anchored at both ends).
bool passes(const QRegExp &rule, const QString &text);

// Model name shown in the combo box -> type code the packet carries.
QMap<QString, QString> modelCodes();

// The board's firmware must not be older than 1.47 (ordinal comparison).
bool firmwareAccepted(const QString &version);
// a.b.c.d -> a<<24 | b<<16 | c<<8 | d; only for texts that passed the address
// form (the pattern, ASCII only).
quint32 addressNumber(const QString &dotted);
// Ones run unbroken down from bit 31 and stop at bit 2 or higher (/1 to /30).
bool maskShapeOk(quint32 mask);

// One value per widget of the settings page that the checks read or colour,
// named after the widget and in the page's order.
struct PageWidgets
{
    QString ip;
    QString mask;
    QString gate;
    QString newUser;
    QString newPass;
    QString lantrName;
    QString comboBox;
};

// The texts as typed; comboBox holds the current text of the model box.
struct Fields : PageWidgets
{
};

// The style sheets of the seven widgets that the live check colours.
struct Styles : PageWidgets
{
};

extern const char *const styleOk; // "color: #000;"
extern const char *const styleBad; // "color: #f00;"
extern const char *const styleBadShort; // "color: #f00"

// Submission: the message of the first rule that fails, empty when all hold.
QString firstFailure(const QString &boardVersion, const Fields &fields, const QRegExp &ipRule,
                     const QRegExp &webNameRule);

struct LiveResult
{
    Styles styles;
    // The addresses passed their form and were turned into numbers.
    bool converted = false;
};

// Live check: the styles after one run, starting from the current ones.
LiveResult liveStyles(const Fields &fields, const Styles &current,
                      const QMap<QString, QString> &modelCodes, const QRegExp &ipRule,
                      const QRegExp &webNameRule);

} // namespace SettingsRules
