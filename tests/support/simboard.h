#pragma once

#include <QByteArray>
#include <QHash>
#include <QHostAddress>
#include <QList>
#include <QObject>
#include <QSet>
#include <QString>
#include <QStringList>

#include <functional>

class QProcess;

// Simulated network boards for end-to-end tests.
//
// One SimBoard starts one simboard process on the board side of the private
// test network (it needs scripts/netns.sh; call privatenet::requirePrivateNetwork
// first). That process serves any number of boards at once. Each board has an
// id (a word chosen by the test), a MAC, an address on the board side (take
// them from privatenet::boardAddresses()), a status byte and a reply payload
// (the key=value text, e.g. "lantrname=A&ip=10.77.0.10&ver=1.0").
//
// What the process does:
// - listens on UDP 0.0.0.0:21340 and records every datagram it receives, with
//   source and destination address and port (a broadcast shows the destination
//   255.255.255.255);
// - answers every discovery request (exactly the 22-byte request) with one
//   reply per replying board, in the order the boards were added, each sent
//   from the board's address, port 21340, to the requester's address, port
//   21304. A reply is signature, dstMac FF x6, the board's MAC, the status
//   byte and the payload, as a real board sends it;
// - sends any raw datagram a test hands it, from a board's address, port 21340;
// - listens on TCP port 21 at a board's address only while the test says so
//   (off by default, so a board can leave port 21 to a real FTP server), and
//   records every accepted connection and the bytes received on it;
// - or serves FTP at that address as a board does (serveFtp): a few pyftpdlib
//   processes (tests/support/ftpd.py --boards, one per core, at most 8) share
//   the boards that do, each serving many;
// - carries out the datagrams addressed to a board by its MAC: a settings
//   datagram (code 1) or a reset (code 3) that carries the board's login and
//   password, answering each from the board's address to the sender's
//   address, port 21304, with the status byte of the protocol:
//     1  settings taken; the answer's payload is the board's new reply text
//     3  reset taken; the answer carries the reply text, then it reboots
//     2  a settings datagram too short or without its terminating zero byte,
//        or a params text without its eight keys in their order
//     4  a reset datagram shorter than 150 bytes
//     5  any other code but 0
//     6  the wrong login or password
//     11 ip not four numbers 0..255, in 0/8, 127/8 or from 224 on, a host
//        part of all zeros or all ones, or the gateway's own address;
//     12 mask not /1 to /30;
//     13 gateway not an address, outside the ip's segment or a bad host part;
//     18 lantrname not 3 to 30 characters; 19 gui neither 0 nor 1;
//     14 / 15 usr / psw not 4 to 32 Latin letters and digits.
//   A board answers whether or not it replies to discovery.
//   Taken settings change the reply text's lantrname, ip, devicetype, sub,
//   gw and gui, and the login and password; a new ip moves the board, its
//   port 21 and FTP server with it (an address the board side lacks is added
//   to its loopback). Errors answer with the bare 22-byte frame and change
//   nothing;
// - reboots when its FTP server stored a whole "reboot", or on a reset: it
//   answers no discovery request and no datagram, and its port 21 neither
//   accepts nor answers (the listener's queue is kept full), for the board's
//   reboot time; then it comes back as setReboot says.
//
// Every setter waits (bounded) until the process has applied it and returns
// false when it refused or did not answer. The wait functions run the event
// loop, so the program under test keeps running meanwhile.
//
// Times (Datagram::atMs, Connection::atMs) are stamped by the process on
// arrival, on the monotonic clock that SimBoard::nowMs() reads.
//
// Line protocol (stdin: commands, each answered "ok" or "err TEXT";
// byte strings in lower-case hex, "-" for none):
//   add ID MAC ADDR (the empty login and password) | status ID N |
//   payload ID HEX | reply ID on|off | listen ID on|off (off also ends its
//   FTP server) | greet ID HEX | move ID ADDR | drop ID |
//   cred ID LOGIN_HEX PASSWORD_HEX | ftp ID PASSWORD_HEX |
//   reboot ID MS archive|old|never | send ID HEX DST PORT |
//   bulk COUNT FIRSTMAC accept|refuse|silent |
//   bulkstats (answered "ok ACCEPTED OPEN") | quit
// stdout events: ready BOUND | dgram SRC SPORT DST DPORT T HEX |
//   replied ID DST DPORT | conn ID N LOCAL PEER PPORT T | data ID N HEX |
//   closed ID N | bulkreplied SENT FAILED |
//   board ID ADDR PAYLOAD_HEX (its address or reply text changed) |
//   answered ID STATUS | ftp ID FOLDER (serves FTP; uploads land in
//   FOLDER/root, events in FOLDER/events) | rebooting ID |
//   back ID VERSION_HEX | warning TEXT
//
// Bulk boards (setBulk): thousands of boards in the routed range LT_BULK_NET
// that netns.sh makes, answering every discovery request back to back with no
// line per reply. Board i has MAC firstMac + i and the address bulkAddress(i);
// its reply is a full information reply naming that address, or the same host
// part in LT_SILENT_NET when port 21 is to be silent. Port 21 of the whole
// range accepts (and keeps each connection until the peer ends it), refuses,
// or swallows every packet.
class SimBoard : public QObject
{
    Q_OBJECT

public:
    struct Datagram
    {
        QByteArray data;
        QHostAddress source;
        quint16 sourcePort = 0;
        QHostAddress destination;
        quint16 destinationPort = 0;
        qint64 atMs = 0;
    };

