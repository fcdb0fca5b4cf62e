// Simulated network boards for the tests. Runs on the board side of the test
// network (privatenet::startOnBoardSide) and is driven line by line through
// stdin/stdout; tests use it through the SimBoard class
// (tests/support/simboard.h), which documents the line protocol.
//
// It knows nothing of the program's code: the frame bytes are written out here
// on purpose, so a fault in the program's encoder cannot hide itself.

#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QHash>
#include <QHostAddress>
#include <QMap>
#include <QNetworkDatagram>
#include <QNetworkInterface>
#include <QProcess>
#include <QSet>
#include <QSocketNotifier>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTemporaryDir>
#include <QThread>
#include <QTimer>
#include <QUdpSocket>

#include <algorithm>
#include <arpa/inet.h>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>
#include <netinet/in.h>
#include <poll.h>
#include <sys/epoll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>
#include <vector>

namespace {

const quint16 boardPort = 21340;
const quint16 programPort = 21304;
const quint16 ftpPort = 21;

const QByteArray signature = QByteArray::fromHex("030406030406030406");
const QByteArray request = signature + QByteArray::fromHex("ffffffffffff") +
    QByteArray::fromHex("ffffffffffff") + QByteArray(1, '\0');

// Writes empty bytes as "-", the token parseHex reads back as empty, so every field of an output
// line stays a single space-free word.
QByteArray hexOf(const QByteArray &b)
{
    return b.isEmpty() ? QByteArray("-") : b.toHex();
}

// Reads a hex word from a driver line into out. "-" gives empty bytes. Odd lengths and non-hex
// characters are refused, because fromHex alone would quietly skip them.
bool parseHex(const QByteArray &text, QByteArray *out)
{
    if (text == "-") {
        out->clear();
        return true;
    }
    if (text.size() % 2)
        return false;
    for (char c : text) {
        if (!std::isxdigit(static_cast<unsigned char>(c)))
            return false;
    }
    *out = QByteArray::fromHex(text);
    return true;
}

// What a board does once it reboots (see SimBoard::Comeback).
enum class Comeback { ArchiveVersion, OldVersion, Never };

// One simulated board, stored by value in Sim::boards under its id. Its sockets and listener are
// owned by Sim, and the board only points at them.
struct Board
{
    QByteArray id;
    quint64 mac = 0;
    QHostAddress address;
    // The status byte that discovery replies carry.
    quint8 status = 0;
    // The key=value text that follows the frame head in replies; settings and reboots edit it in
    // place.
    QByteArray payload;
    // When false, the board stays out of discovery answers but still carries out addressed
    // commands.
    bool replying = true;
    // Bytes written to each accepted port-21 connection straight after accept.
    QByteArray greeting;
    QUdpSocket *udp = nullptr;
    QTcpServer *server = nullptr;
    // Accepted port-21 connections of the plain listener. dropConnections aborts them.
    QList<QTcpSocket *> open;
    // What a settings or reset datagram must carry, as UTF-8.
    QByteArray login;
    // Compared with the second 64-byte credential field; replaced by a successful settings
    // command.
    QByteArray password;
    // Port 21 is the FTP server process's, which stores into ftpDir/root.
    bool ftp = false;
    int ftpSlot = -1; // which of the FTP server processes
    QString ftpDir;
    // Delay in milliseconds between accepting a reset and coming back.
    int rebootMs = 3000;
    Comeback comeback = Comeback::ArchiveVersion;
    bool rebooting = false;
    int rebootRun = 0; // tells a reboot's end from an earlier one's
    int plugFd = -1; // the own connection that fills a silent listener's queue
};

// --- the board's side of the protocol ----------------------------------------

// Status codes a board answers a command with: the command's own code when
// it was carried out, else what went wrong.
namespace Status {
const quint8 applied = 1; // settings taken; the answer carries them
const quint8 resetting = 3; // reset accepted; the board reboots
const quint8 settingsNetworkError = 2; // malformed settings datagram
const quint8 resetNetworkError = 4; // malformed reset datagram
const quint8 unknownCommand = 5;
const quint8 wrongCredentials = 6;
const quint8 badIp = 11;
const quint8 badMask = 12;
const quint8 badGateway = 13;
const quint8 badNewLogin = 14;
const quint8 badNewPassword = 15;
const quint8 badName = 18;
const quint8 badWebSwitch = 19;
} // namespace Status

const quint8 commandSetParameters = 1;
const quint8 commandReset = 3;
const int credentialField = 64;
// 22 header bytes (signature, two 6-byte MACs, command code) followed by the login and password
// fields.
const int credentialsEnd = 22 + 2 * credentialField; // 150

// Big-endian 48-bit MAC from six bytes at offset. For example, 00 11 22 33 44 55 gives
// 0x001122334455. The caller must make sure offset+6 is within data.
quint64 macAt(const QByteArray &data, int offset)
{
    quint64 mac = 0;
    for (int k = 0; k < 6; ++k)
        mac = (mac << 8) | quint8(data.at(offset + k));
    return mac;
}

// Reply head: signature, six 0xFF bytes, the board's MAC most significant byte first, then the
// status, 22 bytes in all. Its length matches the request frame, so payload always starts at byte
// 22.
QByteArray frameHead(quint64 mac, quint8 status)
{
    QByteArray out = signature + QByteArray::fromHex("ffffffffffff");
    for (int k = 0; k < 6; ++k)
        out.append(char((mac >> (40 - 8 * k)) & 0xFF));
    out.append(char(status));
    return out;
}

// A credential as its 64-byte field holds it: UTF-8, cut at 64 bytes or
// padded with zero bytes.
QByteArray field64(const QByteArray &text)
{
    // For example, "admin" becomes its 5 bytes followed by 59 zero bytes, and a 70-byte login
    // keeps only its first 64.
    QByteArray out = text.left(credentialField);
    out.append(credentialField - out.size(), '\0');
    return out;
}

bool credentialsMatch(const Board &b, const QByteArray &data)
{
    // Login is in bytes 22..85 and password in 86..149. Both sides are compared as padded fields,
    // so trailing zero bytes in the datagram match a shorter stored credential.
    return data.mid(22, credentialField) == field64(b.login) &&
        data.mid(22 + credentialField, credentialField) == field64(b.password);
}

// Four decimal numbers 0..255, no leading zeros.
bool dotted(const QByteArray &text, quint32 *out)
{
    const QList<QByteArray> parts = text.split('.');
    if (parts.size() != 4)
        return false;
    quint32 n = 0;
    for (const QByteArray &p : parts) {
        // Rejects "", "1234" and "01", but accepts "0". The size limit also keeps toUInt from
        // seeing long digit runs.
        if (p.isEmpty() || p.size() > 3 || (p.size() > 1 && p.at(0) == '0'))
            return false;
        for (char c : p) {
            if (c < '0' || c > '9')
                return false;
        }
        const uint v = p.toUInt();
        if (v > 255)
            return false;
        n = (n << 8) | v;
    }
    *out = n;
    return true;
}

bool maskOk(quint32 mask)
{
    // Ones unbroken from bit 31 down, /1 to /30.
    const quint32 host = ~mask;
    return mask != 0 && (host & (host + 1)) == 0 && host >= 3;
}

bool credentialOk(const QByteArray &text)
{
    // 4 to 32 characters, each passing std::isalnum; anything else fails, including an empty
    // value.
    if (text.size() < 4 || text.size() > 32)
        return false;
    for (char c : text) {
        if (!std::isalnum(static_cast<unsigned char>(c)))
            return false;
    }
    return true;
}

struct Settings
{
    QByteArray ip, sub, gw, name, type, gui, usr, psw;
};

// The params text: its eight keys in their fixed order, each value running
// to the next key, so that a name holding "&" stays whole.
bool parseSettings(const QByteArray &text, Settings *s)
{
    // Each value is cut where the next key begins, searched from the end of the current key, so
    // the order here must match the order on the wire.
    const char *const keys[] = { "ip=",          "&sub=", "&gw=",  "&lantrname=",
                                 "&devicetype=", "&gui=", "&usr=", "&psw=" };
    QByteArray *const values[] = { &s->ip,   &s->sub, &s->gw,  &s->name,
                                   &s->type, &s->gui, &s->usr, &s->psw };
    if (!text.startsWith(keys[0]))
        return false;
    int from = int(std::strlen(keys[0]));
    for (int k = 0; k < 8; ++k) {
        // The last key, psw, runs to the end of the text, which applySettings has already cut at
        // the first zero byte.
        int to = text.size();
        if (k + 1 < 8) {
            to = text.indexOf(keys[k + 1], from);
            if (to < 0)
                return false;
        }
        *values[k] = text.mid(from, to - from);
        if (k + 1 < 8)
            from = to + int(std::strlen(keys[k + 1]));
    }
    return true;
}

// The first failing check's status, 0 when the settings hold.
quint8 settingsFault(const Settings &s)
{
    // Checks run in a fixed order, and the first failure decides the status. For example, a bad
    // mask is reported even when the gateway is also bad.
    quint32 ip = 0, mask = 0, gw = 0;
    if (!dotted(s.ip, &ip))
        return Status::badIp;
    if (!dotted(s.sub, &mask) || !maskOk(mask))
        return Status::badMask;
    if (!dotted(s.gw, &gw))
        return Status::badGateway;
    const quint32 host = ~mask;
    // No board takes "this network", the loopback, multicast or reserved.
    const quint32 first = ip >> 24;
    if (first == 0 || first == 127 || first >= 224)
        return Status::badIp;
    if ((ip & host) == 0 || (ip & host) == host || ip == gw)
        return Status::badIp;
    if (((ip ^ gw) & mask) != 0 || (gw & host) == 0 || (gw & host) == host)
        return Status::badGateway;
    // Length counted in UTF-16 code units after UTF-8 decoding, not in bytes, so multibyte names
    // get the same 3..30 range as ASCII ones.
    const int nameLength = QString::fromUtf8(s.name).size();
    if (nameLength < 3 || nameLength > 30)
        return Status::badName;
    if (s.gui != "0" && s.gui != "1")
        return Status::badWebSwitch;
    if (!credentialOk(s.usr))
        return Status::badNewLogin;
    if (!credentialOk(s.psw))
        return Status::badNewPassword;
    return 0;
}

// The value of key in a key=value text; empty when missing.
QByteArray valueOf(const QByteArray &payload, const QByteArray &key)
{
    const QList<QByteArray> parts = payload.split('&');
    for (const QByteArray &p : parts) {
        if (p.startsWith(key + '='))
            return p.mid(key.size() + 1);
    }
    return QByteArray();
}

// Sets key in a key=value text in its place, or appends it.
void setValue(QByteArray *payload, const QByteArray &key, const QByteArray &value)
{
    // An empty payload starts from no parts, so the result is "key=value" and not "&key=value",
    // which split('&') of an empty array would give.
    QList<QByteArray> parts = payload->isEmpty() ? QList<QByteArray>() : payload->split('&');
    bool found = false;
    // Only the first occurrence is replaced; later duplicates of the key stay as they are.
    for (QByteArray &p : parts) {
        if (p.startsWith(key + '=')) {
            p = key + '=' + value;
            found = true;
            break;
        }
    }
    if (!found)
        parts.append(key + '=' + value);
    *payload = parts.join('&');
}

quint32 le16(const QByteArray &b, int at)
{
    // Little-endian, as ZIP stores its fields. The caller keeps at+1 inside b.
    return quint32(quint8(b.at(at))) | quint32(quint8(b.at(at + 1))) << 8;
}

quint32 le32(const QByteArray &b, int at)
{
    return le16(b, at) | le16(b, at + 2) << 16;
}

// The firmware version a board takes from a stored archive: the entry
// names of the zip's central directory must hold the five web files and one
// www/version/X (leading "." and "/" and trailing "/" ignored); empty for
// anything else.
QByteArray archiveVersion(const QString &path)
{
    QFile f(path);
    // 22 bytes is the size of the ZIP end-of-central-directory record without a comment, so
    // anything smaller cannot hold one.
    if (!f.open(QIODevice::ReadOnly) || f.size() < 22)
        return QByteArray();
    const qint64 size = f.size();
    // That record may be followed by a comment of up to 0xFFFF bytes, so only the last 22+0xFFFF
    // bytes can contain its start.
    const qint64 tailSize = qMin<qint64>(size, 22 + 0xFFFF);
    if (!f.seek(size - tailSize))
        return QByteArray();
    const QByteArray tail = f.read(tailSize);
    int end = -1;
    // Searches backward for the end-of-central-directory signature, so the record nearest the end
    // of the file wins.
    for (int i = tail.size() - 22; i >= 0; --i) {
        if (le32(tail, i) == 0x06054b50u) {
            end = i;
            break;
        }
    }
    if (end < 0)
        return QByteArray();
    // Total entry count at +10, central directory size at +12 and its file offset at +16, as in
    // the ZIP end record.
    const quint32 count = le16(tail, end + 10);
    const quint32 cdSize = le32(tail, end + 12);
    const quint32 cdOffset = le32(tail, end + 16);
    // The central directory must end at or before the end record's own position in the file. This
    // keeps the following read inside the file.
    if (qint64(cdOffset) + cdSize > size - tailSize + end || !f.seek(cdOffset))
        return QByteArray();
    const QByteArray cd = f.read(cdSize);
    if (cd.size() != int(cdSize))
        return QByteArray();

    const QSet<QByteArray> required = { "www/server", "www/index.htm", "www/status.xml",
                                        "www/statistics.xml", "www/version.htm" };
    int matched = 0;
    QByteArray version;
    int pos = 0;
    for (quint32 k = 0; k < count; ++k) {
        // Each entry must begin with the central-directory header signature and have its 46 fixed
        // bytes inside cd; otherwise the whole archive yields no version.
        if (pos + 46 > cd.size() || le32(cd, pos) != 0x02014b50u)
            return QByteArray();
        const int nameSize = int(le16(cd, pos + 28));
        if (pos + 46 + nameSize > cd.size())
            return QByteArray();
        QByteArray name = cd.mid(pos + 46, nameSize);
        // Steps over the fixed part, the name, the extra field (length at +30) and the comment
        // (length at +32) to the next entry.
        pos += 46 + nameSize + int(le16(cd, pos + 30)) + int(le16(cd, pos + 32));
        int begin = 0;
        // Normalises names such as "./www/index.htm" or "/www/version/1.2/" to "www/index.htm" and
        // "www/version/1.2".
        while (begin < name.size() && (name.at(begin) == '.' || name.at(begin) == '/'))
            ++begin;
        name = name.mid(begin);
        while (name.endsWith('/'))
            name.chop(1);
        if (required.contains(name)) {
            ++matched;
            continue;
        }
        const QByteArray prefix = "www/version/";
        const QByteArray v = name.mid(prefix.size());
        // Version names are 1 to 30 characters of digits and dots. When several appear, the last
        // one read becomes the result.
        if (name.startsWith(prefix) && !v.isEmpty() && v.size() <= 30 &&
            std::all_of(v.begin(), v.end(),
                        [](char c) { return c == '.' || (c >= '0' && c <= '9'); })) {
            ++matched;
            version = v;
        }
    }
    // Six matches are needed: five for the required files and one for a version entry.
    return matched == 6 ? version : QByteArray();
}

// First address of a /16 range given as "A.B.0.0/16" (LT_BULK_NET,
// LT_SILENT_NET); 0 when unset or malformed.
quint32 rangeBase(const char *var)
{
    const QByteArray text = qgetenv(var);
    QHostAddress a;
    if (!a.setAddress(QString::fromLatin1(text.left(text.indexOf('/')))))
        return 0;
    return a.toIPv4Address() & 0xFFFF0000u;
}

// Many boards at once: board i has MAC firstMac + i and the address
// 1.0 + i in the bulk range (10.78.1.0, 10.78.1.1, ...), all served by the
// wildcard sockets. Its reply names the same host part in the silent range
// when port 21 is to be silent.
struct Bulk
{
    // How port 21 behaves for bulk boards: Accept opens the shared listener, Refuse and Silent
    // open none.
    enum Port21 { Accept, Refuse, Silent };
    int count = 0;
    quint64 firstMac = 0;
    Port21 port21 = Refuse;
    quint32 base = 0; // bulk range
    quint32 silentBase = 0;
    int listenFd = -1;
    int epollFd = -1;
    QSocketNotifier *notifier = nullptr;
    // Bulk connections open now, against accepted, which is a running total of all accepted bulk
    // connections.
    int open = 0;
    qint64 accepted = 0;

