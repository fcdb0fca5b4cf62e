/*
 * Drives a SimBoard process through real sockets on a private network, talking to boards as the
 * program does: UDP broadcast from port 21304 to 21340, and FTP or plain TCP on port 21.
 * ProgramSocket stands in for the program's UDP side and ftpStore for its FTP uploads, while
 * greets, refuses and unanswered probe port 21. Most tests start their own SimBoard. The
 * data-driven tests share one per test function through sharedSim, which init drops when the
 * function changes, so a row sees the boards that earlier rows added. initTestCase calls
 * privatenet::requirePrivateNetwork before any test.
 */
#include "ftp/qftp.h"
#include "settings/settingspacket.h"
#include "support/firmwarezip.h"
#include "support/privatenet.h"
#include "support/simboard.h"

#include <QFile>
#include <QNetworkDatagram>
#include <QSignalSpy>
#include <QTcpSocket>
#include <QUdpSocket>
#include <QtTest>

#include <arpa/inet.h>
#include <cerrno>
#include <memory>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

namespace {

// MAC of the board most tests configure; rebootVersion adds the row number to it so that each row
// has a distinct MAC.
const quint64 boardMac = 0x001a2b3c4d5eull;
// Reply payload the board starts with. Tests derive expected payloads from it by replacing the ip
// or the ver=1.50 part.
const QByteArray firstPayload = "lantrname=Board&ip=10.77.0.10&sub=255.255.255.0&gw=10.77.0.1"
                                "&devicetype=E&port=80&modaddr=3&gui=1&ver=1.50";

// The program's side of the protocol: port 21304, as the main window binds it.
struct ProgramSocket
{
    QUdpSocket udp;

    // ShareAddress lets several sockets bind 21304 together, as the tests below open one per test.
    bool bind() { return udp.bind(QHostAddress::AnyIPv4, 21304, QUdpSocket::ShareAddress); }
    // Broadcast, as the main window sends every datagram.
    bool send(const QByteArray &bytes)
    {
        // True only when the whole datagram was written.
        return udp.writeDatagram(bytes, QHostAddress::Broadcast, 21340) == bytes.size();
    }
    // The next datagram, or an invalid one after timeoutMs.
    QNetworkDatagram next(int timeoutMs = 5000)
    {
        // Checks the queue first so that a datagram already waiting returns at once; qWaitFor then
        // runs the event loop until one arrives or the time runs out.
        if (!udp.hasPendingDatagrams() &&
            !QTest::qWaitFor([this] { return udp.hasPendingDatagrams(); }, timeoutMs))
            return QNetworkDatagram();
        return udp.receiveDatagram();
    }
};

SettingsPacket::PageValues page(const QHostAddress &ip)
{
    SettingsPacket::PageValues p;
    p.ip = ip.toString();
    p.mask = "255.255.255.0";
    p.gate = "10.77.0.1";
    p.name = "Пульт 3";
    p.modelCode = "RB";
    p.gui = false;
    p.newUser = "service7";
    p.newPass = "Secret99";
    return p;
}

// Wraps a settings record into a set-parameters packet. The record is built from the page values,
// the current login and password, and the MAC, which is boardMac unless another is given.
QByteArray settingsPacket(const SettingsPacket::PageValues &values, const QString &login,
                          const QString &password, quint64 mac = boardMac)
{
    return SettingsPacket::setParametersPacket(
        SettingsPacket::settingsRecord(values, login, password, mac));
}

// Runs connect, login and one put per file on the program's FTP client, then
// QUIT. The steps that failed ("connect", "login", "put NAME"); empty when
// every file was stored.
QStringList ftpStore(const QHostAddress &host, const QString &password,
                     const QList<QPair<QString, QByteArray>> &files)
{
    QFtp ftp;
    QHash<int, QString> steps;
    // All commands are queued before any runs; each id maps to a step name so that a failure can
    // be reported by name.
    steps.insert(ftp.connectToHost(host.toString(), 21), "connect");
    steps.insert(ftp.login("tq340", password), "login");
    for (const auto &f : files)
        steps.insert(ftp.put(f.second, f.first), "put " + f.first);
    const int quit = ftp.close();
    QStringList failed;
    bool done = false;
    // Runs for each queued command as it finishes, in the event loop spun by qWaitFor below.
    QObject::connect(&ftp, &QFtp::commandFinished, [&](int id, bool error) {
        // A board that reboots after "reboot" may not wait for QUIT: as the
        // program, the test does not ask how the session ended.
        if (error && id != quit) {
            failed << steps.value(id);
            done = true; // what waited behind it is dropped
        }
        // The wait ends when QUIT finishes or after the first failed command.
        done = done || id == quit;
    });
    // Gives up after 20 s and adds "no end" to any failed steps.
    if (!QTest::qWaitFor([&] { return done; }, 20000))
        failed << "no end";
    return failed;
}

// Whether port 21 of host answers an FTP greeting.
bool greets(const QHostAddress &host)
{
    QTcpSocket s;
    s.connectToHost(host, 21);
    if (!s.waitForConnected(3000))
        return false;
    // Waits for a whole line because the greeting may arrive after the connection is made; 220 is
    // the FTP service-ready reply.
    return QTest::qWaitFor([&] { return s.canReadLine(); }, 3000) && s.readLine().startsWith("220");
}

// True only when the connection is actively refused. A timeout counts as not refused, which
// separates a closed port from a silent one.
bool refuses(const QHostAddress &host)
{
    QTcpSocket s;
    s.connectToHost(host, 21);
    return !s.waitForConnected(3000) && s.error() == QAbstractSocket::ConnectionRefusedError;
}

// A connection attempt to port 21 that the silent board must leave
// unanswered, and one to a live listener started right after it: once the
// second is answered, an answer to the first (sent earlier over the same
// link) would have come too. The first is a plain socket: Qt gives no
// descriptor before a connection is made.
bool unanswered(const QHostAddress &silent, const QHostAddress &live)
{
    // Non-blocking, so connect returns at once with EINPROGRESS and the attempt stays pending
    // while the live connection is made.
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    sockaddr_in to {};
    to.sin_family = AF_INET;
    to.sin_port = htons(21);
    to.sin_addr.s_addr = htonl(silent.toIPv4Address());
    const bool pending =
        ::connect(fd, reinterpret_cast<sockaddr *>(&to), sizeof to) != 0 && errno == EINPROGRESS;
    QTcpSocket second;
    second.connectToHost(live, 21);
    const bool liveAnswered = second.waitForConnected(3000);
    // A socket whose connection attempt got any answer is writable.
    pollfd p { fd, POLLOUT, 0 };
    // A zero timeout samples the socket's state only now, after the live board has answered,
    // without waiting any further.
    const bool stillPending = ::poll(&p, 1, 0) == 0;
    ::close(fd);
    return pending && liveAnswered && stillPending;
}

// A board whose plain listener takes connections, and whose reply comes
// after those of the boards added before it.
const QByteArray livePayload = "lantrname=Live";
// Serves as the reference board in rebootSilence and resetReboots: its listener answers on port
// 21, and its reply is the one expected while the other board is silent.
bool addLiveBoard(SimBoard &sim, const QHostAddress &at)
{
    return sim.addBoard("live", 0x99, at, livePayload) && sim.setListening("live", true);
}

} // namespace

