#include "app/mainwindow.h"
#include "support/boardwindow.h"
#include "support/manualclock.h"
#include "support/privatenet.h"
#include "support/programmain.h"
#include "support/simboard.h"

#include <QSignalSpy>
#include <QTcpSocket>
#include <QtTest>

// The reachability probe against simulated boards, with the clock held still
// so that the 30000 ms age limit is exact.
using namespace boardwindow;

namespace {

const qint64 t0 = 1700000000000LL;

QByteArray payloadWithIp(const QHostAddress &ip)
{
    return "lantrname=P&ip=" + ip.toString().toLatin1();
}

} // namespace

class TestProbe : public QObject
{
    Q_OBJECT
    ManualClock clock;

private slots:
    void initTestCase() { privatenet::requirePrivateNetwork(); }
    void init() { clock.ms = t0; }

    void reachableThenStale()
    {
        const QHostAddress addr = privatenet::boardAddresses().at(0);
        SimBoard sim;
        QVERIFY(sim.start());
        QVERIFY(sim.addBoard("a", 0x0a, addr, payloadWithIp(addr)));
        QVERIFY(sim.setListening("a", true));
        QVERIFY(sim.setGreeting("a", "220 ready\r\n"));

        MainWindow w;
        w.clock = &clock;
        w.timer.stop();
        QTRY_COMPARE_WITH_TIMEOUT(w.tcpSockets.size(), 1, 5000);
        QTcpSocket *socket = w.tcpSockets.value(0x0a);
        QCOMPARE(socket->parent(), &w);
        QCOMPARE(socket->objectName(), addr.toString());
        QCOMPARE(socket->property("ip").toString(), addr.toString());
        QCOMPARE(socket->property("mac").toULongLong(), 0x0aull);
        // No attempt before the next cycle.
        QCOMPARE(socket->state(), QAbstractSocket::UnconnectedState);
        QCOMPARE(status(w, 0), unreachableText);

        QSignalSpy written(socket, &QIODevice::bytesWritten);
        w.seek();
        QTRY_COMPARE_WITH_TIMEOUT(status(w, 0), reachableText, 5000);
        QCOMPARE(background(w, 0, 5), QColor(230, 255, 230, 255));
        QCOMPARE(w.devices[0x0a].state, quint8(Reachable));
        QCOMPARE(w.devices[0x0a].lastSeen, t0);
        QVERIFY(sim.waitForConnections(1, 3000));
        QCOMPARE(sim.connections().first().local, addr);

        // The probe neither writes nor reads: the greeting, which the board
        // sends once it has accepted, stays unread, and by the time it is
        // here anything written on the connection would be buffered or gone.
        QTRY_COMPARE_WITH_TIMEOUT(socket->bytesAvailable(), qint64(11), 3000);
        QCOMPARE(socket->bytesToWrite(), qint64(0));
        QVERIFY(written.isEmpty());

        // The board stops accepting. Exactly 30000 ms later it still counts.
        QVERIFY(sim.setListening("a", false));
        clock.ms = t0 + 30000;
        w.seek();
        QCOMPARE(status(w, 0), reachableText);
        QTRY_COMPARE_WITH_TIMEOUT(socket->state(), QAbstractSocket::UnconnectedState, 3000);
        QCOMPARE(status(w, 0), reachableText);
        QCOMPARE(w.devices[0x0a].state, quint8(Reachable));

        // One more millisecond: the probe repaints it at once.
        clock.ms = t0 + 30001;
        w.seek();
        QCOMPARE(status(w, 0), unreachableText);
        QCOMPARE(background(w, 0, 5), QColor(255, 230, 230, 255));
        QCOMPARE(w.devices[0x0a].lastSeen, t0);

        // Back again: the first connection counts.
        QVERIFY(sim.setListening("a", true));
        w.seek();
        QTRY_COMPARE_WITH_TIMEOUT(status(w, 0), reachableText, 5000);
        QCOMPARE(w.devices[0x0a].lastSeen, t0 + 30001);

        // One socket per board, reused by every cycle.
        QCOMPARE(w.findChildren<QTcpSocket *>().size(), 1);
        QCOMPARE(w.tcpSockets.value(0x0a), socket);
        for (const SimBoard::Connection &c : sim.connections())
            QVERIFY(c.received.isEmpty());
    }

