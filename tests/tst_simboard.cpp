#include "support/privatenet.h"
#include "support/simboard.h"

#include <QNetworkDatagram>
#include <QTcpSocket>
#include <QUdpSocket>
#include <QtTest>

// The simulated boards that the end-to-end tests rely on.
class TestSimBoard : public QObject
{
    Q_OBJECT
private slots:
    void initTestCase() { privatenet::requirePrivateNetwork(); }

    void answersDiscoveryAndRecordsIt()
    {
        const auto addrs = privatenet::boardAddresses();
        SimBoard sim;
        QVERIFY(sim.start());
        QVERIFY(sim.addBoard("b", 0x001a0bc0ff03ull, addrs[0], "lantrname=B"));
        QVERIFY(sim.addBoard("a", 0x0000000000aaull, addrs[1], "lantrname=A", 200));

        QUdpSocket udp;
        QVERIFY(udp.bind(QHostAddress::AnyIPv4, 21304, QUdpSocket::ShareAddress));
        QCOMPARE(udp.writeDatagram(SimBoard::discoveryRequest(), QHostAddress::Broadcast, 21340),
                 qint64(22));
        QVERIFY(sim.waitForDatagrams(1, 3000));
        const SimBoard::Datagram d = sim.datagrams().first();
        QCOMPARE(d.data, SimBoard::discoveryRequest());
        QCOMPARE(d.destination, QHostAddress(QHostAddress::Broadcast));
        QCOMPARE(d.destinationPort, quint16(21340));
        QCOMPARE(d.source, privatenet::hostAddress());
        QCOMPARE(d.sourcePort, quint16(21304));

        QList<QNetworkDatagram> replies;
        QTRY_VERIFY_WITH_TIMEOUT(
            (udp.hasPendingDatagrams() && (replies << udp.receiveDatagram(), false)) ||
                replies.size() >= 2,
            3000);
        QCOMPARE(replies.size(), 2);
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
        QVERIFY(sim.sendRaw("a", QByteArray("\x00\x01raw", 5)));
        QTRY_VERIFY_WITH_TIMEOUT(udp.hasPendingDatagrams(), 3000);
        const QNetworkDatagram raw = udp.receiveDatagram();
        QCOMPARE(raw.data(), QByteArray("\x00\x01raw", 5));
        QCOMPARE(raw.senderAddress(), addrs[1]);
        QVERIFY(!sim.setStatus("nosuch", 1));
    }

    void listensOnlyWhenAsked()
    {
        const auto addrs = privatenet::boardAddresses();
        SimBoard sim;
        QVERIFY(sim.start());
        QVERIFY(sim.addBoard("b", 1, addrs[2]));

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
        QTRY_COMPARE_WITH_TIMEOUT(sim.connections("b").value(0).received, QByteArray("USER x\r\n"),
                                  3000);
        QTRY_VERIFY_WITH_TIMEOUT(s.bytesAvailable() >= 8, 3000);
        QCOMPARE(s.readAll(), QByteArray("220 hi\r\n"));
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
        moved.abort();
        QTRY_VERIFY_WITH_TIMEOUT(sim.connections().last().closed, 3000);
    }
};

QTEST_GUILESS_MAIN(TestSimBoard)
#include "tst_simboard.moc"