// The simulated boards that the end-to-end tests rely on.
class TestSimBoard : public QObject
{
    Q_OBJECT

    // One process for every row of a data-driven test; the next test
    // function gets a new one.
    std::unique_ptr<SimBoard> rowsSim;
    // Name of the test function that rowsSim belongs to; init compares it with the current
    // function.
    QString rowsFunction;
    // Rows seen so far in the current function. settingsRefused uses it to add its board once and
    // to count answers, and rebootVersion uses it to pick a distinct address and id.
    int row = 0;

    // Starts the shared process on first use. If start fails, it returns null and the caller's
    // QVERIFY fails the row.
    SimBoard *sharedSim()
    {
        if (!rowsSim) {
            rowsSim = std::make_unique<SimBoard>();
            if (!rowsSim->start())
                rowsSim.reset();
        }
        return rowsSim.get();
    }

private slots:
    void initTestCase() { privatenet::requirePrivateNetwork(); }
    // Runs before every row; a new function name drops the previous process and restarts the row
    // count.
    void init()
    {
        if (rowsFunction != QLatin1String(QTest::currentTestFunction())) {
            rowsSim.reset();
            rowsFunction = QLatin1String(QTest::currentTestFunction());
            row = 0;
        }
    }
    void cleanupTestCase() { rowsSim.reset(); }