    static quint32 hostPart(int i) { return 0x100u + quint32(i); }
};

class Sim : public QObject
{
public:
    Sim()
    {
        // Port sharing lets each board's own socket bind the same port on its own address next to
        // this wildcard socket.
        udp.bind(QHostAddress::AnyIPv4, boardPort,
                 QAbstractSocket::ShareAddress | QAbstractSocket::ReuseAddressHint);
        connect(&udp, &QUdpSocket::readyRead, this, [this] { readUdp(&udp); });
        stdinNotifier = new QSocketNotifier(STDIN_FILENO, QSocketNotifier::Read, this);
        connect(stdinNotifier, &QSocketNotifier::activated, this, &Sim::readStdin);
        for (const QHostAddress &a : QNetworkInterface::allAddresses())
            localAddresses.insert(a.toString());
        bulk.base = rangeBase("LT_BULK_NET");
        bulk.silentBase = rangeBase("LT_SILENT_NET");
        // The driver waits for this line. 1 means the wildcard socket is bound, 0 that it is not.
        emitLine("ready " + QByteArray::number(udp.state() == QAbstractSocket::BoundState ? 1 : 0));
    }

    // Every process first gets end-of-input, so all of them can shut down at once; then each is
    // waited for up to 3 s and killed if still running.
    ~Sim() override
    {
        // The FTP servers end with their input; their folders go with ftpBase.
        for (FtpProcess &f : ftpds) {
            if (!f.process)
                continue;
            // Detaches the output handlers so no readFtpd runs while Sim is being destroyed.
            f.process->disconnect(this);
            f.process->closeWriteChannel();
        }
        for (FtpProcess &f : ftpds) {
            if (f.process && !f.process->waitForFinished(3000)) {
                f.process->kill();
                f.process->waitForFinished(3000);
            }
        }
    }

private:
    static qint64 monotonicMs()
    {
        QElapsedTimer now;
        now.start();
        // Milliseconds on the monotonic clock's reference, so times on conn and dgram lines can be
        // compared with each other, whatever the wall clock does.
        return now.msecsSinceReference();
    }

