#pragma once

#include <QChar>
#include <QString>

// What the checks of the settings say and show, for the tests of the rules
// and of the settings dialog.
namespace settingstexts {

inline const QString msgVersion =
    QStringLiteral("На плату TCP/IP установлена старая версия ПО. Обновите версию.");
inline const QString msgIp = QStringLiteral("Некорректный IP-адрес");
inline const QString msgMask = QStringLiteral("Неправильная маска подсети");
inline const QString msgGate = QStringLiteral("Некорректный основной шлюз");
inline const QString msgSegment =
    QStringLiteral("IP-адрес и основной шлюз находятся в разных сегментах сети");
inline const QString msgSame = QStringLiteral("IP-адрес и основной шлюз должны различаться");
inline const QString msgLogin =
    QStringLiteral("Логин должен содержать от 4 до 32 символов латинского алфавита и/или цифр");
inline const QString msgPass =
    QStringLiteral("Пароль должен содержать от 4 до 32 символов латинского алфавита и/или цифр");
inline const QString msgName =
    QStringLiteral("Имя в WEB-интерфейсе должно содержать от 3 до 30 символов "
                   "русского/латинского алфавита, цифр и/или знаков ().,/!#%&*+");

// Style sheets as letters, one per widget in the order mask, ip, gate,
// newUser, newPass, lantrName, comboBox: K "color: #000;", R "color: #f00;",
// r "color: #f00", - no style sheet, ? anything else.
inline QChar styleLetter(const QString &sheet)
{
    if (sheet == QLatin1String("color: #000;"))
        return 'K';
    if (sheet == QLatin1String("color: #f00;"))
        return 'R';
    if (sheet == QLatin1String("color: #f00"))
        return 'r';
    return sheet.isEmpty() ? '-' : '?';
}

inline QString styleSheet(QChar letter)
{
    switch (letter.toLatin1()) {
    case 'K':
        return QStringLiteral("color: #000;");
    case 'R':
        return QStringLiteral("color: #f00;");
    case 'r':
        return QStringLiteral("color: #f00");
    default:
        return QString();
    }
}

} // namespace settingstexts