    void answersDiscoveryAndRecordsIt()
    {
        const auto addrs = privatenet::boardAddresses();
        SimBoard sim;
        QVERIFY(sim.start());
        QVERIFY(sim.addBoard("b", 0x001a0bc0ff03ull, addrs[0], "lantrname=B"));
        // Board a is added with the extra argument 200, which reappears as the second argument of
        // its expected reply.
        QVERIFY(sim.addBoard("a", 0x0000000000aaull, addrs[1], "lantrname=A", 200));

        QUdpSocket udp;
        QVERIFY(udp.bind(QHostAddress::AnyIPv4, 21304, QUdpSocket::ShareAddress));
        // 22 bytes is the full size of discoveryRequest(), so a short write fails here.
        QCOMPARE(udp.writeDatagram(SimBoard::discoveryRequest(), QHostAddress::Broadcast, 21340),
                 qint64(22));
        // The simulator records the request itself, with the host's address and the program's port
        // as its source.
        QVERIFY(sim.waitForDatagrams(1, 3000));
        const SimBoard::Datagram d = sim.datagrams().first();
        QCOMPARE(d.data, SimBoard::discoveryRequest());
        QCOMPARE(d.destination, QHostAddress(QHostAddress::Broadcast));
        QCOMPARE(d.destinationPort, quint16(21340));
        QCOMPARE(d.source, privatenet::hostAddress());
        QCOMPARE(d.sourcePort, quint16(21304));

        QList<QNetworkDatagram> replies;
        // The condition collects each pending datagram as a side effect, since the comma
        // expression yields false. It only becomes true once two replies are in.
        QTRY_VERIFY_WITH_TIMEOUT(
            (udp.hasPendingDatagrams() && (replies << udp.receiveDatagram(), false)) ||
                replies.size() >= 2,
            3000);
        QCOMPARE(replies.size(), 2);
        // Replies arrive in the order the boards were added, b before a.
        QCOMPARE(replies[0].data(), SimBoard::replyDatagram(0x001a0bc0ff03ull, 0, "lantrname=B"));
        QCOMPARE(replies[0].senderAddress(), addrs[0]);
        QCOMPARE(replies[0].senderPort(), 21340);
        QCOMPARE(replies[1].data(), SimBoard::replyDatagram(0xaa, 200, "lantrname=A"));
        QCOMPARE(replies[1].senderAddress(), addrs[1]);
        QCOMPARE(sim.repliesSent("b"), 1);

        // Other datagrams are recorded, not answered; raw ones are sent as given.
        QVERIFY(sim.setReplying("a", false));
        udp.writeDatagram("xyz", addrs[1], 21340);
        QVERIFY(sim.waitForDatagrams(2, 3000));
        QCOMPARE(sim.datagrams()[1].destination, addrs[1]);
        // The leading zero bytes arrive intact, so the raw datagram is not cut at a null.
        QVERIFY(sim.sendRaw("a", QByteArray("\x00\x01raw", 5)));
        QTRY_VERIFY_WITH_TIMEOUT(udp.hasPendingDatagrams(), 3000);
        const QNetworkDatagram raw = udp.receiveDatagram();
        QCOMPARE(raw.data(), QByteArray("\x00\x01raw", 5));
        QCOMPARE(raw.senderAddress(), addrs[1]);
        // setStatus on an unknown id returns false.
        QVERIFY(!sim.setStatus("nosuch", 1));
    }

    void listensOnlyWhenAsked()
    {
        const auto addrs = privatenet::boardAddresses();
        SimBoard sim;
        QVERIFY(sim.start());
        QVERIFY(sim.addBoard("b", 1, addrs[2]));

        // A new board does not listen on port 21 until setListening turns it on.
        QTcpSocket refused;
        refused.connectToHost(addrs[2], 21);
        QVERIFY(!refused.waitForConnected(2000));

        QVERIFY(sim.setListening("b", true));
        QVERIFY(sim.setGreeting("b", "220 hi\r\n"));
        QTcpSocket s;
        s.connectToHost(addrs[2], 21);
        QVERIFY(s.waitForConnected(2000));
        QVERIFY(sim.waitForConnections(1, 3000));
        s.write("USER x\r\n");
        // value(0) yields an empty record until the first connection is known, so the comparison
        // can keep polling.
        QTRY_COMPARE_WITH_TIMEOUT(sim.connections("b").value(0).received, QByteArray("USER x\r\n"),
                                  3000);
        QTRY_VERIFY_WITH_TIMEOUT(s.bytesAvailable() >= 8, 3000);
        QCOMPARE(s.readAll(), QByteArray("220 hi\r\n"));
        // Each connection record holds the board's address as local and the host's address as
        // peer.
        QCOMPARE(sim.connections().first().local, addrs[2]);
        QCOMPARE(sim.connections().first().peer, privatenet::hostAddress());

        // Off: the open connection goes, new ones are refused.
        QVERIFY(sim.setListening("b", false));
        QTRY_VERIFY_WITH_TIMEOUT(s.state() == QAbstractSocket::UnconnectedState, 3000);
        QTcpSocket again;
        again.connectToHost(addrs[2], 21);
        QVERIFY(!again.waitForConnected(2000));

        // Moved with its listener.
        QVERIFY(sim.setListening("b", true));
        QVERIFY(sim.moveBoard("b", addrs[3]));
        QTcpSocket moved;
        moved.connectToHost(addrs[3], 21);
        QVERIFY(moved.waitForConnected(2000));
        QVERIFY(sim.waitForConnections(2, 3000));
        QCOMPARE(sim.connections().last().local, addrs[3]);
        // abort drops the connection at once; the record must then show it as closed.
        moved.abort();
        QTRY_VERIFY_WITH_TIMEOUT(sim.connections().last().closed, 3000);
    }