    void emitLine(const QByteArray &line)
    {
        std::fwrite(line.constData(), 1, size_t(line.size()), stdout);
        std::fputc('\n', stdout);
        // Flushes every line, because the driver reads stdout as a pipe and would otherwise wait
        // on a full buffer.
        std::fflush(stdout);
    }

    void readStdin()
    {
        char buf[65536];
        const ssize_t n = ::read(STDIN_FILENO, buf, sizeof buf);
        // End of input (or a read error) ends the simulator, as the driver closing its side does.
        if (n <= 0) {
            stdinNotifier->setEnabled(false);
            QCoreApplication::quit();
            return;
        }
        pending.append(buf, int(n));
        int nl;
        // Handles every complete line and leaves a partial one in pending for the next read.
        while ((nl = pending.indexOf('\n')) >= 0) {
            const QByteArray line = pending.left(nl).trimmed();
            pending.remove(0, nl + 1);
            if (!line.isEmpty())
                command(line);
        }
    }

    void command(const QByteArray &line)
    {
        // Words are split on single spaces, and w has at least one element because empty lines
        // never get here.
        const QList<QByteArray> w = line.split(' ');
        const QByteArray &cmd = w.at(0);
        if (cmd == "quit") {
            emitLine("ok");
            QCoreApplication::quit();
            return;
        }
        if (cmd == "add") {
            if (w.size() != 4)
                return emitLine("err usage: add ID MAC ADDR");
            if (boards.contains(w[1]))
                return emitLine("err board exists");
            bool ok = false;
            const quint64 mac = w[2].toULongLong(&ok, 16);
            QHostAddress addr;
            // The MAC must fit in 48 bits, since frameHead writes only six bytes of it.
            if (!ok || mac > 0xFFFFFFFFFFFFull || !addr.setAddress(QString::fromLatin1(w[3])))
                return emitLine("err bad mac or address");
            Board b;
            b.id = w[1];
            b.mac = mac;
            b.address = addr;
            // The socket is bound before the board is stored, so a failed bind leaves no board
            // behind.
            if (!bindUdp(b))
                return emitLine("err cannot bind");
            boards.insert(b.id, b);
            order.append(b.id);
            reportBoard(b);
            return emitLine("ok");
        }
        if (cmd == "bulk") {
            // bulk COUNT FIRSTMAC accept|refuse|silent
            bool okCount = false, okMac = false;
            const int count = w.value(1).toInt(&okCount);
            const quint64 mac = w.value(2).toULongLong(&okMac, 16);
            const QByteArray mode = w.value(3);
            // The count limit keeps every bulk host part inside its /16 (see Bulk::hostPart).
            if (w.size() != 4 || !okCount || count < 0 || count > 60000 || !okMac ||
                (mode != "accept" && mode != "refuse" && mode != "silent"))
                return emitLine("err usage: bulk COUNT FIRSTMAC accept|refuse|silent");
            if (count > 0 && (!bulk.base || !bulk.silentBase))
                return emitLine("err no bulk range (LT_BULK_NET, LT_SILENT_NET)");
            bulk.count = count;
            bulk.firstMac = mac;
            bulk.port21 = mode == "accept" ? Bulk::Accept
                : mode == "refuse"         ? Bulk::Refuse
                                           : Bulk::Silent;
            // Only accept mode opens the shared port-21 listener; the other modes and a count of 0
            // close it. Connections already accepted stay open.
            return emitLine(setBulkListening(count > 0 && bulk.port21 == Bulk::Accept)
                                ? "ok"
                                : "err cannot listen");
        }
        if (cmd == "bulkstats" && w.size() == 1) {
            return emitLine("ok " + QByteArray::number(bulk.accepted) + ' ' +
                            QByteArray::number(bulk.open));
        }
        // Every command below names an existing board as its second word.
        if (w.size() < 2 || !boards.contains(w[1]))
            return emitLine("err unknown board or command");
        Board &b = boards[w[1]];
        if (cmd == "status" && w.size() == 3) {
            bool ok = false;
            const uint s = w[2].toUInt(&ok);
            if (!ok || s > 255)
                return emitLine("err bad status");
            b.status = quint8(s);
            return emitLine("ok");
        }
        if (cmd == "payload" && w.size() == 3) {
            if (!parseHex(w[2], &b.payload))
                return emitLine("err bad hex");
            reportBoard(b);
            return emitLine("ok");
        }
        if (cmd == "greet" && w.size() == 3) {
            if (!parseHex(w[2], &b.greeting))
                return emitLine("err bad hex");
            return emitLine("ok");
        }
        if (cmd == "reply" && w.size() == 3) {
            // Any word other than "on" turns discovery replies off.
            b.replying = w[2] == "on";
            return emitLine("ok");
        }
        if (cmd == "listen" && w.size() == 3) {
            if (w[2] == "on")
                return emitLine(b.ftp ? "err serves FTP" : listen(b) ? "ok" : "err cannot listen");
            stopListening(b);
            // "listen off" also ends FTP service for the board, while ftpDir and ftpSlot are kept
            // for a later "ftp".
            if (b.ftp) {
                b.ftp = false;
                QByteArray error;
                if (!ftpdCommand(b, "stop " + b.id, &error))
                    return emitLine("err " + error);
            }
            return emitLine("ok");
        }
        if (cmd == "move" && w.size() == 3) {
            QHostAddress addr;
            if (!addr.setAddress(QString::fromLatin1(w[2])))
                return emitLine("err bad address");
            const bool moved = moveTo(b, addr);
            reportBoard(b);
            return emitLine(moved ? "ok" : "err cannot listen");
        }
        if (cmd == "drop" && w.size() == 2) {
            // Drops the plain listener's connections here, and those of the FTP process through
            // its "drop" line.
            dropConnections(b);
            if (b.ftp) {
                QByteArray error;
                if (!ftpdCommand(b, "drop " + b.id, &error))
                    return emitLine("err " + error);
            }
            return emitLine("ok");
        }
        if (cmd == "cred" && w.size() == 4) {
            QByteArray login, password;
            if (!parseHex(w[2], &login) || !parseHex(w[3], &password))
                return emitLine("err bad hex");
            b.login = login;
            b.password = password;
            return emitLine("ok");
        }
        // The word is the FTP password in hex; login and folder come from serveFtp.
        if (cmd == "ftp" && w.size() == 3) {
            QByteArray password, error;
            if (!parseHex(w[2], &password))
                return emitLine("err bad hex");
            return emitLine(serveFtp(b, password, &error) ? "ok" : "err " + error);
        }
        if (cmd == "reboot" && w.size() == 4) {
            bool ok = false;
            const int ms = w[2].toInt(&ok);
            const QByteArray &mode = w[3];
            // A delay of 0 is allowed and ends the reboot on the next event-loop pass.
            if (!ok || ms < 0 || (mode != "archive" && mode != "old" && mode != "never"))
                return emitLine("err usage: reboot ID MS archive|old|never");
            b.rebootMs = ms;
            b.comeback = mode == "archive" ? Comeback::ArchiveVersion
                : mode == "old"            ? Comeback::OldVersion
                                           : Comeback::Never;
            return emitLine("ok");
        }
        if (cmd == "send" && w.size() == 5) {
            QByteArray bytes;
            QHostAddress to;
            bool ok = false;
            const uint port = w[4].toUInt(&ok);
            if (!parseHex(w[2], &bytes) || !to.setAddress(QString::fromLatin1(w[3])) || !ok ||
                port > 65535)
                return emitLine("err usage: send ID HEX DST PORT");
            return emitLine(sendFrom(b, bytes, to, quint16(port)) ? "ok" : "err send failed");
        }
        emitLine("err unknown command");
    }

