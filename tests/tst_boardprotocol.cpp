/*
 * Tests the board protocol's frame builders, MAC conversions and reply decoder on plain byte
 * arrays. reply() lays out a reply as signature, broadcast destination MAC, board MAC, status byte
 * and key=value payload. describe() flattens a DeviceInfo into field=value lines. infoRecord()
 * patches the decoder's default record, so each expected record names only the fields that differ
 * from the defaults. decode also checks that decoding leaves the datagram unchanged, and status
 * covers all 256 status bytes against replytexts.
 */
#include "board/boardprotocol.h"
#include "support/replytexts.h"

#include <QtTest>

// Frames and reply decoding, without a window or a socket.
namespace {

// Every frame starts with these 9 bytes, and a reply that differs in them is not ours.
const QByteArray sig = QByteArray::fromHex("030406030406030406");
// Replies must carry this destination; any other destination makes them not ours.
const QByteArray allMacs = QByteArray::fromHex("ffffffffffff");
// The same board MAC as bytes and as a number; macForms ties the two together.
const QByteArray boardMac = QByteArray::fromHex("001a0bc0ff03");
const quint64 boardMacNum = 111866347267ull;

// The signature (9 bytes) and two 6-byte MACs put the status at byte 21 and the payload from byte
// 22, so reply(0, "") is exactly 22 bytes.
QByteArray reply(quint8 status, const QByteArray &payload, const QByteArray &mac = boardMac)
{
    return sig + allMacs + mac + QByteArray(1, char(status)) + payload;
}

// Every field of a record in one readable list, so a mismatch shows itself.
QStringList describe(const DeviceInfo &r)
{
    QStringList gui;
    // The options show as one 0 or 1 per flag, joined by commas.
    for (bool b : r.options)
        gui << (b ? "1" : "0");
    return { "valid=" + QString::number(r.valid),
             "mac=" + QString::number(r.macNum),
             "macText=" + r.macText,
             "name=" + r.name,
             "ip=" + r.ip,
             "devicetype=" + r.devicetype,
             "mask=" + r.mask,
             "gate=" + r.gate,
             "httpPort=" + r.httpPort,
             "mdbPort=" + r.mdbPort,
             "gui=" + QString::number(r.gui),
             "options=" + gui.join(','),
             "version=" + r.version,
             "cred=" + r.user + r.pass + r.newUser + r.newPass,
             "lastSeen=" + QString::number(r.lastSeen),
             "state=" + QString::number(r.state) };
}

// An information record with the reply defaults, changed by "field=value" items.
QStringList infoRecord(const QStringList &changes, quint64 mac = boardMacNum,
                       const QString &text = "0-1a-b-c0-ff-3")
{
    // These are the fields an Info reply has even with an empty payload: valid, the sender's MAC,
    // model TQ-340/e, both ports 0 and one options flag off.
    DeviceInfo r;
    r.valid = true;
    r.macNum = mac;
    r.macText = text;
    r.devicetype = "TQ-340/e";
    r.httpPort = "0";
    r.mdbPort = "0";
    r.options = { false };
    QStringList out = describe(r);
    // The key keeps its '=', so a change to "mac=" replaces only the mac line and not the line
    // starting "macText=".
    for (const QString &c : changes) {
        const QString key = c.section('=', 0, 0) + '=';
        for (QString &line : out) {
            if (line.startsWith(key))
                line = c;
        }
    }
    return out;
}

} // namespace

// Registers the enum so ReplyDecode::Kind can be a test data column.
Q_DECLARE_METATYPE(ReplyDecode::Kind)

class TestBoardProtocol : public QObject
{
    Q_OBJECT
private slots:
    // A discovery request is the signature, two broadcast MACs and a command byte. A board frame
    // puts the board's MAC first, broadcast second and the command byte last.
    void requestFrame()
    {
        QCOMPARE(discoveryRequest(),
                 QByteArray::fromHex("030406030406030406ffffffffffffffffffffffff00"));
        QCOMPARE(boardFrame(0x001a2b3c4d5eull, BoardCommand::SetParameters),
                 QByteArray::fromHex("030406030406030406001a2b3c4d5effffffffffff01"));
        // Even MAC 0 gets broadcast second; only the last seven bytes are checked.
        QCOMPARE(boardFrame(0, BoardCommand::Reset).right(7),
                 QByteArray::fromHex("ffffffffffff03"));
    }

    void macForms()
    {
        QCOMPARE(macNum(boardMac, 0), boardMacNum);
        QCOMPARE(macText(boardMacNum), QString("0-1a-b-c0-ff-3"));
        // Each byte is written in hex without a leading zero, so 0 gives single zeros.
        QCOMPARE(macText(0), QString("0-0-0-0-0-0"));
        QCOMPARE(macText(0xffffffffffffull), QString("ff-ff-ff-ff-ff-ff"));
        // Bytes past the end count as 0.
        QCOMPARE(macNum(QByteArray::fromHex("0102"), 0), 0x010200000000ull);
    }