    // Each row holds a packet the board must refuse and the status its reply must carry. with()
    // builds a packet from page values changed by one lambda, and good is the unchanged packet
    // that the byte-level rows cut or edit.
    void settingsRefused_data()
    {
        QTest::addColumn<QByteArray>("packet");
        QTest::addColumn<int>("status");
        const QHostAddress at = privatenet::boardAddresses().at(0);
        const QString login = SimBoard::kDefaultLogin;
        const QString password = SimBoard::kDefaultPassword;
        const auto with = [&](const std::function<void(SettingsPacket::PageValues &)> &change) {
            SettingsPacket::PageValues p = page(at);
            change(p);
            return settingsPacket(p, login, password);
        };
        const QByteArray good = settingsPacket(page(at), login, password);

        // Every credential row expects status 6, as does the reset with a wrong password below.
        QTest::newRow("wrong password") << settingsPacket(page(at), login, password + "1") << 6;
        QTest::newRow("wrong login") << settingsPacket(page(at), "root", password) << 6;
        QTest::newRow("no credentials") << settingsPacket(page(at), "", "") << 6;
        QTest::newRow("ip not an address") << with([](auto &p) { p.ip = "10.77.0.300"; }) << 11;
        QTest::newRow("ip of the segment itself")
            << with([](auto &p) { p.ip = "10.77.0.0"; }) << 11;
        QTest::newRow("ip of the gateway") << with([](auto &p) { p.ip = "10.77.0.1"; }) << 11;
        // The loopback and multicast rows move the gate along with the ip, so only the kind of ip
        // address can be refused.
        QTest::newRow("ip of the loopback") << with([](auto &p) {
            p.ip = "127.0.0.5";
            p.gate = "127.0.0.1";
        }) << 11;
        QTest::newRow("ip multicast") << with([](auto &p) {
            p.ip = "224.0.0.5";
            p.gate = "224.0.0.1";
        }) << 11;
        QTest::newRow("mask with a hole") << with([](auto &p) { p.mask = "255.0.255.0"; }) << 12;
        QTest::newRow("mask /31") << with([](auto &p) { p.mask = "255.255.255.254"; }) << 12;
        QTest::newRow("gateway in another segment")
            << with([](auto &p) { p.gate = "10.77.1.1"; }) << 13;
        QTest::newRow("gateway not an address") << with([](auto &p) { p.gate = "gw"; }) << 13;
        QTest::newRow("name too short") << with([](auto &p) { p.name = "ab"; }) << 18;
        QTest::newRow("new login too short") << with([](auto &p) { p.newUser = "abc"; }) << 14;
        QTest::newRow("new password not Latin")
            << with([](auto &p) { p.newPass = "пароль12"; }) << 15;
        // page() sets gui to false, so the packet text holds "&gui=0", which this row replaces
        // with a value that is not a flag.
        QTest::newRow("web switch not a flag")
            << QByteArray(good).replace("&gui=0", "&gui=on") << 19;
        QTest::newRow("no terminating zero") << good.left(good.size() - 1) << 2;
        QTest::newRow("a key missing") << QByteArray(good).replace("&gw=", "&gx=") << 2;
        // Keeps the first 150 bytes and ends them with a zero byte.
        QTest::newRow("no params") << good.left(150) + QByteArray(1, '\0') << 2;
        QTest::newRow("credentials cut short") << good.left(120) << 2;
        // A reset packet cut to 149 bytes gets status 4.
        QTest::newRow("reset too short")
            << SettingsPacket::resetPacket(boardMac, login, password).left(149) << 4;
        QTest::newRow("reset, wrong password")
            << SettingsPacket::resetPacket(boardMac, login, "nope") << 6;
        // Overwrites the single byte at offset 21 with 0x07.
        QTest::newRow("unknown command") << QByteArray(good).replace(21, 1, "\x07") << 5;
    }

    // Refused with its own status, and nothing changes.
    void settingsRefused()
    {
        QFETCH(QByteArray, packet);
        QFETCH(int, status);
        // The board is added only on the first row. Later rows meet the same board, so a row that
        // changed it would break every row after it.
        const QHostAddress at = privatenet::boardAddresses().at(0);
        // Every row meets the same board: none may change it.
        SimBoard *sim = sharedSim();
        QVERIFY(sim);
        if (row++ == 0)
            QVERIFY(sim->addBoard("b", boardMac, at, firstPayload));
        ProgramSocket program;
        QVERIFY(program.bind());

        QVERIFY(program.send(packet));
        const QNetworkDatagram answer = program.next();
        // A refusal reply carries the status and an empty payload, from the board's own address
        // and port.
        QCOMPARE(answer.data(), SimBoard::replyDatagram(boardMac, quint8(status), QByteArray()));
        QCOMPARE(answer.senderAddress(), at);
        QCOMPARE(answer.senderPort(), 21340);
        // commandAnswers grows by one entry per row on the shared board, so its size must equal
        // the row count.
        QTRY_COMPARE_WITH_TIMEOUT(sim->commandAnswers("b").size(), row, 3000);
        QCOMPARE(sim->commandAnswers("b").last(), quint8(status));

        // A fresh discovery reply still shows firstPayload and the board is not rebooting, so the
        // refused packet changed nothing.
        QVERIFY(program.send(SimBoard::discoveryRequest()));
        QCOMPARE(program.next().data(), SimBoard::replyDatagram(boardMac, 0, firstPayload));
        QCOMPARE(sim->payload("b"), firstPayload);
        QVERIFY(!sim->isRebooting("b"));
    }