    bool sendFrom(const Board &b, const QByteArray &bytes, const QHostAddress &to, quint16 port)
    {
        // Succeeds only when the whole datagram was written from the board's own socket.
        return b.udp && b.udp->writeDatagram(bytes, to, port) == bytes.size();
    }

    // Each board sends from its own address, port 21340. Unicast datagrams to
    // that address arrive on this socket rather than on the wildcard one.
    bool bindUdp(Board &b)
    {
        // The old socket is freed first, so a rebind to the same address cannot collide with it.
        delete b.udp;
        b.udp = new QUdpSocket(this);
        if (!b.udp->bind(b.address, boardPort,
                         QAbstractSocket::ShareAddress | QAbstractSocket::ReuseAddressHint))
            return false;
        // The lambda captures the socket and not the Board, because the Board given here is copied
        // into the hash afterwards, and a pointer to it would not last.
        QUdpSocket *socket = b.udp;
        connect(socket, &QUdpSocket::readyRead, this, [this, socket] { readUdp(socket); });
        return true;
    }

    bool listen(Board &b)
    {
        // Calling listen on a board that already listens does nothing and reports success.
        if (b.server)
            return true;
        auto *server = new QTcpServer(this);
        if (!server->listen(b.address, ftpPort)) {
            delete server;
            return false;
        }
        b.server = server;
        const QByteArray id = b.id;
        // The lambda captures the id and looks the board up on each connection, since Board values
        // in the hash can move.
        connect(server, &QTcpServer::newConnection, this, [this, id, server] {
            while (QTcpSocket *s = server->nextPendingConnection())
                accepted(id, s);
        });
        return true;
    }