    // A reply with the same address leaves the open connection alone; one
    // with a new address aborts it, and the next probe goes to the new one.
    void addressChange()
    {
        const auto addrs = privatenet::boardAddresses();
        SimBoard sim;
        QVERIFY(sim.start());
        QVERIFY(sim.addBoard("a", 0x0a, addrs[0], payloadWithIp(addrs[0])));
        QVERIFY(sim.setListening("a", true));
        // Only a listener at the new address; it sends no replies.
        QVERIFY(sim.addBoard("new", 0x0b, addrs[1]));
        QVERIFY(sim.setReplying("new", false));
        QVERIFY(sim.setListening("new", true));

        MainWindow w;
        w.clock = &clock;
        w.timer.stop();
        QTRY_COMPARE_WITH_TIMEOUT(w.tcpSockets.size(), 1, 5000);
        QTcpSocket *socket = w.tcpSockets.value(0x0a);
        w.seek();
        QTRY_COMPARE_WITH_TIMEOUT(socket->state(), QAbstractSocket::ConnectedState, 5000);
        QVERIFY(sim.waitForConnections(1, 3000));
        const quint16 port = socket->localPort();

        QVERIFY(
            sim.sendRaw("a", SimBoard::replyDatagram(0x0a, 0, payloadWithIp(addrs[0]) + "&ver=2")));
        // The same call that stored the new version compared the address;
        // with the timer stopped nothing would have reconnected an aborted
        // socket since.
        QTRY_COMPARE_WITH_TIMEOUT(w.devices[0x0a].version, QString("2"), 3000);
        QCOMPARE(socket->state(), QAbstractSocket::ConnectedState);
        QCOMPARE(socket->localPort(), port);

        QVERIFY(sim.setPayload("a", payloadWithIp(addrs[1])));
        QVERIFY(sim.sendRaw("a", SimBoard::replyDatagram(0x0a, 0, payloadWithIp(addrs[1]))));
        QTRY_COMPARE_WITH_TIMEOUT(socket->objectName(), addrs[1].toString(), 3000);
        QCOMPARE(socket->state(), QAbstractSocket::UnconnectedState);
        QCOMPARE(socket->property("ip").toString(), addrs[1].toString());
        QCOMPARE(socket->property("mac").toULongLong(), 0x0aull);
        QTRY_VERIFY_WITH_TIMEOUT(sim.connections().first().closed, 3000);
        QCOMPARE(w.devices[0x0a].state, quint8(Reachable));

        w.seek();
        QVERIFY(sim.waitForConnections(2, 3000));
        QCOMPARE(sim.connections().last().board, QString("new"));
        QCOMPARE(sim.connections().last().local, addrs[1]);
        QTRY_COMPARE_WITH_TIMEOUT(socket->state(), QAbstractSocket::ConnectedState, 3000);
        QCOMPARE(w.tcpSockets.size(), 1);
        QCOMPARE(w.findChildren<QTcpSocket *>().size(), 1);
    }

    // Rebooting boards: a fresh one gains a dot per probe and turns
    // Reachable on the first connection; a connection that comes after its
    // record went stale does not count.
    void rebootingBoard()
    {
        const QHostAddress addr = privatenet::boardAddresses().at(0);
        SimBoard sim;
        QVERIFY(sim.start());
        QVERIFY(sim.addBoard("a", 0x0a, addr, payloadWithIp(addr)));
        MainWindow w;
        w.clock = &clock;
        w.timer.stop();
        QTRY_COMPARE_WITH_TIMEOUT(w.tcpSockets.size(), 1, 5000);

        w.devices[0x0a].state = Rebooting;
        w.devices[0x0a].lastSeen = t0;
        const QString text = rebootingText;
        for (int dots = 0; dots < 3; ++dots) {
            w.seek();
            QCOMPARE(status(w, 0), text + QString(dots, '.'));
        }
        QVERIFY(sim.setListening("a", true));
        w.seek();
        QCOMPARE(status(w, 0), text + "...");
        QTRY_COMPARE_WITH_TIMEOUT(status(w, 0), reachableText, 5000);

        // The record goes stale between the probe and its connection.
        QVERIFY(sim.dropConnections("a"));
        w.devices[0x0a].state = Rebooting;
        w.devices[0x0a].lastSeen = t0;
        clock.ms = t0 + 1000;
        w.seek();
        QCOMPARE(status(w, 0), text + "....");
        w.devices[0x0a].lastSeen = t0 - 30000;
        QTRY_COMPARE_WITH_TIMEOUT(status(w, 0), text, 5000);
        QCOMPARE(w.devices[0x0a].state, quint8(Rebooting));
        QCOMPARE(w.devices[0x0a].lastSeen, t0 - 30000);

        // Stale at the probe: Unreachable, whatever it was.
        w.seek();
        QCOMPARE(status(w, 0), unreachableText);
        QTRY_COMPARE_WITH_TIMEOUT(status(w, 0), reachableText, 5000);
        QCOMPARE(w.devices[0x0a].lastSeen, t0 + 1000);
    }

