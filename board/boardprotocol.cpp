/*
 * Builds the frames the program sends to boards and decodes the datagrams they send back.
 * decodeReply checks the signature and that every dstMac byte is 0xFF, then reads the source MAC
 * and passes the status byte through the status table to get Info, Error or Ignored. For Info
 * only, it parses the NUL-terminated key=value payload into a DeviceInfo. Every function is pure
 * and shares only constant tables, so any of them can be called in any order.
 */
#include "board/boardprotocol.h"

#include <QStringView>

namespace {

// The prefix that boardFrame writes and decodeReply requires; its length must stay equal to
// BoardDatagram::signatureSize.
const char signatureBytes[BoardDatagram::signatureSize] = { 3, 4, 6, 3, 4, 6, 3, 4, 6 };

// The payload is text; a number field that is not a decimal int counts as 0.
QString numberText(const QString &value)
{
    // Only a plain decimal int survives, and it is normalised: "007" gives "7", while "8a" or an
    // absent key (empty text) gives "0".
    bool ok = false;
    const int n = value.toInt(&ok, 10);
    return QString::number(ok ? n : 0);
}

} // namespace

namespace ReplyStatus {

namespace {

const char netSettingsText[] = "Ошибка сети. Изменения не будут произведены";
const char netResetText[] = "Ошибка сети. Устройство не будет перезагружено";
const char commandText[] = "Неизвестная команда";
const char loginText[] = "Неправильная пара логин\\пароль. Изменения не будут произведены";
const char ipText[] = "Некорректный ip-адрес. Изменения не будут произведены";
const char maskText[] = "Некорректная маска подсети. Изменения не будут произведены";
const char gateText[] = "Некорректный основной шлюз. Изменения не будут произведены";
const char credentialsText[] =
    "Некорректно введены новые учетные данные. Изменения не будут произведены";
const char httpPortText[] = "Некорректный HTTP-порт. Изменения не будут произведены";
const char modbusText[] = "Некорректный адрес MODBUS. Изменения не будут произведены";
const char webNameText[] =
    "Некорректно указано имя прибора в WEB-интерфейсе. Изменения не будут произведены";
const char switchText[] = "Некорректный формат параметра включения. Изменения не будут произведены";

// Every status code, -128 to 127, falls in exactly one row.
struct Row
{
    int first;
    int last;
    ReplyDecode::Kind kind;
    const char *message; // error rows only
};

// Rows are ascending, gapless and non-overlapping from -128 to 127, so rowOf always finds exactly
// one match. Codes 14 and 15 share one message, and several codes reuse ipText, maskText or
// gateText. Any edit must keep full coverage.
const Row table[] = {
    { -128, 1, ReplyDecode::Info, nullptr },
    { 2, 2, ReplyDecode::Error, netSettingsText },
    { 3, 3, ReplyDecode::Info, nullptr },
    { 4, 4, ReplyDecode::Error, netResetText },
    { 5, 5, ReplyDecode::Error, commandText },
    { 6, 6, ReplyDecode::Error, loginText },
    { 7, 10, ReplyDecode::Ignored, nullptr },
    { 11, 11, ReplyDecode::Error, ipText },
    { 12, 12, ReplyDecode::Error, maskText },
    { 13, 13, ReplyDecode::Error, gateText },
    { 14, 15, ReplyDecode::Error, credentialsText },
    { 16, 16, ReplyDecode::Error, httpPortText },
    { 17, 17, ReplyDecode::Error, modbusText },
    { 18, 18, ReplyDecode::Error, webNameText },
    { 19, 19, ReplyDecode::Error, switchText },
    { 20, 20, ReplyDecode::Ignored, nullptr },
    { 21, 21, ReplyDecode::Error, ipText },
    { 22, 23, ReplyDecode::Ignored, nullptr },
    { 24, 24, ReplyDecode::Error, maskText },
    { 25, 25, ReplyDecode::Error, ipText },
    { 26, 26, ReplyDecode::Error, gateText },
    { 27, 28, ReplyDecode::Error, ipText },
    { 29, 29, ReplyDecode::Error, maskText },
    { 30, 127, ReplyDecode::Ignored, nullptr },
};

// Linear scan over about two dozen rows. qint8 limits the code to the table's span, so the
// fall-through is reached only if the table gets a gap.
const Row &rowOf(qint8 code)
{
    for (const Row &row : table) {
        if (code >= row.first && code <= row.last)
            return row;
    }
    Q_UNREACHABLE();
    // Keeps compilers that do not treat Q_UNREACHABLE as noreturn from warning about a missing
    // return.
    return table[0];
}

} // namespace

ReplyDecode::Kind outcome(qint8 code)
{
    return rowOf(code).kind;
}

QString message(qint8 code)
{
    const char *text = rowOf(code).message;
    // Info and Ignored rows have no text, so they give a null QString.
    return text ? QString::fromUtf8(text) : QString();
}

} // namespace ReplyStatus

namespace DeviceModels {

// The match is exact and case-sensitive: "ra", "" or any other code falls through to the default
// model.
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
    return QStringLiteral("TQ-340/e");
}

} // namespace DeviceModels

