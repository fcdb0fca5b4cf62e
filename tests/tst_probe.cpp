#include "app/mainwindow.h"
#include "support/manualclock.h"
#include "support/privatenet.h"
#include "support/simboard.h"

#include <QTableWidget>
#include <QTcpSocket>
#include <QtTest>

// The reachability probe against simulated boards, with the clock held still
// so that the 30000 ms age limit is exact.
namespace {

const qint64 t0 = 1700000000000LL;
const QString reachableText = QStringLiteral("Доступен по IP");
const QString unreachableText = QStringLiteral("Недоступен по IP");

QString status(MainWindow &w, int row)
{
    QTableWidgetItem *item = w.findChild<QTableWidget *>("list")->item(row, 5);
    return item ? item->text() : QString();
}

// A QColor in the background role; anything else gives an invalid colour.
QColor statusColor(MainWindow &w, int row)
{
    const QVariant role =
        w.findChild<QTableWidget *>("list")->item(row, 5)->data(Qt::BackgroundRole);
    return role.userType() == QMetaType::QColor ? role.value<QColor>() : QColor();
}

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

        w.seek();
        QTRY_COMPARE_WITH_TIMEOUT(status(w, 0), reachableText, 5000);
        QCOMPARE(statusColor(w, 0), QColor(230, 255, 230, 255));
        QCOMPARE(w.devices[0x0a].state, quint8(Reachable));
        QCOMPARE(w.devices[0x0a].lastSeen, t0);
        QVERIFY(sim.waitForConnections(1, 3000));
        QCOMPARE(sim.connections().first().local, addr);

        // The probe neither writes nor reads: the greeting stays unread.
        QTRY_COMPARE_WITH_TIMEOUT(socket->bytesAvailable(), qint64(11), 3000);
        QTest::qWait(100);
        QVERIFY(sim.connections().first().received.isEmpty());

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
        QCOMPARE(statusColor(w, 0), QColor(255, 230, 230, 255));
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
        QTRY_COMPARE_WITH_TIMEOUT(w.devices[0x0a].version, QString("2"), 3000);
        QTest::qWait(200);
        QCOMPARE(socket->state(), QAbstractSocket::ConnectedState);
        QCOMPARE(socket->localPort(), port);
        QVERIFY(!sim.connections().first().closed);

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
        const QString text = QStringLiteral("Идет перезагрузка");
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
};

QTEST_MAIN(TestProbe)
#include "tst_probe.moc"
