/*
 * Checks the pure port rules of board/ports.h without sockets or windows. searchedEntries() keeps
 * the IPv4 entries of usable interfaces, and outsideSubnet() says whether an address lies outside
 * every subnet of a port. boardPortTip() and searchTip() build the tool-tip texts. BoardPorts
 * keeps, per board id, the port index and address it was last heard with. It rebuilds tool tips
 * when setPorts() changes the port list, and portsFor() tells which ports a board's datagrams
 * leave through. The entry() and port() helpers build the fixtures.
 */
#include "board/ports.h"

#include <QtTest>

// Which ports are searched, what their tool tips say, and which port each
// board was heard on. Pure: no socket, no window.
namespace {

QNetworkAddressEntry entry(const QString &ip, int prefix)
{
    QNetworkAddressEntry e;
    e.setIp(QHostAddress(ip));
    e.setPrefixLength(prefix);
    return e;
}

NetworkPort port(int index, const QString &name, const QList<QNetworkAddressEntry> &entries)
{
    NetworkPort p;
    p.index = index;
    p.name = name;
    p.entries = entries;
    return p;
}

// heard() names a port by index, so 3 means wired and 2 means wifi below.
const NetworkPort wired = port(3, "enp3s0", { entry("10.210.0.1", 16) });
const NetworkPort wifi = port(2, "wlp2s0", { entry("192.168.0.17", 24) });

// The leading newline puts the out-of-subnet warning on its own line after the port line of a tip.
const QString strayLine = "\nIP-адрес 192.168.1.50 вне подсети этого порта: устройство не "
                          "ответит по IP, пока его адрес не изменён в настройках";

} // namespace

using Flags = QNetworkInterface::InterfaceFlags;
// Lets the list type serve as a QTest data column.
Q_DECLARE_METATYPE(QList<QNetworkAddressEntry>)

class TestPortRules : public QObject
{
    Q_OBJECT
private slots:
    void searchedEntries_data()
    {
        QTest::addColumn<Flags>("flags");
        QTest::addColumn<QList<QNetworkAddressEntry>>("entries");
        QTest::addColumn<QStringList>("searched");
        // Flags of an ordinary working port; each row below takes one away or adds one that
        // excludes it.
        const Flags all = QNetworkInterface::IsUp | QNetworkInterface::IsRunning |
            QNetworkInterface::CanBroadcast | QNetworkInterface::CanMulticast;
        const QList<QNetworkAddressEntry> v4 { entry("10.210.0.1", 16) };
        QTest::newRow("wired port") << all << v4 << QStringList { "10.210.0.1" };
        QTest::newRow("down") << Flags(all & ~Flags(QNetworkInterface::IsUp)) << v4
                              << QStringList();
        QTest::newRow("no cable") << Flags(all & ~Flags(QNetworkInterface::IsRunning)) << v4
                                  << QStringList();
        // Up and running, yet no row accepts a point-to-point interface.
        QTest::newRow("point-to-point VPN")
            << Flags(QNetworkInterface::IsUp | QNetworkInterface::IsRunning |
                     QNetworkInterface::IsPointToPoint)
            << v4 << QStringList();
        QTest::newRow("loopback") << Flags(all | QNetworkInterface::IsLoopBack)
                                  << QList<QNetworkAddressEntry> { entry("127.0.0.1", 8) }
                                  << QStringList();
        QTest::newRow("IPv6 only")
            << all << QList<QNetworkAddressEntry> { entry("fe80::1", 64) } << QStringList();
        QTest::newRow("no address") << all << QList<QNetworkAddressEntry>() << QStringList();
        // Only IPv4 entries survive, and in their original order.
        QTest::newRow("IPv4 among IPv6, in order")
            << all
            << QList<QNetworkAddressEntry> { entry("fe80::1", 64), entry("10.210.0.1", 16),
                                             entry("2001:db8::5", 64), entry("192.168.1.1", 24) }
            << QStringList { "10.210.0.1", "192.168.1.1" };
    }
    void searchedEntries()
    {
        QFETCH(Flags, flags);
        QFETCH(QList<QNetworkAddressEntry>, entries);
        QFETCH(QStringList, searched);
        QStringList got;
        for (const QNetworkAddressEntry &e : ::searchedEntries(flags, entries))
            got << e.ip().toString();
        QCOMPARE(got, searched);
    }

    void outsideSubnet_data()
    {
        QTest::addColumn<QString>("ip");
        QTest::addColumn<bool>("outside");
        QTest::newRow("inside") << "10.210.5.7" << false;
        QTest::newRow("the subnet's last address") << "10.210.255.255" << false;
        QTest::newRow("just below") << "10.209.255.255" << true;
        QTest::newRow("factory address") << "192.168.1.50" << true;
        QTest::newRow("in the port's second subnet") << "172.16.4.4" << false;
        // Text that is no IPv4 address is never reported as outside.
        QTest::newRow("empty") << "" << false;
        QTest::newRow("no address") << "board" << false;
        QTest::newRow("IPv6") << "fe80::1" << false;
    }
    void outsideSubnet()
    {
        QFETCH(QString, ip);
        QFETCH(bool, outside);
        const NetworkPort two =
            port(3, "enp3s0", { entry("10.210.0.1", 16), entry("172.16.4.1", 24) });
        QCOMPARE(::outsideSubnet(two, ip), outside);
    }

