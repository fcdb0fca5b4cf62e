#pragma once

#include <QByteArray>
#include <QHostAddress>
#include <QList>
#include <QObject>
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
//   records every accepted connection and the bytes received on it.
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
//   add ID MAC ADDR | status ID N | payload ID HEX | reply ID on|off |
//   listen ID on|off | greet ID HEX | move ID ADDR | drop ID |
//   send ID HEX DST PORT | bulk COUNT FIRSTMAC accept|refuse|silent |
//   bulkstats (answered "ok ACCEPTED OPEN") | quit
// stdout events: ready BOUND | dgram SRC SPORT DST DPORT T HEX |
//   replied ID DST DPORT | conn ID N LOCAL PEER PPORT T | data ID N HEX |
//   closed ID N | bulkreplied SENT FAILED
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
    // listener starts off.
    bool addBoard(const QString &id, quint64 mac, const QHostAddress &address,
                  const QByteArray &payload = QByteArray(), quint8 status = 0);
    bool setStatus(const QString &id, quint8 status);
    bool setPayload(const QString &id, const QByteArray &payload);
    // Whether the board answers discovery requests (on by default).
    bool setReplying(const QString &id, bool on);
    // TCP listener on the board's address, port 21. Off also closes the
    // board's open connections, as a board that goes away.
    bool setListening(const QString &id, bool on);
    // Bytes the board sends first on every accepted connection.
    bool setGreeting(const QString &id, const QByteArray &bytes);
    // Gives the board a new address; a running listener moves with it.
    bool moveBoard(const QString &id, const QHostAddress &address);
    // Closes the board's open connections; the listener stays as it is.
    bool dropConnections(const QString &id);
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
    int bursts = 0;
    int burstFailures = 0;
};