    // Taken settings: the answer and every later reply report them, a new
    // address moves the board with its FTP server, the new credentials
    // replace the old.
    void settingsTaken()
    {
        const auto addrs = privatenet::boardAddresses();
        SimBoard sim;
        QVERIFY(sim.start());
        // A second board shows that the packet, which carries b's MAC, changes only b.
        QVERIFY(sim.addBoard("other", 0x0a0b0c0d0e0full, addrs[1], "lantrname=Other"));
        QVERIFY(sim.addBoard("b", boardMac, addrs[0], firstPayload));
        QVERIFY(sim.serveFtp("b", "ftp-pw"));
        ProgramSocket program;
        QVERIFY(program.bind());

        // Expected payload after taking page(addrs[4]): the name, ip and devicetype come from the
        // page values and gui becomes 0. The other fields stay as in firstPayload.
        const QByteArray taken = "lantrname=Пульт 3&ip=10.77.0.14&sub=255.255.255.0&gw=10.77.0.1"
                                 "&devicetype=RB&port=80&modaddr=3&gui=0&ver=1.50";
        QVERIFY(program.send(
            settingsPacket(page(addrs[4]), SimBoard::kDefaultLogin, SimBoard::kDefaultPassword)));
        // The answer already comes from the new address, with status 1 and the taken payload.
        QNetworkDatagram answer = program.next();
        QCOMPARE(answer.data(), SimBoard::replyDatagram(boardMac, 1, taken));
        QCOMPARE(answer.senderAddress(), addrs[4]);
        QTRY_COMPARE_WITH_TIMEOUT(sim.commandAnswers("b"), QList<quint8>({ 1 }), 3000);
        QCOMPARE(sim.address("b"), addrs[4]);
        QCOMPARE(sim.payload("b"), taken);
        QVERIFY(sim.commandAnswers("other").isEmpty());

        QVERIFY(program.send(SimBoard::discoveryRequest()));
        // The other board was added first and so replies first; its datagram is skipped.
        program.next(); // the other board's
        const QNetworkDatagram reply = program.next();
        QCOMPARE(reply.data(), SimBoard::replyDatagram(boardMac, 0, taken));
        QCOMPARE(reply.senderAddress(), addrs[4]);

        // The FTP server moves with the board: the new address greets, and the old one refuses.
        QVERIFY(greets(addrs[4]));
        QVERIFY(refuses(addrs[0]));
        QCOMPARE(ftpStore(addrs[4], "ftp-pw", { { "moved.txt", "here" } }), QStringList());
        QCOMPARE(QFile(sim.ftpRoot("b") + "/moved.txt").size(), 4);

        // The old credentials no longer count.
        QVERIFY(program.send(
            settingsPacket(page(addrs[4]), SimBoard::kDefaultLogin, SimBoard::kDefaultPassword)));
        // Status 6 again, since the board now expects the new credentials from page().
        QCOMPARE(program.next().data(), SimBoard::replyDatagram(boardMac, 6, QByteArray()));

        // An address the board side does not have yet.
        const QHostAddress outside("10.77.0.200");
        // This packet is sent with the new credentials and is accepted. In the reply payload, only
        // the ip changes.
        QVERIFY(program.send(settingsPacket(page(outside), "service7", "Secret99")));
        answer = program.next();
        QCOMPARE(answer.senderAddress(), outside);
        QCOMPARE(answer.data(),
                 SimBoard::replyDatagram(boardMac, 1,
                                         QByteArray(taken).replace("10.77.0.14", "10.77.0.200")));
        QVERIFY(greets(outside));
    }