    void stopListening(Board &b)
    {
        // Closing the plug connection also ends a silenced state left over from a reboot.
        if (b.plugFd >= 0) {
            ::close(b.plugFd);
            b.plugFd = -1;
        }
        if (b.server) {
            b.server->close();
            b.server->deleteLater();
            b.server = nullptr;
        }
        dropConnections(b);
    }

    void dropConnections(Board &b)
    {
        // Works on a copy, so the list is empty before any abort can emit disconnected, whose
        // handler edits b.open.
        const QList<QTcpSocket *> open = b.open;
        b.open.clear();
        for (QTcpSocket *s : open) {
            s->abort();
            s->deleteLater();
        }
    }

    void accepted(const QByteArray &id, QTcpSocket *s)
    {
        // The connection number is global across boards and starts at 1, so later data and closed
        // lines name a connection without ambiguity.
        const QByteArray n = QByteArray::number(++connectionCount);
        boards[id].open.append(s);
        emitLine("conn " + id + ' ' + n + ' ' + s->localAddress().toString().toLatin1() + ' ' +
                 s->peerAddress().toString().toLatin1() + ' ' + QByteArray::number(s->peerPort()) +
                 ' ' + QByteArray::number(monotonicMs()));
        connect(s, &QTcpSocket::readyRead, this,
                [this, id, n, s] { emitLine("data " + id + ' ' + n + ' ' + hexOf(s->readAll())); });
        // Reports the end and removes the socket from its board's list. deleteLater keeps the
        // socket alive until its signal handling is over.
        connect(s, &QTcpSocket::disconnected, this, [this, id, n, s] {
            emitLine("closed " + id + ' ' + n);
            if (boards.contains(id))
                boards[id].open.removeAll(s);
            s->deleteLater();
        });
        if (!boards[id].greeting.isEmpty())
            s->write(boards[id].greeting);
    }

    void readUdp(QUdpSocket *socket)
    {
        // Drains every queued datagram on each readyRead, not just one.
        while (socket->hasPendingDatagrams()) {
            const QNetworkDatagram d = socket->receiveDatagram();
            if (!d.isValid())
                break;
            // Our own broadcasts come back to us; they are not traffic to record.
            if (d.senderPort() == boardPort &&
                localAddresses.contains(d.senderAddress().toString()))
                continue;
            // Each datagram received is reported before it is acted on, including ones that are
            // then ignored.
            emitLine("dgram " + d.senderAddress().toString().toLatin1() + ' ' +
                     QByteArray::number(d.senderPort()) + ' ' +
                     d.destinationAddress().toString().toLatin1() + ' ' +
                     QByteArray::number(d.destinationPort()) + ' ' +
                     QByteArray::number(monotonicMs()) + ' ' + hexOf(d.data()));
            // Only an exact copy of the 22-byte request is treated as discovery; everything else
            // goes to carryOut.
            if (d.data() == request) {
                answer(d.senderAddress());
                // The bulk burst follows only a request that reached the wildcard socket, not one
                // that reached a single board's own socket.
                if (socket == &udp && bulk.count > 0)
                    answerBulk(d.senderAddress());
            } else {
                carryOut(d.data(), d.senderAddress());
            }
        }
    }

    // A datagram addressed to one board by its MAC: settings, a reset, or
    // a command the boards do not know. A rebooting board hears nothing.
    void carryOut(const QByteArray &data, const QHostAddress &from)
    {
        // Too short or without the signature means the datagram is not a board frame, and it gets
        // no answer.
        if (data.size() < 22 || !data.startsWith(signature))
            return;
        // Command frames name the target board's MAC at bytes 9..14 and the command at byte 21.
        const quint64 dst = macAt(data, 9);
        const quint8 code = quint8(data.at(21));
        Board *target = nullptr;
        // Boards are searched in the order they were added; with duplicate MACs the first added
        // wins.
        for (const QByteArray &id : qAsConst(order)) {
            if (boards[id].mac == dst) {
                target = &boards[id];
                break;
            }
        }
        // No board with this MAC, a board that is rebooting, or command code 0 all get silence.
        if (!target || target->rebooting || code == 0)
            return;
        Board &b = *target;
        if (code == commandSetParameters) {
            const quint8 status = applySettings(b, data);
            answerCommand(b, status, from);
        } else if (code == commandReset) {
            // Reset needs the full 150 bytes with matching credentials. Anything else is answered
            // with an error and does not reboot.
            const quint8 status = data.size() < credentialsEnd ? Status::resetNetworkError
                : !credentialsMatch(b, data)                   ? Status::wrongCredentials
                                                               : Status::resetting;
            // The answer is sent before startReboot, so it leaves before the board goes silent.
            answerCommand(b, status, from);
            if (status == Status::resetting)
                startReboot(b.id);
        } else {
            answerCommand(b, Status::unknownCommand, from);
        }
    }

    quint8 applySettings(Board &b, const QByteArray &data)
    {
        // Login, password, at least the terminating zero byte.
        if (data.size() <= credentialsEnd)
            return Status::settingsNetworkError;
        if (!credentialsMatch(b, data))
            return Status::wrongCredentials;
        // The params text runs from byte 150 up to the first zero byte; anything after it is
        // ignored.
        QByteArray text = data.mid(credentialsEnd);
        const int nul = text.indexOf('\0');
        if (nul < 0)
            return Status::settingsNetworkError;
        text.truncate(nul);
        Settings s;
        if (!parseSettings(text, &s))
            return Status::settingsNetworkError;
        // Everything is checked before anything changes, so a rejected command leaves payload,
        // credentials and address as they were.
        if (const quint8 fault = settingsFault(s))
            return fault;

        // Keys the board already has are updated where they stand; missing ones are appended.
        // Other keys, such as ver, are left alone.
        setValue(&b.payload, "lantrname", s.name);
        setValue(&b.payload, "ip", s.ip);
        setValue(&b.payload, "devicetype", s.type);
        setValue(&b.payload, "sub", s.sub);
        setValue(&b.payload, "gw", s.gw);
        setValue(&b.payload, "gui", s.gui);
        b.login = s.usr;
        b.password = s.psw;
        const QHostAddress addr(QString::fromLatin1(s.ip));
        // The settings count as applied even when not every socket could follow the new address;
        // only a warning line tells the driver.
        if (addr != b.address && !moveTo(b, addr))
            emitLine("warning " + b.id + " not every socket moved to " + s.ip);
        reportBoard(b);
        return Status::applied;
    }