    struct Connection
    {
        QString board; // id of the board whose port 21 accepted it
        int number = 0; // 1, 2, ... in order of acceptance
        QHostAddress local; // the board address it reached
        QHostAddress peer; // the program's side
        quint16 peerPort = 0;
        qint64 atMs = 0;
        QByteArray received; // every byte the peer sent on it
        bool closed = false; // the peer closed or aborted it
    };

    enum class Port21 { Accept, Refuse, Silent };

    // What a board does once "reboot" is stored (or a reset taken): it goes
    // silent (answers no discovery request, and its port 21 neither accepts
    // nor answers) for silentMs, then comes back:
    //  - ArchiveVersion (the default): with the version of the www.bin it
    //    holds (the zip entry www/version/X), or with its old version when
    //    that file is no valid firmware archive;
    //  - OldVersion: with its old version whatever it holds (a board whose
    //    update did not take);
    //  - Never: it stays silent.
    // Default silentMs: 3000.
    enum class Comeback { ArchiveVersion, OldVersion, Never };

    // The credentials of every board that addBoard adds.
    static inline const QString kDefaultLogin = QStringLiteral("admin");
    static inline const QString kDefaultPassword = QStringLiteral("admin");

    explicit SimBoard(QObject *parent = nullptr);
    ~SimBoard() override;

    // Runs the process in another namespace than the board side (a far side
    // of `netns.sh --ports`), with the variables of environment ("NAME=value",
    // e.g. LT_BULK_NET for that side) added. Before start().
    void setSide(const QString &netns, const QStringList &environment = QStringList());
    // Starts the process; false when it did not come up within timeoutMs.
    bool start(int timeoutMs = 5000);
    bool isRunning() const;

    // A board that replies to discovery with status and payload; its TCP
    // listener starts off. Any address of LT_BOARD_ADDRS or of the routed
    // range LT_BULK_NET (local on the board side) will do. Its login and
    // password are kDefaultLogin and kDefaultPassword.
    bool addBoard(const QString &id, quint64 mac, const QHostAddress &address,
                  const QByteArray &payload = QByteArray(), quint8 status = 0);
    // The login and password a settings packet for this board must carry
    // (the authorisation of the settings packet).
    bool setCredentials(const QString &id, const QString &login, const QString &password);
    bool setStatus(const QString &id, quint8 status);
    bool setPayload(const QString &id, const QByteArray &payload);
    // Whether the board answers discovery requests (on by default).
    bool setReplying(const QString &id, bool on);
    // TCP listener on the board's address, port 21. Off also closes the
    // board's open connections, as a board that goes away.
    bool setListening(const QString &id, bool on);
    // Bytes the board sends first on every accepted connection.
    bool setGreeting(const QString &id, const QByteArray &bytes);
    // Gives the board a new address; a running listener or FTP server moves
    // with it.
    bool moveBoard(const QString &id, const QHostAddress &address);
    // Closes the board's open connections (its FTP sessions too); the
    // listener stays as it is.
    bool dropConnections(const QString &id);