    void texts()
    {
        QCOMPARE(boardPortTip("enp3s0", &wired, "10.210.0.20"),
                 QString("Порт: enp3s0, 10.210.0.1/16"));
        QCOMPARE(boardPortTip("enp3s0", &wired, "192.168.1.50"),
                 "Порт: enp3s0, 10.210.0.1/16" + strayLine);
        const NetworkPort two =
            port(3, "enp3s0", { entry("10.210.0.1", 16), entry("192.168.1.1", 24) });
        QCOMPARE(boardPortTip("enp3s0", &two, "192.168.1.50"),
                 QString("Порт: enp3s0, 10.210.0.1/16, 192.168.1.1/24"));
        // A null port with a name gives the disconnected note, and no name gives no tip at all.
        QCOMPARE(boardPortTip("enx00e04c", nullptr, "10.210.0.20"),
                 QString("Порт: enx00e04c (сейчас отключён)"));
        QCOMPARE(boardPortTip(QString(), nullptr, "10.210.0.20"), QString());

        // Ports are listed one per line in the order given.
        QCOMPARE(searchTip({ wifi, wired }),
                 QString("Поиск устройств через порты:\n"
                         "wlp2s0, 192.168.0.17/24\n"
                         "enp3s0, 10.210.0.1/16"));
        QCOMPARE(searchTip({}),
                 QString("Нет подходящих сетевых портов: запрос отправляется по маршруту "
                         "системы"));
    }

    // The usual reply (same port, same address) changes nothing; a new port,
    // a new address, a port that goes and comes back change the tool tip, and
    // with it where the board's datagrams leave.
    void boardFollowsItsPort()
    {
        BoardPorts book;
        QList<quint64> retipped;
        // setPorts() returns true when the list changed; retipped collects boards whose tip
        // changed, none before any board is heard.
        QVERIFY(book.setPorts({ wifi, wired }, &retipped)); // the first list
        QVERIFY(retipped.isEmpty());
        QVERIFY(!book.setPorts({ wifi, wired }, &retipped));

        // heard() returns true only when the board's port or address changed, so the identical
        // second call returns false.
        QVERIFY(book.heard(0xA, 3, "10.210.0.20"));
        QCOMPARE(book.toolTip(0xA), QString("Порт: enp3s0, 10.210.0.1/16"));
        QVERIFY(!book.heard(0xA, 3, "10.210.0.20"));
        QCOMPARE(book.portsFor(0xA), QList<NetworkPort> { wired });

        // Its address changed to one the port cannot reach.
        QVERIFY(book.heard(0xA, 3, "192.168.1.50"));
        QCOMPARE(book.toolTip(0xA), "Порт: enp3s0, 10.210.0.1/16" + strayLine);
        // Heard on the Wi-Fi now (two cables into one switch): the latest wins.
        QVERIFY(book.heard(0xA, 2, "192.168.0.40"));
        QCOMPARE(book.toolTip(0xA), QString("Порт: wlp2s0, 192.168.0.17/24"));
        QCOMPARE(book.portsFor(0xA), QList<NetworkPort> { wifi });
        QVERIFY(book.heard(0xA, 3, "10.210.0.20"));

        // A second board on the Wi-Fi keeps its tool tip while the wired
        // port goes.
        QVERIFY(book.heard(0xB, 2, "192.168.0.41"));
        // Removing the wired port retips only 0xA, which was last heard there; 0xB on Wi-Fi keeps
        // its tip.
        QVERIFY(book.setPorts({ wifi }, &retipped));
        QCOMPARE(retipped, QList<quint64> { 0xA });
        QCOMPARE(book.toolTip(0xA), QString("Порт: enp3s0 (сейчас отключён)"));
        QCOMPARE(book.toolTip(0xB), QString("Порт: wlp2s0, 192.168.0.17/24"));
        // A board whose port is gone sends through every remaining port.
        QCOMPARE(book.portsFor(0xA), QList<NetworkPort> { wifi }); // every port
        // A reply on the vanished index 3 changes nothing, so heard() returns false.
        QVERIFY(!book.heard(0xA, 3, "10.210.0.20")); // a reply still queued

        // It comes back with a new address.
        retipped.clear();
        const NetworkPort moved = port(3, "enp3s0", { entry("10.211.0.1", 16) });
        QVERIFY(book.setPorts({ wifi, moved }, &retipped));
        QCOMPARE(retipped, QList<quint64> { 0xA });
        QCOMPARE(book.toolTip(0xA),
                 "Порт: enp3s0, 10.211.0.1/16\nIP-адрес 10.210.0.20 вне "
                 "подсети этого порта: устройство не ответит по IP, пока "
                 "его адрес не изменён в настройках");
        QCOMPARE(book.portsFor(0xA), QList<NetworkPort> { moved });

        // No port at all: the kernel chooses.
        QVERIFY(book.setPorts({}, &retipped));
        QVERIFY(book.portsFor(0xA).isEmpty());
    }

    // Where the system does not say which port a reply came in on, or for a
    // board never heard: no tool tip, and its datagrams leave through every
    // port.
    void unknownPort()
    {
        BoardPorts book;
        book.setPorts({ wifi, wired }, nullptr);
        // Index 0 means the arriving port is unknown: the board gets no tip and is sent through
        // every port.
        QVERIFY(!book.heard(0xC, 0, "10.210.0.20"));
        QCOMPARE(book.toolTip(0xC), QString());
        QCOMPARE(book.portsFor(0xC), (QList<NetworkPort> { wifi, wired }));
        QCOMPARE(book.portsFor(0xD), (QList<NetworkPort> { wifi, wired }));

        QVERIFY(book.heard(0xC, 3, "10.210.0.20"));
        // clearBoards() forgets every heard board, so 0xC falls back to the unknown case.
        book.clearBoards();
        QCOMPARE(book.toolTip(0xC), QString());
        QCOMPARE(book.portsFor(0xC), (QList<NetworkPort> { wifi, wired }));
    }
};

QTEST_GUILESS_MAIN(TestPortRules)
#include "tst_portrules.moc"
