/*
 * Builds the request frames sent to boards and decodes their replies into a DeviceInfo record.
 * boardFrame lays out the signature, a destination MAC with its highest byte first, six 0xFF bytes
 * and one command byte; discoveryRequest is that frame sent to the broadcast MAC. decodeReply
 * checks the signature and the 0xFF run, reads the MAC, then lets ReplyStatus classify the status
 * byte: codes with a message are errors, other codes above 6 are ignored, and the rest lead into
 * parsing the text payload of key=value pairs.
 */
#include "app/boardprotocol.h"

#include <QStringView>

namespace {

const char signatureBytes[BoardDatagram::signatureSize] = { 3, 4, 6, 3, 4, 6, 3, 4, 6 };

// The payload is text; a number field that is not a decimal int counts as 0.
QString numberText(const QString &value)
{
    bool ok = false;
    // A value that fails to parse, an empty one included, gives "0": "8080" stays "8080", "abc"
    // becomes "0".
    const int n = value.toInt(&ok, 10);
    return QString::number(ok ? n : 0);
}

} // namespace

namespace ReplyStatus {

QString message(qint8 code)
{
    // Only the codes listed have a message; every other code gives an empty string, which
    // outcome() reads as no error.
    switch (code) {
    case 2:
        return QStringLiteral("Ошибка сети. Изменения не будут произведены");
    case 4:
        return QStringLiteral("Ошибка сети. Устройство не будет перезагружено");
    case 5:
        return QStringLiteral("Неизвестная команда");
    case 6:
        return QStringLiteral("Неправильная пара логин\\пароль. Изменения не будут произведены");
    case 11:
    case 21:
    case 25:
    case 27:
    case 28:
        return QStringLiteral("Некорректный ip-адрес. Изменения не будут произведены");
    case 12:
    case 24:
    case 29:
        return QStringLiteral("Некорректная маска подсети. Изменения не будут произведены");
    case 13:
    case 26:
        return QStringLiteral("Некорректный основной шлюз. Изменения не будут произведены");
    case 14:
    case 15:
        return QStringLiteral(
            "Некорректно введены новые учетные данные. Изменения не будут произведены");
    case 16:
        return QStringLiteral("Некорректный HTTP-порт. Изменения не будут произведены");
    case 17:
        return QStringLiteral("Некорректный адрес MODBUS. Изменения не будут произведены");
    case 18:
        return QStringLiteral(
            "Некорректно указано имя прибора в WEB-интерфейсе. Изменения не будут произведены");
    case 19:
        return QStringLiteral(
            "Некорректный формат параметра включения. Изменения не будут произведены");
    default:
        return QString();
    }
}

Outcome outcome(qint8 code)
{
    if (!message(code).isEmpty())
        return Error;
    // Codes without a message split at 6: 3 gives Info, 7 gives Ignored, and a negative byte such
    // as 0x80 (-128) gives Info.
    return code > 6 ? Ignored : Info;
}

} // namespace ReplyStatus

namespace DeviceModels {

QString modelName(const QString &code)
{
    if (code == QLatin1String("RA"))
        return QStringLiteral("TQ-340/ra");
    if (code == QLatin1String("RB"))
        return QStringLiteral("TQ-340/rb");
    if (code == QLatin1String("MLP"))
        return QStringLiteral("TQ-MLP");
    if (code == QLatin1String("V"))
        return QStringLiteral("TQ-340/v");
    // Any other code, the empty one included, falls back to this model.
    return QStringLiteral("TQ-340/e");
}

} // namespace DeviceModels

QByteArray boardFrame(quint64 dstMac, BoardCommand code)
{
    QByteArray frame(signatureBytes, BoardDatagram::signatureSize);
    frame.reserve(BoardDatagram::headSize);
    // Only the low 48 bits of dstMac are written, highest byte first: 0x0011223344AA gives 00 11
    // 22 33 44 AA.
    for (int k = 0; k < 6; ++k)
        frame.append(char((dstMac >> (40 - 8 * k)) & 0xFF));
    frame.append(6, char(0xFF));
    frame.append(char(code));
    return frame;
}

QByteArray discoveryRequest()
{
    return boardFrame(BoardDatagram::broadcastMac, BoardCommand::InfoRequest);
}

QString macText(quint64 macNum)
{
    QString text;
    for (int k = 0; k < 6; ++k) {
        if (k)
            text += QLatin1Char('-');
        // Bytes are written in lowercase hex without padding, so 0x0011223344AA reads
        // "0-11-22-33-44-aa".
        text += QString::number((macNum >> (40 - 8 * k)) & 0xFF, 16);
    }
    return text;
}