    void decode_data()
    {
        QTest::addColumn<QByteArray>("datagram");
        QTest::addColumn<ReplyDecode::Kind>("kind");
        QTest::addColumn<QStringList>("record");
        // The empty record is expected wherever nothing is decoded.
        const QStringList none = describe(DeviceInfo());
        const auto notOurs = ReplyDecode::NotOurs;
        const auto info = ReplyDecode::Info;

        // Not of this protocol.
        QTest::newRow("empty") << QByteArray() << notOurs << none;
        QTest::newRow("8 bytes") << sig.left(8) << notOurs << none;
        QTest::newRow("signature only") << sig << notOurs << none;
        // 14 bytes is one short of signature plus destination MAC, so it is rejected, while the
        // 15-byte row below decodes.
        QTest::newRow("14 bytes") << sig + allMacs.left(5) << notOurs << none;
        QByteArray bad = reply(0, "ip=1");
        // Changing the first signature byte, the last signature byte or the last destination byte
        // is each enough to reject the frame.
        bad[0] = 4;
        QTest::newRow("signature byte 0") << bad << notOurs << none;
        bad = reply(0, "ip=1");
        bad[8] = 3;
        QTest::newRow("signature byte 8") << bad << notOurs << none;
        bad = reply(0, "ip=1");
        bad[14] = char(0xfe);
        QTest::newRow("dstMac not broadcast") << bad << notOurs << none;
        // A destination equal to a board's own MAC is rejected too; only broadcast passes.
        QTest::newRow("dstMac of a board")
            << sig + boardMac + boardMac + QByteArray(1, 0) << notOurs << none;

        // Short frames that pass both checks: missing bytes count as 0.
        QTest::newRow("15 bytes") << sig + allMacs << info << infoRecord({}, 0, "0-0-0-0-0-0");
        QTest::newRow("18 bytes") << sig + allMacs + boardMac.left(3) << info
                                  << infoRecord({}, 0x001a0b000000ull, "0-1a-b-0-0-0");
        QTest::newRow("21 bytes") << sig + allMacs + boardMac << info << infoRecord({});
        QTest::newRow("22 bytes") << reply(0, "") << info << infoRecord({});

        // lantrname fills name, sub fills mask, gw fills gate, port fills httpPort, modaddr fills
        // mdbPort and ver fills version. gui=1 also sets the single options flag.
        QTest::newRow("all keys")
            << reply(0,
                     "lantrname=Board&ip=10.0.0.5&devicetype=RB&sub=255.255.255.0&gw=10.0.0.1"
                     "&port=80&modaddr=17&gui=1&ver=1.2.3")
            << info
            << infoRecord({ "name=Board", "ip=10.0.0.5", "devicetype=TQ-340/rb",
                            "mask=255.255.255.0", "gate=10.0.0.1", "httpPort=80", "mdbPort=17",
                            "gui=1", "options=1", "version=1.2.3" });
        QTest::newRow("keys in any order, others ignored")
            << reply(0, "ver=2&x=1&ip=a") << info << infoRecord({ "version=2", "ip=a" });
        QTest::newRow("utf-8 name") << reply(0, QString("lantrname=Щит №1").toUtf8()) << info
                                    << infoRecord({ "name=Щит №1" });
        // When a key repeats, the last value wins.
        QTest::newRow("repeated key")
            << reply(0, "ip=1.1.1.1&ip=2.2.2.2") << info << infoRecord({ "ip=2.2.2.2" });
        // A part with two '=' or none is dropped whole, while later parts still decode.
        QTest::newRow("two = drop the part")
            << reply(0, "ip=1=2&gw=g") << info << infoRecord({ "gate=g" });
        QTest::newRow("empty parts") << reply(0, "&&ip=a&") << info << infoRecord({ "ip=a" });
        QTest::newRow("part without =") << reply(0, "ip&gw=g") << info << infoRecord({ "gate=g" });
        // An empty key or an empty value changes nothing.
        QTest::newRow("empty key and value")
            << reply(0, "=x&ip=&ver=v") << info << infoRecord({ "version=v" });
        QTest::newRow("NUL ends the text")
            << reply(0, QByteArray("ip=a\0gw=b", 9)) << info << infoRecord({ "ip=a" });
        // Keys match case exactly, so IP and Ver are ignored.
        QTest::newRow("key case") << reply(0, "IP=1.2.3.4&Ver=1") << info << infoRecord({});

        // gui counts as set only for the exact text 1.
        QTest::newRow("gui 1") << reply(0, "gui=1") << info << infoRecord({ "gui=1", "options=1" });
        QTest::newRow("gui 01") << reply(0, "gui=01") << info << infoRecord({});
        QTest::newRow("gui true") << reply(0, "gui=true") << info << infoRecord({});
        QTest::newRow("gui 1 blank") << reply(0, "gui=1 ") << info << infoRecord({});

        // Only exact upper-case codes map to a model. Empty, lower-case, padded or unknown codes
        // give the default TQ-340/e.
        const char *models[][2] = { { "RA", "TQ-340/ra" }, { "RB", "TQ-340/rb" },
                                    { "V", "TQ-340/v" },   { "MLP", "TQ-MLP" },
                                    { "E", "TQ-340/e" },   { "", "TQ-340/e" },
                                    { "rb", "TQ-340/e" },  { " RA", "TQ-340/e" },
                                    { "RA ", "TQ-340/e" }, { "XYZ", "TQ-340/e" } };
        for (const auto &m : models) {
            QTest::addRow("devicetype '%s'", m[0])
                << reply(0, QByteArray("devicetype=") + m[0]) << info
                << infoRecord({ QString("devicetype=") + m[1] });
        }

        // Ports are read as decimal ints. Non-digits, hex and values past 2147483647 give 0, while
        // a minus sign is accepted.
        const char *numbers[][2] = { { "80", "80" },
                                     { "", "0" },
                                     { "abc", "0" },
                                     { "8o", "0" },
                                     { "2147483647", "2147483647" },
                                     { "2147483648", "0" },
                                     { "-5", "-5" },
                                     { "0x10", "0" } };
        for (const auto &n : numbers) {
            QTest::addRow("port '%s'", n[0]) << reply(0, QByteArray("port=") + n[0]) << info
                                             << infoRecord({ QString("httpPort=") + n[1] });
            QTest::addRow("modaddr '%s'", n[0]) << reply(0, QByteArray("modaddr=") + n[0]) << info
                                                << infoRecord({ QString("mdbPort=") + n[1] });
        }

        // Status 200 still decodes as Info, status 6 is an Error with an empty record, and 7 and
        // 100 are ignored.
        QTest::newRow("status 200 decodes") << reply(200, "ip=x") << info << infoRecord({ "ip=x" });
        QTest::newRow("status 6 reads no payload")
            << reply(6, "ip=x") << ReplyDecode::Error << none;
        QTest::newRow("status 100 ignored") << reply(100, "ip=x") << ReplyDecode::Ignored << none;
        QTest::newRow("status 7 ignored") << reply(7, "ip=x") << ReplyDecode::Ignored << none;
    }