    // Tells the driver where the board is and what it replies.
    void reportBoard(const Board &b)
    {
        emitLine("board " + b.id + ' ' + b.address.toString().toLatin1() + ' ' + hexOf(b.payload));
    }

    // The answer goes from the board's address to the program's port;
    // carried-out commands carry the board's settings, errors nothing.
    void answerCommand(Board &b, quint8 status, const QHostAddress &to)
    {
        // Applied and resetting answers carry the payload as it is after the command; error
        // answers carry the 22-byte head alone.
        QByteArray reply = frameHead(b.mac, status);
        if (status == Status::applied || status == Status::resetting)
            reply.append(b.payload);
        if (!sendFrom(b, reply, to, programPort))
            emitLine("sendfailed " + b.id);
        // Emitted whether or not the send succeeded, after any sendfailed line.
        emitLine("answered " + b.id + ' ' + QByteArray::number(status));
    }

    // A new address for the board: its UDP socket, its port 21 (listener or
    // FTP server) go with it. An address the board side does not have yet
    // becomes one of its own, as a board takes whatever address it is given.
    bool moveTo(Board &b, const QHostAddress &addr)
    {
        // Only the plain listener is recorded here; FTP service is carried over through its own
        // move line below.
        const bool wasListening = b.server != nullptr;
        // Frees port 21 on the old address first and drops its connections.
        stopListening(b);
        b.address = addr;
        // When the address is not yet local, bindUdp fails. The address is then added to the
        // loopback device and the bind is tried again.
        bool ok = bindUdp(b) || (addLocalAddress(addr) && bindUdp(b));
        if (wasListening)
            ok = listen(b) && ok;
        if (b.ftp) {
            QByteArray error;
            ok = ftpdCommand(b, "move " + b.id + ' ' + addr.toString().toLatin1(), &error) && ok;
        }
        return ok;
    }

    static bool addLocalAddress(const QHostAddress &addr)
    {
        if (addr.protocol() != QAbstractSocket::IPv4Protocol)
            return false;
        QProcess ip;
        ip.setProcessChannelMode(QProcess::ForwardedChannels);
        // Runs "ip -4 addr add ADDR/32 dev lo" and waits up to 3 s. Success requires a normal exit
        // with code 0.
        ip.start(QStringLiteral("ip"),
                 { QStringLiteral("-4"), QStringLiteral("addr"), QStringLiteral("add"),
                   addr.toString() + QStringLiteral("/32"), QStringLiteral("dev"),
                   QStringLiteral("lo") });
        return ip.waitForFinished(3000) && ip.exitStatus() == QProcess::NormalExit &&
            ip.exitCode() == 0;
    }

    // --- reboot --------------------------------------------------------------

    void startReboot(const QByteArray &id)
    {
        Board &b = boards[id];
        // A reset that arrives during a reboot does not restart it.
        if (b.rebooting)
            return;
        b.rebooting = true;
        // Each reboot gets a new run number, and its timer carries it, so a timer from an earlier
        // reboot cannot end a later one.
        const int run = ++b.rebootRun;
        silence(b);
        emitLine("rebooting " + id);
        // With Never, no timer is started, and the board stays rebooting and silent.
        if (b.comeback != Comeback::Never)
            QTimer::singleShot(b.rebootMs, this, [this, id, run] { endReboot(id, run); });
    }

    void endReboot(const QByteArray &id, int run)
    {
        if (!boards.contains(id))
            return;
        Board &b = boards[id];
        // Ignores timers that belong to a reboot that is no longer current.
        if (!b.rebooting || b.rebootRun != run)
            return;
        // Only ArchiveVersion with an FTP folder looks at the stored archive. An archive that is
        // missing or invalid leaves ver unchanged, as OldVersion always does.
        if (b.comeback == Comeback::ArchiveVersion && !b.ftpDir.isEmpty()) {
            const QByteArray v =
                archiveVersion(QDir(b.ftpDir).filePath(QStringLiteral("root/www.bin")));
            if (!v.isEmpty())
                setValue(&b.payload, "ver", v);
        }
        // Port 21 opens again before rebooting is cleared and before the back line, so the driver
        // can connect as soon as it reads that line.
        wake(b);
        b.rebooting = false;
        reportBoard(b);
        // The back line carries ver in hex, or "-" when the payload has none.
        emitLine("back " + id + ' ' + hexOf(valueOf(b.payload, "ver")));
    }

    // Port 21 answers nothing while the board reboots: not even a reset.
    void silence(Board &b)
    {
        // The FTP process silences its own port 21; failure is reported but the reboot goes on.
        if (b.ftp) {
            QByteArray error;
            if (!ftpdCommand(b, "silence " + b.id, &error))
                emitLine("warning " + b.id + " FTP server not silenced: " + error);
            return;
        }
        // Nothing to do without a plain listener, or when already plugged.
        if (!b.server || b.plugFd >= 0)
            return;
        // The listener stays, stops accepting and gets a queue of one place,
        // which a connection of our own fills: the kernel drops every further
        // connection request unanswered.
        dropConnections(b);
        b.server->pauseAccepting();
        const int fd = int(b.server->socketDescriptor());
        closeQueued(fd);
        ::listen(fd, 0);
        // The plug socket is non-blocking, so connect does not wait; the kernel completes the
        // handshake into the listener's queue.
        b.plugFd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
        sockaddr_in to {};
        to.sin_family = AF_INET;
        to.sin_port = htons(ftpPort);
        // Connects to the board's own address on port 21, the address the listener is bound to.
        to.sin_addr.s_addr = htonl(b.address.toIPv4Address());
        ::connect(b.plugFd, reinterpret_cast<sockaddr *>(&to), sizeof to);
    }

    void wake(Board &b)
    {
        if (b.ftp) {
            QByteArray error;
            if (!ftpdCommand(b, "wake " + b.id, &error))
                emitLine("warning " + b.id + " FTP server not woken: " + error);
            return;
        }
        // Only a listener that silence plugged is reopened.
        if (!b.server || b.plugFd < 0)
            return;
        const int fd = int(b.server->socketDescriptor());
        ::listen(fd, 50);
        closeQueued(fd); // our own connection, and nothing that came meanwhile
        ::close(b.plugFd);
        b.plugFd = -1;
        // Accepting resumes only after the queue has been emptied, so no connection made during
        // the reboot ever reaches the driver.
        b.server->resumeAccepting();
    }

    static void closeQueued(int listenFd)
    {
        // Accepts and closes queued connections until accept fails, and at most 1000 per call.
        for (int k = 0; k < 1000; ++k) {
            const int c = ::accept4(listenFd, nullptr, nullptr, SOCK_CLOEXEC);
            if (c < 0)
                return;
            ::close(c);
        }
    }

    // --- FTP -----------------------------------------------------------------

