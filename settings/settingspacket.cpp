/*
 * Builds the settings datagrams for one board. authorisedHead puts the frame from boardFrame in
 * front of the current login and password, each cut or padded to 64 bytes. setParametersPacket
 * appends the key=value text and a zero byte, while resetPacket sends the head alone.
 * settingsRecord turns the page values into the DeviceInfo that paramsText reads.
 */
#include "settings/settingspacket.h"

#include "board/boardprotocol.h"

namespace SettingsPacket {

namespace {

// Frame head plus the two credential fields, each exactly 64 bytes.
QByteArray authorisedHead(quint64 mac, BoardCommand code, const QString &login,
                          const QString &password)
{
    QByteArray out = boardFrame(mac, code);
    // Padding lengthens short texts to 64 bytes and left cuts longer ones, so the head always
    // grows by exactly 128 bytes.
    out.append(toPadded64(login).left(textFieldSize));
    out.append(toPadded64(password).left(textFieldSize));
    return out;
}

} // namespace

QByteArray toPadded64(const QString &text)
{
    QByteArray out = text.toUtf8();
    // For example, "admin" is 5 bytes and gets 59 zero bytes.
    if (out.size() < textFieldSize)
        out.append(textFieldSize - out.size(), '\0');
    return out;
}

QString paramsText(const DeviceInfo &rec)
{
    QString text;
    text += QStringLiteral("ip=") + rec.ip;
    text += QStringLiteral("&sub=") + rec.mask;
    text += QStringLiteral("&gw=") + rec.gate;
    text += QStringLiteral("&lantrname=") + rec.name;
    text += QStringLiteral("&devicetype=") + rec.devicetype;
    text += QStringLiteral("&gui=") + (rec.gui ? QLatin1Char('1') : QLatin1Char('0'));
    text += QStringLiteral("&usr=") + rec.newUser;
    text += QStringLiteral("&psw=") + rec.newPass;
    return text;
}

QByteArray setParametersPacket(const DeviceInfo &rec)
{
    QByteArray out = authorisedHead(rec.macNum, BoardCommand::SetParameters, rec.user, rec.pass);
    out.append(paramsText(rec).toUtf8());
    out.append('\0');
    return out;
}

QByteArray resetPacket(quint64 mac, const QString &login, const QString &password)
{
    return authorisedHead(mac, BoardCommand::Reset, login, password);
}

DeviceInfo settingsRecord(const PageValues &page, const QString &user, const QString &pass,
                          quint64 mac)
{
    DeviceInfo rec;
    rec.devicetype = page.modelCode;
    rec.ip = page.ip;
    rec.mask = page.mask;
    rec.gate = page.gate;
    rec.gui = page.gui;
    // There are 64 option flags: the first mirrors gui and the other 63 stay false.
    rec.options.reserve(64);
    rec.options.append(page.gui);
    for (int i = 1; i < 64; ++i)
        rec.options.append(false);
    rec.user = user;
    rec.pass = pass;
    rec.name = page.name;
    // An empty new login keeps the current one, so the board's credentials stay as they are.
    rec.newUser = page.newUser.isEmpty() ? user : page.newUser;
    rec.newPass = page.newPass.isEmpty() ? pass : page.newPass;
    rec.macNum = mac;
    return rec;
}

} // namespace SettingsPacket