    void ftpAtTheBoardsAddress()
    {
        const auto addrs = privatenet::boardAddresses();
        SimBoard sim;
        QVERIFY(sim.start());
        QVERIFY(sim.addBoard("a", 1, addrs[0]));
        QVERIFY(sim.addBoard("b", 2, addrs[1]));
        // Before serveFtp, a board has no FTP folder and no events.
        QVERIFY(sim.ftpRoot("a").isEmpty());
        QVERIFY(sim.ftpEvents("a").isEmpty());
        QVERIFY(sim.setListening("a", true));
        QVERIFY(sim.setGreeting("a", "999 plain\r\n"));
        // The FTP server takes the port from the plain listener.
        QVERIFY(sim.serveFtp("a", "pw A1"));
        QVERIFY(sim.serveFtp("b", "pw-B"));
        // While FTP holds the port, turning plain listening on fails.
        QVERIFY(!sim.setListening("a", true));
        // greets needs a 220 line, so the answer now comes from the FTP server and not from the
        // 999 greeting set above.
        QVERIFY(greets(addrs[0]));
        QVERIFY(sim.ftpRoot("a") != sim.ftpRoot("b"));

        // The upload must arrive byte for byte in a's folder and nowhere else.
        const QByteArray image = firmwarezip::validArchive("1.61");
        QCOMPARE(ftpStore(addrs[0], "pw A1", { { "www.bin", image } }), QStringList());
        QFile stored(sim.ftpRoot("a") + "/www.bin");
        QVERIFY(stored.open(QIODevice::ReadOnly));
        QCOMPARE(stored.readAll(), image);
        QVERIFY(!QFile::exists(sim.ftpRoot("b") + "/www.bin"));
        const QStringList events = sim.ftpEvents("a");
        // The events name the commands with the password masked, the received size and how the
        // transfer ended.
        for (const QString &e :
             { QStringLiteral("CMD USER tq340"), QStringLiteral("CMD PASS ******"),
               QStringLiteral("CMD STOR www.bin"),
               QStringLiteral("RECEIVED www.bin %1").arg(image.size()),
               QStringLiteral("TRANSFER STOR www.bin completed=1 bytes=%1 end=eof")
                   .arg(image.size()) })
            QVERIFY2(events.contains(e), qPrintable(e + " not in " + events.join(" | ")));
        // No event may contain the password in clear.
        for (const QString &e : events)
            QVERIFY2(!e.contains("pw A1"), qPrintable(e));
        QVERIFY(sim.ftpEvents("b").isEmpty());

        // Each board its own password; a new one replaces it, the files stay.
        QCOMPARE(ftpStore(addrs[1], "pw A1", { { "x", "y" } }), QStringList({ "login" }));
        QVERIFY(sim.serveFtp("a", "pw A2"));
        QCOMPARE(ftpStore(addrs[0], "pw A1", { { "x", "y" } }), QStringList({ "login" }));
        QCOMPARE(ftpStore(addrs[0], "pw A2", { { "x", "y" } }), QStringList());
        QVERIFY(QFile::exists(sim.ftpRoot("a") + "/www.bin"));

        // Off: the port is free, the uploads stay where they landed.
        QVERIFY(sim.setListening("a", false));
        QVERIFY(refuses(addrs[0]));
        QVERIFY(QFile::exists(sim.ftpRoot("a") + "/x"));
    }

    void rebootVersion_data()
    {
        QTest::addColumn<QByteArray>("archive");
        QTest::addColumn<int>("comeback");
        QTest::addColumn<QString>("version");
        const int archive = int(SimBoard::Comeback::ArchiveVersion);
        const QStringList required = firmwarezip::requiredNames();
        const QByteArray valid = firmwarezip::validArchive("1.61");

        QTest::newRow("the archive's version") << valid << archive << "1.61";
        // Leading "./" and "/" in entry names are accepted, and the trailing slash on the version
        // entry still yields 1.62.
        QTest::newRow("names with leading ./ and /")
            << firmwarezip::build(firmwarezip::named({ "./www/server", "/www/index.htm",
                                                       "www/status.xml", "www/statistics.xml",
                                                       "www/version.htm", "./www/version/1.62/" }))
            << archive << "1.62";
        QTest::newRow("no zip") << QByteArray("no zip at all") << archive << "1.50";
        // All of requiredNames except its first entry, plus a version entry.
        QTest::newRow("a web file missing")
            << firmwarezip::build(
                   firmwarezip::named(required.mid(1) + QStringList { "www/version/1.63" }))
            << archive << "1.50";
        QTest::newRow("two version entries")
            << firmwarezip::build(firmwarezip::named(
                   required + QStringList { "www/version/1.64", "www/version/1.65" }))
            << archive << "1.50";
        QTest::newRow("cut short") << valid.left(valid.size() - 30) << archive << "1.50";
        // A valid archive still returns 1.50 when the board comes back with Comeback::OldVersion.
        QTest::newRow("update did not take")
            << valid << int(SimBoard::Comeback::OldVersion) << "1.50";
    }

    // Back with the version the stored file and the way of coming back give.
    void rebootVersion()
    {
        QFETCH(QByteArray, archive);
        QFETCH(int, comeback);
        QFETCH(QString, version);
        // A board of its own for each row, in one process.
        const int n = row++;
        const QHostAddress at = privatenet::boardAddresses().at(n);
        const QString id = QStringLiteral("b%1").arg(n);
        SimBoard *sim = sharedSim();
        QVERIFY(sim);
        QVERIFY(sim->addBoard(id, boardMac + quint64(n), at, firstPayload));
        QVERIFY(sim->serveFtp(id, "pw"));
        QVERIFY(sim->setReboot(id, 100, SimBoard::Comeback(comeback)));
        // The spy exists before the upload, so the rebootEnded signal cannot be missed.
        QSignalSpy ended(sim, &SimBoard::rebootEnded);

        QCOMPARE(ftpStore(at, "pw", { { "www.bin", archive }, { "reboot", QByteArray() } }),
                 QStringList());
        QTRY_COMPARE_WITH_TIMEOUT(ended.count(), 1, 10000);
        QCOMPARE(ended[0][0].toString(), id);
        QCOMPARE(ended[0][1].toString(), version);
        // Only the ver field of the payload changes.
        QCOMPARE(sim->payload(id),
                 QByteArray(firstPayload).replace("ver=1.50", "ver=" + version.toUtf8()));
        QVERIFY(greets(at));
    }