    bool serveFtp(Board &b, const QByteArray &password, QByteArray *error)
    {
        // A slot is chosen once per board, in turn. With 4 processes, boards 0..5 get slots 0, 1,
        // 2, 3, 0, 1.
        if (b.ftpSlot < 0)
            b.ftpSlot = ftpBoards++ % ftpProcesses;
        if (!startFtpd(b.ftpSlot, error))
            return false;
        if (b.ftpDir.isEmpty()) {
            // Each board gets its own folder, board-N, under one temporary folder that is removed
            // along with ftpBase.
            const QString dir =
                QDir(ftpBase->path()).filePath(QStringLiteral("board-%1").arg(++ftpFolders));
            if (!QDir().mkpath(dir)) {
                *error = "cannot make a folder";
                return false;
            }
            b.ftpDir = dir;
        }
        // The plain listener cannot share the port.
        stopListening(b);
        // The serve line names the board, its address, the password and the folder, the last two
        // in hex, so every field is a single word.
        if (!ftpdCommand(b,
                         "serve " + b.id + ' ' + b.address.toString().toLatin1() + ' ' +
                             hexOf(password) + ' ' + hexOf(b.ftpDir.toUtf8()),
                         error))
            return false;
        b.ftp = true;
        emitLine("ftp " + b.id + ' ' + b.ftpDir.toUtf8());
        return true;
    }

    // The boards' FTP servers (tests/support/ftpd.py --boards): each process
    // serves every board of its slot, and is started with the first of them.
    // Each runs one loop on one core: boards of different slots take their
    // uploads on cores of their own.
    bool startFtpd(int slot, QByteArray *error)
    {
        FtpProcess &f = ftpds[slot];
        // A running process that has said READY is reused; a process never started or one that has
        // ended is replaced.
        if (f.process && f.process->state() == QProcess::Running && f.ready)
            return true;
        if (!ftpBase) {
            ftpBase = std::make_unique<QTemporaryDir>(QDir::tempPath() +
                                                      QStringLiteral("/simboard-ftp-XXXXXX"));
            if (!ftpBase->isValid()) {
                *error = "no temporary folder";
                return false;
            }
        }
        // Drops any earlier process for this slot and starts from empty state, so stale answers or
        // a stale ready flag are not carried over.
        delete f.process;
        f = FtpProcess();
        f.process = new QProcess(this);
        f.process->setProcessChannelMode(QProcess::ForwardedErrorChannel);
        connect(f.process, &QProcess::readyReadStandardOutput, this,
                [this, slot] { readFtpd(slot); });
        // The program's path is fixed when the simulator is built.
        f.process->start(QStringLiteral(LT_FTPD_PATH), { QStringLiteral("--boards") });
        QDeadlineTimer deadline(10000);
        // Blocks for up to 10 s until readFtpd sees READY, stopping early if the process exits.
        while (!f.ready && !deadline.hasExpired() && f.process->state() != QProcess::NotRunning)
            f.process->waitForReadyRead(int(qMax<qint64>(1, deadline.remainingTime())));
        if (!f.ready)
            *error = "the FTP server did not start";
        return f.ready;
    }

    // Sends one line to the board's FTP server and waits (bounded) for its
    // answer.
    bool ftpdCommand(const Board &b, const QByteArray &line, QByteArray *error)
    {
        FtpProcess *f = b.ftpSlot >= 0 ? &ftpds[b.ftpSlot] : nullptr;
        if (!f || !f->process || f->process->state() != QProcess::Running) {
            *error = "no FTP server";
            return false;
        }
        // Clears old answers so the first one to arrive belongs to this line. Only one command is
        // outstanding per process at a time.
        f->answers.clear();
        f->process->write(line + '\n');
        QDeadlineTimer deadline(5000);
        // Waits for up to 5 s, or until the process exits. readFtpd fills answers from within
        // waitForReadyRead.
        while (f->answers.isEmpty() && !deadline.hasExpired() &&
               f->process->state() == QProcess::Running)
            f->process->waitForReadyRead(int(qMax<qint64>(1, deadline.remainingTime())));
        if (f->answers.isEmpty()) {
            *error = "the FTP server did not answer";
            return false;
        }
        const QByteArray answer = f->answers.takeFirst();
        if (answer != "ok") {
            *error = answer.mid(4);
            return false;
        }
        return true;
    }

    void readFtpd(int slot)
    {
        FtpProcess &f = ftpds[slot];
        // Keeps a partial line in pending until its newline arrives.
        f.pending.append(f.process->readAllStandardOutput());
        int nl;
        while ((nl = f.pending.indexOf('\n')) >= 0) {
            const QByteArray line = f.pending.left(nl).trimmed();
            f.pending.remove(0, nl + 1);
            const QList<QByteArray> w = line.split(' ');
            if (line == "READY") {
                f.ready = true;
            } else if (w.at(0) == "ok" || w.at(0) == "err") {
                f.answers.append(line);
            } else if (w.at(0) == "STORED" && w.size() == 3) {
                // Not from inside a wait for an answer: a reboot talks to
                // the server itself.
                const QByteArray id = w[1];
                if (w[2] == "reboot")
                    QTimer::singleShot(0, this, [this, id] {
                        if (boards.contains(id) && boards[id].ftp)
                            startReboot(id);
                    });
            }
        }
    }

    void answer(const QHostAddress &requester)
    {
        // Every board that replies and is not rebooting answers, in the order boards were added,
        // each from its own socket.
        for (const QByteArray &id : qAsConst(order)) {
            const Board &b = boards[id];
            if (!b.replying || b.rebooting)
                continue;
            // Discovery replies carry the board's status byte, set by the status command, followed
            // by its payload.
            const QByteArray reply = frameHead(b.mac, b.status) + b.payload;
            if (sendFrom(b, reply, requester, programPort))
                emitLine("replied " + id + ' ' + requester.toString().toLatin1() + ' ' +
                         QByteArray::number(programPort));
            else
                emitLine("sendfailed " + id);
        }
    }

    QByteArray bulkReply(int i) const
    {
        const quint64 mac = bulk.firstMac + quint64(i);
        const quint32 host = Bulk::hostPart(i);
        // In silent mode the reply names the board's host part in the silent range, while the
        // datagram itself still comes from the bulk range (see answerBulk).
        const quint32 ip = (bulk.port21 == Bulk::Silent ? bulk.silentBase : bulk.base) | host;
        QByteArray reply = frameHead(mac, 0);
        // Example: board 9 names "Board 9" and "ver=1.3.2", and its ip is the range base or'ed
        // with 0x109.
        reply.append(
            "lantrname=Board " + QByteArray::number(i) +
            "&ip=" + QHostAddress(ip).toString().toLatin1() +
            "&devicetype=RB&sub=255.255.0.0&gw=10.77.0.1&port=80&modaddr=1&gui=1&ver=1.3." +
            QByteArray::number(i % 7));
        return reply;
    }

