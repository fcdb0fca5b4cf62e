#pragma once

#include "board/deviceinfo.h"

#include <QByteArray>
#include <QMap>
#include <QString>
#include <QtGlobal>

// The two datagrams the settings dialog addresses to one board. Both carry
// the board's current login and password in fixed 64-byte text fields;
// SetParameters adds the new settings as a key=value text.
namespace SettingsPacket {

constexpr int textFieldSize = 64;

// UTF-8 bytes padded with zero bytes to at least 64; longer texts unchanged.
QByteArray toPadded64(const QString &text);

// "ip=..&sub=..&gw=..&lantrname=..&devicetype=..&gui=0|1&usr=..&psw=.."; values
// go in as they stand, the board reads them that way.
QString paramsText(const DeviceInfo &rec);

// The SetParameters datagram for rec.macNum, authorised by rec.user/rec.pass,
// ending in one zero byte: 151 + UTF-8 length of the params text.
QByteArray setParametersPacket(const DeviceInfo &rec);

// The Reset datagram: frame head, login and password fields, 150 bytes.
QByteArray resetPacket(quint64 mac, const QString &login, const QString &password);

// The record a submission sends: what the page shows, the credentials typed
// into the authorisation dialog, and the board's MAC. Empty new credentials
// fall back to the current ones. modelCode is the chosen model's type code.
struct PageValues
{
    QString ip;
    QString mask;
    QString gate;
    QString name;
    QString modelCode;
    bool gui = false;
    QString newUser;
    QString newPass;
};
DeviceInfo settingsRecord(const PageValues &page, const QString &user, const QString &pass,
                          quint64 mac);

} // namespace SettingsPacket