QByteArray boardFrame(quint64 dstMac, BoardCommand code)
{
    // Starts as a copy of the signature. Reserving payloadOffset bytes lets the 13 appends below
    // fit without reallocating.
    QByteArray frame(signatureBytes, BoardDatagram::signatureSize);
    frame.reserve(BoardDatagram::payloadOffset);
    // Only the low 48 bits are used, most significant first: 0x001A0BC0FF03 gives the bytes 00 1A
    // 0B C0 FF 03.
    for (int k = 0; k < 6; ++k)
        frame.append(char((dstMac >> (40 - 8 * k)) & 0xFF));
    // The srcMac field is six 0xFF bytes.
    frame.append(6, char(0xFF));
    // The code byte lands at codeOffset, so the frame is exactly payloadOffset (22) bytes long.
    // Callers append any payload after it.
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
    // Unpadded lower-case hex: 0x001A0BC0FF03 gives "0-1a-b-c0-ff-3".
    for (int k = 0; k < 6; ++k) {
        if (k)
            text += QLatin1Char('-');
        text += QString::number((macNum >> (40 - 8 * k)) & 0xFF, 16);
    }
    return text;
}

quint64 macNum(const QByteArray &data, int offset)
{
    quint64 mac = 0;
    for (int k = 0; k < 6; ++k) {
        const int i = offset + k;
        // Bytes outside the datagram, including negative indices, read as 0, so a truncated
        // datagram still yields a MAC with zero low bytes.
        const quint64 b = (i >= 0 && i < data.size()) ? quint8(data.at(i)) : 0;
        mac |= b << (40 - 8 * k);
    }
    return mac;
}

ReplyDecode decodeReply(const QByteArray &datagram)
{
    ReplyDecode out;
    // A default ReplyDecode has kind NotOurs and an invalid record, and that is what every early
    // return gives.
    if (datagram.size() < BoardDatagram::signatureSize ||
        !datagram.startsWith(QByteArray::fromRawData(signatureBytes, BoardDatagram::signatureSize)))
        return out;
    // Fifteen bytes are enough to check dstMac. A shorter reply that passes gets a zero-padded
    // srcMac and, with no code byte, status 0, which the table maps to Info.
    if (datagram.size() < BoardDatagram::srcMacOffset)
        return out;
    for (int i = BoardDatagram::dstMacOffset; i < BoardDatagram::srcMacOffset; ++i) {
        if (quint8(datagram.at(i)) != 0xFF)
            return out;
    }

    DeviceInfo &rec = out.record;
    rec.macNum = macNum(datagram);
    rec.macText = macText(rec.macNum);

    // Read as signed, so byte 0x80 is -128 and falls in the first Info row.
    const qint8 status = datagram.size() > BoardDatagram::codeOffset
        ? qint8(datagram.at(BoardDatagram::codeOffset))
        : qint8(0);
    out.kind = ReplyStatus::outcome(status);
    // The MAC already filled in is discarded for non-Info replies, so only an Info record is ever
    // valid.
    if (out.kind != ReplyDecode::Info) {
        out.record = DeviceInfo();
        if (out.kind == ReplyDecode::Error)
            out.message = ReplyStatus::message(status);
        return out;
    }

    QByteArray payload;
    // The payload runs from offset 22 to the first NUL, or to the end if there is none. A 22-byte
    // datagram gives empty text and a record with every field empty.
    if (datagram.size() > BoardDatagram::payloadOffset) {
        payload = datagram.mid(BoardDatagram::payloadOffset);
        const int nul = payload.indexOf('\0');
        if (nul >= 0)
            payload.truncate(nul);
    }
    // Invalid UTF-8 sequences become replacement characters instead of failing.
    const QString text = QString::fromUtf8(payload);

    // Parts split at "&"; a part with exactly one "=" is key=value, a later
    // key replaces an earlier one. Only the keys the record needs are kept.
    QString name, ip, devicetype, mask, gate, port, modaddr, gui, version;
    const QStringView all(text);
    int start = 0;
    // The "<=" means empty text, or text ending in "&", still yields one final empty part: "ip=1&"
    // gives the parts "ip=1" and "". The loop ends because start passes the size after the last
    // part.
    while (start <= all.size()) {
        int end = all.indexOf(QLatin1Char('&'), start);
        if (end < 0)
            end = all.size();
        const QStringView part = all.mid(start, end - start);
        start = end + 1;
        const int eq = part.indexOf(QLatin1Char('='));
        // Parts with no "=" or with two or more are dropped ("a=b=c"). "ip=" is kept and sets ip
        // to empty.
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
        // Keys are case-sensitive and unknown ones are skipped. A repeated key overwrites the
        // earlier value.
        if (field)
            *field = value.toString();
    }

    rec.name = name;
    rec.ip = ip;
    // typeCode keeps the raw code, while the record holds the mapped model name.
    out.typeCode = devicetype;
    rec.devicetype = DeviceModels::modelName(devicetype);
    rec.mask = mask;
    rec.gate = gate;
    rec.httpPort = numberText(port);
    rec.mdbPort = numberText(modaddr);
    // Only the exact text "1" turns the web-interface flag on.
    rec.gui = gui == QLatin1String("1");
    rec.version = version;
    // options holds a single flag that mirrors gui.
    rec.options = QList<bool> { rec.gui };
    // Set for every Info reply, even one whose payload gave no fields.
    rec.valid = true;
    return out;
}