    // Silent while it reboots: no reply, no datagram answered, port 21
    // unanswered; then back.
    void rebootSilence()
    {
        const auto addrs = privatenet::boardAddresses();
        SimBoard sim;
        QVERIFY(sim.start());
        // Added first: its reply would come before the other board's.
        QVERIFY(sim.addBoard("b", boardMac, addrs[0], firstPayload));
        QVERIFY(sim.serveFtp("b", "pw"));
        QVERIFY(sim.setReboot("b", 1500));
        QVERIFY(addLiveBoard(sim, addrs[1]));
        ProgramSocket program;
        QVERIFY(program.bind());
        // Both spies exist before the upload.
        QSignalSpy started(&sim, &SimBoard::rebootStarted);
        QSignalSpy ended(&sim, &SimBoard::rebootEnded);

        QCOMPARE(ftpStore(addrs[0], "pw",
                          { { "www.bin", firmwarezip::validArchive("1.61") },
                            { "reboot", QByteArray() } }),
                 QStringList());
        QTRY_COMPARE_WITH_TIMEOUT(started.count(), 1, 5000);
        QCOMPARE(started[0][0].toString(), QStringLiteral("b"));
        QVERIFY(sim.isRebooting("b"));

        // b was added first, so any answer to this settings packet or to the discovery would come
        // before the live board's reply. The first datagram being the live reply shows that b sent
        // nothing.
        QVERIFY(program.send(
            settingsPacket(page(addrs[0]), SimBoard::kDefaultLogin, SimBoard::kDefaultPassword)));
        QVERIFY(program.send(SimBoard::discoveryRequest()));
        QCOMPARE(program.next().data(), SimBoard::replyDatagram(0x99, 0, livePayload));
        // While b reboots, a connection to its port 21 stays pending even after the live board has
        // answered.
        QVERIFY(unanswered(addrs[0], addrs[1]));
        QVERIFY(ended.isEmpty());

        QTRY_COMPARE_WITH_TIMEOUT(ended.count(), 1, 10000);
        QCOMPARE(ended[0][0].toString(), QStringLiteral("b"));
        QCOMPARE(ended[0][1].toString(), QStringLiteral("1.61"));
        QVERIFY(!sim.isRebooting("b"));
        // No command answer was recorded, so the settings packet sent during the reboot was
        // dropped, not held back.
        QVERIFY(sim.commandAnswers("b").isEmpty());
        QVERIFY(greets(addrs[0]));
        // Its replies report what it came back with.
        while (program.udp.hasPendingDatagrams())
            program.udp.receiveDatagram();
        // Queued datagrams were drained above, so next() returns the reply to this request.
        QVERIFY(program.send(SimBoard::discoveryRequest()));
        QCOMPARE(program.next().data(),
                 SimBoard::replyDatagram(boardMac, 0,
                                         QByteArray(firstPayload).replace("ver=1.50", "ver=1.61")));
    }

    void rebootNever()
    {
        const auto addrs = privatenet::boardAddresses();
        SimBoard sim;
        QVERIFY(sim.start());
        QVERIFY(sim.addBoard("gone", boardMac, addrs[0], firstPayload));
        QVERIFY(sim.addBoard("back", 0x99, addrs[1], "lantrname=Back&ver=1.0"));
        for (const char *id : { "gone", "back" })
            QVERIFY(sim.serveFtp(id, "pw"));
        // Comeback::Never keeps gone rebooting without end.
        QVERIFY(sim.setReboot("gone", 300, SimBoard::Comeback::Never));
        QVERIFY(sim.setReboot("back", 300));
        QSignalSpy ended(&sim, &SimBoard::rebootEnded);
        const QByteArray image = firmwarezip::validArchive("1.61");

        // The one that stays away reboots first.
        for (const QHostAddress &at : { addrs[0], addrs[1] })
            QCOMPARE(ftpStore(at, "pw", { { "www.bin", image }, { "reboot", QByteArray() } }),
                     QStringList());
        // gone got its upload first, and both wait the same delay, yet only back ends.
        QTRY_COMPARE_WITH_TIMEOUT(ended.count(), 1, 10000);
        QCOMPARE(ended[0][0].toString(), QStringLiteral("back"));
        QVERIFY(sim.isRebooting("gone"));

        ProgramSocket program;
        QVERIFY(program.bind());
        QVERIFY(program.send(SimBoard::discoveryRequest()));
        // gone was added first, so a reply from it would precede back's; back reports the version
        // it came back with.
        QCOMPARE(program.next().data(),
                 SimBoard::replyDatagram(0x99, 0, "lantrname=Back&ver=1.61"));
        QVERIFY(unanswered(addrs[0], addrs[1]));
    }