quint64 macNum(const QByteArray &data, int offset)
{
    quint64 mac = 0;
    for (int k = 0; k < 6; ++k) {
        const int i = offset + k;
        // A byte outside data counts as 0, so a datagram too short for the MAC still yields a
        // number, with its missing low bytes zero.
        const quint64 b = (i >= 0 && i < data.size()) ? quint8(data.at(i)) : 0;
        mac |= b << (40 - 8 * k);
    }
    return mac;
}

ReplyDecode decodeReply(const QByteArray &datagram)
{
    ReplyDecode out;
    // A datagram without the signature comes back as the default ReplyDecode.
    if (datagram.size() < BoardDatagram::signatureSize ||
        !datagram.startsWith(QByteArray::fromRawData(signatureBytes, BoardDatagram::signatureSize)))
        return out;
    if (datagram.size() < BoardDatagram::srcMacOffset)
        return out;
    // Every byte from dstMacOffset up to srcMacOffset must be 0xFF, otherwise the reply is dropped
    // the same way.
    for (int i = BoardDatagram::dstMacOffset; i < BoardDatagram::srcMacOffset; ++i) {
        if (quint8(datagram.at(i)) != 0xFF)
            return out;
    }

    DeviceInfo &rec = out.record;
    rec.macNum = macNum(datagram);
    rec.macText = macText(rec.macNum);

    // A datagram that ends before the code byte reads as status 0, which outcome() treats as Info.
    const qint8 status = datagram.size() > BoardDatagram::codeOffset
        ? qint8(datagram.at(BoardDatagram::codeOffset))
        : qint8(0);
    switch (ReplyStatus::outcome(status)) {
    case ReplyStatus::Error:
        out.kind = ReplyDecode::Error;
        out.message = ReplyStatus::message(status);
        // The record is reset so the MAC filled in above does not reach callers with an error or
        // ignored reply.
        out.record = DeviceInfo();
        return out;
    case ReplyStatus::Ignored:
        out.kind = ReplyDecode::Ignored;
        out.record = DeviceInfo();
        return out;
    case ReplyStatus::Info:
        break;
    }

    QByteArray payload;
    if (datagram.size() > BoardDatagram::payloadOffset) {
        payload = datagram.mid(BoardDatagram::payloadOffset);
        // The text ends at the first NUL, so bytes after it are never parsed.
        const int nul = payload.indexOf('\0');
        if (nul >= 0)
            payload.truncate(nul);
    }
    const QString text = QString::fromUtf8(payload);

    // Parts split at "&"; a part with exactly one "=" is key=value, a later
    // key replaces an earlier one. Only the keys the record needs are kept.
    QString name, ip, devicetype, mask, gate, port, modaddr, gui, version;
    const QStringView all(text);
    int start = 0;
    while (start <= all.size()) {
        int end = all.indexOf(QLatin1Char('&'), start);
        if (end < 0)
            end = all.size();
        const QStringView part = all.mid(start, end - start);
        start = end + 1;
        const int eq = part.indexOf(QLatin1Char('='));
        if (eq < 0 || part.indexOf(QLatin1Char('='), eq + 1) >= 0)
            continue;
        const QStringView key = part.left(eq);
        const QStringView value = part.mid(eq + 1);
        QString *field = nullptr;
        if (key == QLatin1String("lantrname"))
            field = &name;
        else if (key == QLatin1String("ip"))
            field = &ip;
        else if (key == QLatin1String("devicetype"))
            field = &devicetype;
        else if (key == QLatin1String("sub"))
            field = &mask;
        else if (key == QLatin1String("gw"))
            field = &gate;
        else if (key == QLatin1String("port"))
            field = &port;
        else if (key == QLatin1String("modaddr"))
            field = &modaddr;
        else if (key == QLatin1String("gui"))
            field = &gui;
        else if (key == QLatin1String("ver"))
            field = &version;
        if (field)
            *field = value.toString();
    }

    rec.name = name;
    rec.ip = ip;
    rec.devicetype = DeviceModels::modelName(devicetype);
    rec.mask = mask;
    rec.gate = gate;
    // Both numbers go through numberText, so a missing port or modaddr is shown as "0".
    rec.httpPort = numberText(port);
    rec.mdbPort = numberText(modaddr);
    // Only exactly "1" sets gui; options holds that flag as its one element.
    rec.gui = gui == QLatin1String("1");
    rec.version = version;
    rec.options = QList<bool> { rec.gui };
    rec.valid = true;
    out.kind = ReplyDecode::Info;
    return out;
}