    // An attempt that is still pending when the next probe comes (its
    // packets vanish) is aborted by it, without an error, and a new one
    // starts; it never turns the board reachable, and the other board's
    // attempts count in the same cycles.
    void attemptLongerThanACycle()
    {
        const QHostAddress addr = privatenet::boardAddresses().at(1);
        SimBoard sim;
        QVERIFY(sim.start());
        QVERIFY(sim.addBoard("slow", 0x0d, privatenet::boardAddresses().at(0),
                             payloadWithIp(privatenet::dropAddress())));
        QVERIFY(sim.addBoard("a", 0x0a, addr, payloadWithIp(addr)));
        QVERIFY(sim.setListening("a", true));
        MainWindow w;
        w.clock = &clock;
        w.timer.stop();
        QTRY_COMPARE_WITH_TIMEOUT(w.tcpSockets.size(), 2, 5000);
        QTRY_COMPARE_WITH_TIMEOUT(rowCount(w), 2, 5000);
        QCOMPARE(w.macList.first(), 0x0dull);
        QTcpSocket *slow = w.tcpSockets.value(0x0d);
        QList<QAbstractSocket::SocketState> states;
        QObject watching; // ends the connection before states goes
        connect(slow, &QAbstractSocket::stateChanged, &watching,
                [&states](QAbstractSocket::SocketState s) { states << s; });
        QSignalSpy errors(slow, &QAbstractSocket::errorOccurred);
        QSignalSpy connected(slow, &QAbstractSocket::connected);

        QElapsedTimer pending;
        pending.start();
        w.seek();
        QCOMPARE(slow->state(), QAbstractSocket::ConnectingState);
        QTRY_COMPARE_WITH_TIMEOUT(status(w, 1), reachableText, 5000);
        // Longer than a whole cycle, and still going.
        QTRY_VERIFY_WITH_TIMEOUT(pending.elapsed() > 2000, 5000);
        QCOMPARE(slow->state(), QAbstractSocket::ConnectingState);
        QVERIFY(errors.isEmpty());

        for (int cycle = 1; cycle <= 2; ++cycle) {
            states.clear();
            clock.ms += 2000;
            w.seek();
            QCOMPARE(states,
                     (QList<QAbstractSocket::SocketState> { QAbstractSocket::UnconnectedState,
                                                            QAbstractSocket::HostLookupState,
                                                            QAbstractSocket::ConnectingState }));
            QTRY_COMPARE_WITH_TIMEOUT(w.devices[0x0a].lastSeen, clock.ms, 5000);
        }
        QVERIFY(errors.isEmpty());
        QVERIFY(connected.isEmpty());
        QCOMPARE(status(w, 0), unreachableText);
        QCOMPARE(w.devices[0x0d].state, quint8(Unreachable));
        QCOMPARE(w.devices[0x0d].lastSeen, qint64(0));
        QCOMPARE(w.tcpSockets.value(0x0d), slow);
        QCOMPARE(w.findChildren<QTcpSocket *>().size(), 2);
        QCOMPARE(status(w, 1), reachableText);
    }
};

LT_PROGRAM_TEST_MAIN(TestProbe)
#include "tst_probe.moc"