    // A reset with the right credentials reboots a board without FTP; its
    // plain listener is silent meanwhile, and takes connections again after.
    void resetReboots()
    {
        const auto addrs = privatenet::boardAddresses();
        SimBoard sim;
        QVERIFY(sim.start());
        QVERIFY(sim.addBoard("b", boardMac, addrs[0], firstPayload));
        QVERIFY(sim.setListening("b", true));
        QVERIFY(sim.setReboot("b", 1500));
        QVERIFY(addLiveBoard(sim, addrs[1]));
        ProgramSocket program;
        QVERIFY(program.bind());
        QSignalSpy started(&sim, &SimBoard::rebootStarted);
        QSignalSpy ended(&sim, &SimBoard::rebootEnded);

        // A reset with the default credentials is answered with status 3 and the unchanged payload
        // before the reboot starts.
        QVERIFY(program.send(SettingsPacket::resetPacket(boardMac, SimBoard::kDefaultLogin,
                                                         SimBoard::kDefaultPassword)));
        QCOMPARE(program.next().data(), SimBoard::replyDatagram(boardMac, 3, firstPayload));
        QTRY_COMPARE_WITH_TIMEOUT(started.count(), 1, 5000);
        // While rebooting, the plain listener on port 21 stays silent while the live board
        // answers.
        QVERIFY(unanswered(addrs[0], addrs[1]));
        QVERIFY(program.send(SimBoard::discoveryRequest()));
        QCOMPARE(program.next().data(), SimBoard::replyDatagram(0x99, 0, livePayload));
        QVERIFY(ended.isEmpty());

        QTRY_COMPARE_WITH_TIMEOUT(ended.count(), 1, 10000);
        // No firmware was uploaded, so the board comes back with 1.50.
        QCOMPARE(ended[0][1].toString(), QStringLiteral("1.50"));
        // Drops the connection records from the silent period so the count below starts at zero.
        sim.clearConnections();
        QTcpSocket s;
        s.connectToHost(addrs[0], 21);
        QVERIFY(s.waitForConnected(3000));
        QVERIFY(sim.waitForConnections(1, 3000));
        // Only ours: the board's own filler of the silent queue never shows.
        QCOMPARE(sim.connections("b").size(), 1);
        QCOMPARE(sim.connections("b").first().peer, privatenet::hostAddress());
    }

    // 64 boards serve FTP at once from one server process, each at its
    // own address of the routed range with its own password and folder.
    void manyBoardsServeFtp()
    {
        const int boards = 64;
        SimBoard sim;
        QVERIFY(sim.start());
        // bulkAddress(i) gives board i its address, with MACs from 0x100 upward and the password
        // pw followed by i.
        for (int i = 0; i < boards; ++i) {
            const QString id = QStringLiteral("b%1").arg(i);
            QVERIFY(sim.addBoard(id, 0x100 + quint64(i), SimBoard::bulkAddress(i)));
            QVERIFY(sim.serveFtp(id, QStringLiteral("pw%1").arg(i)));
        }
        // All 64 connections are opened before any greeting is read, so the server has to serve
        // them together.
        std::vector<std::unique_ptr<QTcpSocket>> sockets;
        for (int i = 0; i < boards; ++i) {
            sockets.push_back(std::make_unique<QTcpSocket>());
            sockets.back()->connectToHost(SimBoard::bulkAddress(i), 21);
        }
        const auto greeted = [&] {
            return std::all_of(sockets.begin(), sockets.end(),
                               [](const auto &s) { return s->canReadLine(); });
        };
        // Waits up to 20 s until every socket holds a full greeting line.
        QVERIFY(QTest::qWaitFor(greeted, 20000));
        for (const auto &s : sockets)
            QVERIFY(s->readLine().startsWith("220"));

        // Board 0's password fails at board 63, and the file lands only in b63's folder.
        QCOMPARE(ftpStore(SimBoard::bulkAddress(63), "pw0", { { "f", "x" } }),
                 QStringList({ "login" }));
        QCOMPARE(ftpStore(SimBoard::bulkAddress(63), "pw63", { { "f", "x" } }), QStringList());
        QVERIFY(QFile::exists(sim.ftpRoot("b63") + "/f"));
        QVERIFY(!QFile::exists(sim.ftpRoot("b0") + "/f"));
    }
};

QTEST_GUILESS_MAIN(TestSimBoard)
#include "tst_simboard.moc"