    // Serves FTP for the board at its own address, port 21, as a board does:
    // Debian's pyftpdlib, user "tq340" with this password, the board's own
    // fresh folder (kept when called again, with a new password). Replaces
    // the board's plain port-21 listener (which cannot share the port);
    // setListening(id, false) ends it. Many boards (at least 64) may serve
    // at once.
    bool serveFtp(const QString &id, const QString &password);
    // Where the board's uploads land (empty until it serves FTP).
    QString ftpRoot(const QString &id) const;
    // What its FTP server saw, in the format of FtpServer::events()
    // ("CMD STOR www.bin", "RECEIVED www.bin 1234", "INCOMPLETE www.bin",
    // "TRANSFER STOR www.bin completed=0 bytes=... end=abor", ...).
    QStringList ftpEvents(const QString &id) const;
    // How the board reboots (see Comeback). Default: 3000 ms, ArchiveVersion.
    bool setReboot(const QString &id, int silentMs, Comeback comeback = Comeback::ArchiveVersion);

    // Runs one line of the line protocol as it stands (a script of boards,
    // such as the demo's); false when refused.
    bool runLine(const QByteArray &line);

    // The board's address and reply text as the process holds them now
    // (they change with taken settings and after a reboot).
    QHostAddress address(const QString &id) const { return boardAddress.value(id); }
    QByteArray payload(const QString &id) const { return boardPayload.value(id); }
    // The status bytes the board answered addressed datagrams with, oldest
    // first.
    QList<quint8> commandAnswers(const QString &id) const { return answered.value(id); }
    // Whether the board is rebooting now.
    bool isRebooting(const QString &id) const { return rebooting.contains(id); }
    // Sends bytes from the board's address, port 21340, to to:port (by
    // default the program's port on this side of the test network).
    bool sendRaw(const QString &id, const QByteArray &bytes,
                 const QHostAddress &to = QHostAddress(), quint16 port = 21304);

    // count bulk boards from now on (0: none), with port 21 in the given state.
    bool setBulk(int count, quint64 firstMac, Port21 port21);
    // Connections accepted on the bulk boards' port 21 so far, and those still open.
    bool bulkStats(qint64 *acceptedSoFar, int *open);
    // Bursts sent so far and the replies of the last one that could not be sent.
    int bulkBursts() const { return bursts; }
    int bulkSendFailures() const { return burstFailures; }
    // The address of bulk board i (10.78.1.0 + i), and the one its reply
    // names when port 21 is silent.
    static QHostAddress bulkAddress(int i);
    static QHostAddress silentAddress(int i);

    // Everything received so far, oldest first.
    QList<Datagram> datagrams() const { return received; }
    void clearDatagrams() { received.clear(); }
    // Runs the event loop until at least count datagrams are recorded.
    bool waitForDatagrams(int count, int timeoutMs);

    QList<Connection> connections() const { return accepted; }
    QList<Connection> connections(const QString &id) const;
    void clearConnections() { accepted.clear(); }
    bool waitForConnections(int count, int timeoutMs);
    // Number of discovery replies the board has sent.
    int repliesSent(const QString &id) const { return replies.count(id); }

    // The monotonic clock of Datagram::atMs and Connection::atMs, in ms.
    static qint64 nowMs();

    // A board's reply as it goes on the wire.
    static QByteArray replyDatagram(quint64 mac, quint8 status, const QByteArray &payload);
    // The 22-byte discovery request the boards answer.
    static QByteArray discoveryRequest();

signals:
    void datagramReceived(const SimBoard::Datagram &datagram);
    void connectionAccepted(const SimBoard::Connection &connection);
    // The board answered an addressed datagram with status.
    void commandAnswered(const QString &id, quint8 status);
    // The board went silent for a reboot, and came back with version.
    void rebootStarted(const QString &id);
    void rebootEnded(const QString &id, const QString &version);

private:
    bool command(const QByteArray &line, int timeoutMs = 3000, QByteArray *answer = nullptr);
    bool waitUntil(const std::function<bool()> &done, int timeoutMs);
    void readOutput();
    void handleLine(const QByteArray &line);

    QProcess *process = nullptr;
    QString sideNetns;
    QStringList sideEnvironment;
    QByteArray buffer;
    bool ready = false;
    QList<QByteArray> answers; // "ok" / "err ..." not yet taken
    QList<Datagram> received;
    QList<Connection> accepted;
    QStringList replies;
    QHash<QString, QHostAddress> boardAddress;
    QHash<QString, QByteArray> boardPayload;
    QHash<QString, QList<quint8>> answered;
    QHash<QString, QString> ftpFolder;
    QSet<QString> rebooting;
    int bursts = 0;
    int burstFailures = 0;
};