    void decode()
    {
        QFETCH(QByteArray, datagram);
        QFETCH(ReplyDecode::Kind, kind);
        QFETCH(QStringList, record);
        // The copy shows that the decoder leaves its input unchanged.
        const QByteArray before = datagram;
        const ReplyDecode out = decodeReply(datagram);
        QCOMPARE(out.kind, kind);
        QCOMPARE(describe(out.record), record);
        QCOMPARE(datagram, before);
    }

    // Every value of the status byte, read as a signed byte.
    void status_data()
    {
        QTest::addColumn<int>("code");
        QTest::addColumn<ReplyDecode::Kind>("kind");
        QTest::addColumn<QString>("message");
        for (int code = 0; code < 256; ++code) {
            const QString text = replytexts::forStatus(code);
            // A status with a message is an Error, 7 to 127 is Ignored, and anything else is Info.
            // So 200, negative as a signed byte, decodes unless replytexts gives it text.
            ReplyDecode::Kind kind = ReplyDecode::Info;
            if (!text.isEmpty())
                kind = ReplyDecode::Error;
            else if (code > 6 && code < 128)
                kind = ReplyDecode::Ignored;
            QTest::addRow("%d", code) << code << kind << text;
        }
    }

    void status()
    {
        QFETCH(int, code);
        QFETCH(ReplyDecode::Kind, kind);
        QFETCH(QString, message);
        // The lantrname payload shows through the name whether the payload was read.
        const ReplyDecode out = decodeReply(reply(quint8(code), "lantrname=N"));
        QCOMPARE(out.kind, kind);
        QCOMPARE(out.message, message);
        // Only an Info reply gives a valid record with its name filled in.
        QCOMPARE(out.record.valid, kind == ReplyDecode::Info);
        QCOMPARE(out.record.name, kind == ReplyDecode::Info ? QString("N") : QString());
    }
};

QTEST_GUILESS_MAIN(TestBoardProtocol)
#include "tst_boardprotocol.moc"