    // Every bulk board answers at once, back to back, each from its own
    // address; one line reports the burst.
    void answerBulk(const QHostAddress &requester)
    {
        // The wildcard socket sends everything. Bulk addresses have no sockets of their own; the
        // source address of each datagram is picked through IP_PKTINFO.
        const int fd = int(udp.socketDescriptor());
        sockaddr_in to {};
        to.sin_family = AF_INET;
        to.sin_port = htons(programPort);
        to.sin_addr.s_addr = htonl(requester.toIPv4Address());
        int sent = 0, failed = 0;
        for (int i = 0; i < bulk.count; ++i) {
            const QByteArray reply = bulkReply(i);
            iovec iov { const_cast<char *>(reply.constData()), size_t(reply.size()) };
            char control[CMSG_SPACE(sizeof(in_pktinfo))] = {};
            msghdr msg {};
            msg.msg_name = &to;
            msg.msg_namelen = sizeof to;
            msg.msg_iov = &iov;
            msg.msg_iovlen = 1;
            msg.msg_control = control;
            msg.msg_controllen = sizeof control;
            cmsghdr *c = CMSG_FIRSTHDR(&msg);
            c->cmsg_level = IPPROTO_IP;
            c->cmsg_type = IP_PKTINFO;
            c->cmsg_len = CMSG_LEN(sizeof(in_pktinfo));
            in_pktinfo info {};
            info.ipi_spec_dst.s_addr = htonl(bulk.base | Bulk::hostPart(i));
            std::memcpy(CMSG_DATA(c), &info, sizeof info);
            bool done = false;
            // A full send buffer (EAGAIN or ENOBUFS) is waited on for up to 10 ms and tried again,
            // 100 times at most. Any other error gives up on that board.
            for (int attempt = 0; attempt < 100 && !done; ++attempt) {
                if (::sendmsg(fd, &msg, 0) == reply.size()) {
                    done = true;
                } else if (errno == EAGAIN || errno == ENOBUFS) {
                    pollfd p { fd, POLLOUT, 0 };
                    ::poll(&p, 1, 10);
                } else {
                    break;
                }
            }
            // Only a send that wrote the whole reply counts as sent.
            done ? ++sent : ++failed;
        }
        emitLine("bulkreplied " + QByteArray::number(sent) + ' ' + QByteArray::number(failed));
    }

    // One listener on port 21 of every local address serves the bulk boards;
    // accepted connections stay open until the peer ends them.
    bool setBulkListening(bool on)
    {
        // Turning off closes only the listener; accepted connections stay in the epoll set until
        // their peers close them.
        if (!on) {
            if (bulk.listenFd >= 0) {
                ::close(bulk.listenFd);
                bulk.listenFd = -1;
            }
            return true;
        }
        if (bulk.listenFd >= 0)
            return true;
        // One epoll set is made on first use, for the listener and all accepted connections. Qt
        // watches its descriptor, which becomes readable while any of them has events.
        if (bulk.epollFd < 0) {
            bulk.epollFd = ::epoll_create1(EPOLL_CLOEXEC);
            if (bulk.epollFd < 0)
                return false;
            bulk.notifier = new QSocketNotifier(bulk.epollFd, QSocketNotifier::Read, this);
            connect(bulk.notifier, &QSocketNotifier::activated, this, &Sim::bulkEvents);
        }
        const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
        const int one = 1;
        ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
        // Bound to port 21 on the zero address, so it takes connections to any local address that
        // no specific listener holds.
        sockaddr_in any {};
        any.sin_family = AF_INET;
        any.sin_port = htons(ftpPort);
        if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr *>(&any), sizeof any) != 0 ||
            ::listen(fd, 4096) != 0) {
            if (fd >= 0)
                ::close(fd);
            return false;
        }
        epoll_event ev {};
        ev.events = EPOLLIN;
        ev.data.fd = fd;
        ::epoll_ctl(bulk.epollFd, EPOLL_CTL_ADD, fd, &ev);
        bulk.listenFd = fd;
        return true;
    }

    void bulkEvents()
    {
        epoll_event events[256];
        // Does not block: it takes up to 256 ready events. Any left over keep the epoll descriptor
        // readable, so the notifier fires again.
        const int n = ::epoll_wait(bulk.epollFd, events, 256, 0);
        for (int k = 0; k < n; ++k) {
            const int fd = events[k].data.fd;
            if (fd == bulk.listenFd) {
                // Accepts until accept fails, so one event can drain a whole burst of connections.
                for (;;) {
                    const int c = ::accept4(fd, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
                    if (c < 0)
                        break;
                    epoll_event ev {};
                    ev.events = EPOLLIN | EPOLLRDHUP;
                    ev.data.fd = c;
                    ::epoll_ctl(bulk.epollFd, EPOLL_CTL_ADD, c, &ev);
                    ++bulk.open;
                    ++bulk.accepted;
                }
                continue;
            }
            char buf[512];
            // Data from bulk connections is read and thrown away; only the end of a connection
            // matters.
            const ssize_t got = ::read(fd, buf, sizeof buf);
            // End of stream, a read error other than EAGAIN, or the peer's half-close closes the
            // connection and lowers the open count.
            if (got == 0 || (got < 0 && errno != EAGAIN) || (events[k].events & EPOLLRDHUP)) {
                ::epoll_ctl(bulk.epollFd, EPOLL_CTL_DEL, fd, nullptr);
                ::close(fd);
                --bulk.open;
            }
        }
    }

    QUdpSocket udp;
    Bulk bulk;
    QSocketNotifier *stdinNotifier = nullptr;
    QByteArray pending;
    // Boards by id. Pointers or references into it stay valid only while no board is added.
    QHash<QByteArray, Board> boards;
    // Board ids in the order they were added, which fixes reply order and MAC lookup, since the
    // hash has no order.
    QList<QByteArray> order;
    // Local addresses as text, used to skip our own broadcasts as they come back.
    QSet<QString> localAddresses;
    int connectionCount = 0;
    // The FTP servers of the boards that serve FTP, and their folders.
    struct FtpProcess
    {
        QProcess *process = nullptr;
        bool ready = false;
        QByteArray pending;
        QList<QByteArray> answers;
    };
    std::unique_ptr<QTemporaryDir> ftpBase;
    // Between 2 and 8 FTP processes, depending on the number of cores.
    const int ftpProcesses = qBound(2, QThread::idealThreadCount(), 8);
    // Sized once and never resized, so lambdas that hold a slot index always find their entry.
    std::vector<FtpProcess> ftpds = std::vector<FtpProcess>(size_t(ftpProcesses));
    int ftpBoards = 0;
    int ftpFolders = 0;
};

} // namespace

int main(int argc, char *argv[])
{
    // Thousands of boards hold thousands of connections.
    rlimit files {};
    // Raises the soft limit on open descriptors to the hard limit. On failure the process keeps
    // its current limit.
    if (getrlimit(RLIMIT_NOFILE, &files) == 0) {
        files.rlim_cur = files.rlim_max;
        setrlimit(RLIMIT_NOFILE, &files);
    }
    QCoreApplication app(argc, argv);
    Sim sim;
    return app.exec();
}
