#pragma once

#include "board/deviceinfo.h"

#include <QByteArray>
#include <QString>
#include <QtGlobal>

// The board protocol: UDP datagrams of one frame layout in both directions
// (9-byte signature, dstMac, srcMac, one code byte, payload). No length field,
// no checksum. Everything here is pure and needs no window.

namespace BoardDatagram {
constexpr int signatureSize = 9;
constexpr int dstMacOffset = 9;
constexpr int srcMacOffset = 15;
constexpr int codeOffset = 21;
constexpr int payloadOffset = 22; // also the size of a frame without payload
constexpr quint64 broadcastMac = 0xFFFFFFFFFFFFull;
} // namespace BoardDatagram

// Code byte of the datagrams the program sends.
enum class BoardCommand : quint8 {
    InfoRequest = 0,
    SetParameters = 1,
    Reset = 3,
};

// Result of decoding one datagram.
struct ReplyDecode
{
    enum Kind {
        NotOurs, // not of this protocol (too short, wrong signature or dstMac)
        Info, // information reply, record.valid is true
        Error, // error status, message holds the text for the box
        Ignored, // status the program drops
    };
    Kind kind = NotOurs;
    DeviceInfo record; // valid only for Info
    QString typeCode; // the reported "devicetype" code, only for Info
    QString message; // only for Error
};

// Code byte of a board's reply, read as a signed byte.
namespace ReplyStatus {
// What the program does with a reply carrying status code: Info, Error or
// Ignored, as the status table gives it.
ReplyDecode::Kind outcome(qint8 code);
// The message of an error status; empty for the others.
QString message(qint8 code);
} // namespace ReplyStatus

namespace DeviceModels {
// Model name for a reported device-type code; unknown codes give "TQ-340/e".
QString modelName(const QString &code);
} // namespace DeviceModels

// Ports and addresses of the protocol.
constexpr quint16 boardPort = 21340; // boards receive here
constexpr quint16 programPort = 21304; // the program's UDP port
constexpr quint16 probePort = 21; // TCP reachability probe
constexpr int seekIntervalMs = 2000;
constexpr qint64 staleAfterMs = 30000;

// The first 22 bytes of a datagram the program sends: signature, dstMac (most
// significant byte first), srcMac FF x6 and the command code.
QByteArray boardFrame(quint64 dstMac, BoardCommand code);

// The 22-byte discovery request to every board.
QByteArray discoveryRequest();

// "0-1a-b-c0-ff-3": lower-case hex bytes without leading zeros.
QString macText(quint64 macNum);
// The six bytes at data[offset..offset+5], most significant first; bytes past
// the end count as 0.
quint64 macNum(const QByteArray &data, int offset = BoardDatagram::srcMacOffset);

// Decodes one received datagram. Pure: shows nothing.
ReplyDecode decodeReply(const QByteArray &datagram);
