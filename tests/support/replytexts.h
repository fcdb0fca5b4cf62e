/*
 * Holds the exact Russian texts of the error boxes that board reply statuses open, so tests can
 * compare them; forStatus maps a status code to the text of its box.
 */
#pragma once

#include <QString>

// What the error boxes of the boards' replies say, for the tests of the
// reply decoder, the device table and editing.
namespace replytexts {

// The box title, shared by every message below.
inline const QString title = QStringLiteral("Ошибка!");
// Status 2; msgNetworkReboot below belongs to status 4.
inline const QString msgNetwork = QStringLiteral("Ошибка сети. Изменения не будут произведены");
inline const QString msgNetworkReboot =
    QStringLiteral("Ошибка сети. Устройство не будет перезагружено");
inline const QString msgCommand = QStringLiteral("Неизвестная команда");
// One backslash between the two words.
inline const QString msgCredentials =
    QStringLiteral("Неправильная пара логин\\пароль. Изменения не будут произведены");
inline const QString msgIp =
    QStringLiteral("Некорректный ip-адрес. Изменения не будут произведены");
inline const QString msgMask =
    QStringLiteral("Некорректная маска подсети. Изменения не будут произведены");
inline const QString msgGate =
    QStringLiteral("Некорректный основной шлюз. Изменения не будут произведены");
inline const QString msgNewCredentials =
    QStringLiteral("Некорректно введены новые учетные данные. Изменения не будут произведены");
inline const QString msgHttpPort =
    QStringLiteral("Некорректный HTTP-порт. Изменения не будут произведены");
inline const QString msgModbus =
    QStringLiteral("Некорректный адрес MODBUS. Изменения не будут произведены");
inline const QString msgWebName = QStringLiteral(
    "Некорректно указано имя прибора в WEB-интерфейсе. Изменения не будут произведены");
inline const QString msgWebSwitch =
    QStringLiteral("Некорректный формат параметра включения. Изменения не будут произведены");

// The box a reply status opens; empty for the statuses that open none.
inline QString forStatus(int code)
{
    // Several statuses share one text: 21, 25, 27 and 28 open the same box as 11, and 24 and 29
    // the same as 12. A code with no case, such as 0, 1 or 3, falls through to the empty string.
    switch (code) {
    case 2:
        return msgNetwork;
    case 4:
        return msgNetworkReboot;
    case 5:
        return msgCommand;
    case 6:
        return msgCredentials;
    case 11:
    case 21:
    case 25:
    case 27:
    case 28:
        return msgIp;
    case 12:
    case 24:
    case 29:
        return msgMask;
    case 13:
    case 26:
        return msgGate;
    case 14:
    case 15:
        return msgNewCredentials;
    case 16:
        return msgHttpPort;
    case 17:
        return msgModbus;
    case 18:
        return msgWebName;
    case 19:
        return msgWebSwitch;
    }
    return QString();
}

} // namespace replytexts
