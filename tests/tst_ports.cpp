#include "app/mainwindow.h"
#include "board/boardprotocol.h"
#include "settings/editor.h"
#include "settings/pass.h"
#include "support/boardwindow.h"
#include "support/debugcapture.h"
#include "support/findchild.h"
#include "support/manualclock.h"
#include "support/modalscript.h"
#include "support/privatenet.h"
#include "support/programmain.h"
#include "support/simboard.h"

#include <QLabel>
#include <QLineEdit>
#include <QNetworkInterface>
#include <QProcess>
#include <QPushButton>
#include <QUdpSocket>
#include <QtTest>

#include <memory>

// A PC with several networks, as a technician's laptop has them: the uplink
// ltw0 holds the default route and has no boards behind it; the wired ports
// lte1 and lte2 have boards and no default route; one board behind lte2 sits
// outside that port's subnet. Each port's far side runs a simulated board
// process of its own, which records everything that reaches that port.
using namespace boardwindow;

namespace {

const quint64 macA = 0x001a0b0000a1; // behind lte1
const quint64 macB = 0x001a0b0000b2; // behind lte2
const quint64 macS = 0x001a0b0000c3; // behind lte2, outside its subnet
const quint64 macC = 0x001a0b0000d4; // behind the port a test adds

// The port a test adds while the window runs, and its board.
const QString addedAddress = "10.230.0.1/24";
const QString addedFar = "10.230.0.2/24";
const QHostAddress addedBoard("10.230.0.10");

const QByteArray marker = "marker";

QByteArray boardPayload(const QByteArray &name, const QHostAddress &ip, const QByteArray &mask,
                        const QByteArray &gate)
{
    return "lantrname=" + name + "&ip=" + ip.toString().toLatin1() + "&sub=" + mask +
        "&gw=" + gate + "&devicetype=RB&gui=1&ver=1.50";
}

QList<int> repeated(int count, int value)
{
    QList<int> out;
    for (int i = 0; i < count; ++i)
        out << value;
    return out;
}

bool hasMarker(const SimBoard &sim)
{
    for (const SimBoard::Datagram &d : sim.datagrams()) {
        if (d.data == marker)
            return true;
    }
    return false;
}

// The six bytes of a MAC, most significant first.
QByteArray macBytes(quint64 mac)
{
    QByteArray b;
    for (int k = 0; k < 6; ++k)
        b.append(char((mac >> (40 - 8 * k)) & 0xFF));
    return b;
}

// Datagrams that are neither a discovery request nor a marker.
QList<SimBoard::Datagram> others(const SimBoard &sim)
{
    QList<SimBoard::Datagram> out;
    for (const SimBoard::Datagram &d : sim.datagrams()) {
        if (d.data != SimBoard::discoveryRequest() && d.data != marker)
            out << d;
    }
    return out;
}

int rowOf(MainWindow &w, quint64 mac)
{
    for (int r = 0; r < rowCount(w); ++r) {
        if (text(w, r, 2) == macText(mac))
            return r;
    }
    return -1;
}

// The tool tip of the board's row, when all six cells agree on it.
QString rowTip(MainWindow &w, quint64 mac)
{
    const int row = rowOf(w, mac);
    if (row < 0)
        return "(no row)";
    const QString tip = toolTip(w, row, 0);
    for (int c = 1; c < 6; ++c) {
        if (toolTip(w, row, c) != tip)
            return QString("(cells differ: %1 / %2)").arg(tip, toolTip(w, row, c));
    }
    return tip;
}

QString rowText(MainWindow &w, quint64 mac, int column)
{
    const int row = rowOf(w, mac);
    return row < 0 ? QString() : text(w, row, column);
}

QString rowStatus(MainWindow &w, quint64 mac)
{
    return rowText(w, mac, 5);
}

QString searchLabelTip(MainWindow &w)
{
    return w.findChild<QLabel *>("label_2")->toolTip();
}

QString portLine(const privatenet::Port &p)
{
    return QString("%1, %2/%3").arg(p.name, p.address.toString()).arg(p.prefixLength);
}

bool run(const QString &program, const QStringList &args)
{
    return QProcess::execute(program, args) == 0;
}

bool inSpare(const QStringList &args)
{
    return run("nsenter", QStringList { "--net=" + privatenet::spareNetns(), "--" } + args);
}

// As the window sees ports: up, running, with an IPv4 address.
bool searchable(const QString &name)
{
    const QNetworkInterface i = QNetworkInterface::interfaceFromName(name);
    const auto needed = QNetworkInterface::IsUp | QNetworkInterface::IsRunning;
    if (!i.isValid() || (i.flags() & needed) != needed)
        return false;
    for (const QNetworkAddressEntry &e : i.addressEntries()) {
        if (e.ip().protocol() == QAbstractSocket::IPv4Protocol)
            return true;
    }
    return false;
}

// The window's timer, each timeout marked in the log after the window's own
// cycle has run (its handler was connected first): "1", "2", ...
struct Ticks
{
    Ticks(MainWindow &w, SendLog &log)
    {
        connection = QObject::connect(&w.timer, &QTimer::timeout,
                                      [this, &log] { log.mark(QString::number(++count)); });
    }
    ~Ticks() { QObject::disconnect(connection); }
    int count = 0;
    QMetaObject::Connection connection;
};

// Requests of each cycle from tick first to tick last; the first of them
// counted from mark from on.
QList<int> perCycle(const SendLog &log, const QString &from, int first, int last)
{
    QList<int> out;
    QString begin = from;
    for (int t = first; t <= last; ++t) {
        out << log.requests(begin, QString::number(t));
        begin = QString::number(t);
    }
    return out;
}

} // namespace

class TestPorts : public QObject
{
    Q_OBJECT

    // The simulated boards behind each port, by port name.
    QMap<QString, SimBoard *> sides;
    std::unique_ptr<SimBoard> spare;
    QUdpSocket out;

private slots:
    void initTestCase()
    {
        privatenet::requirePrivateNetwork();
        QCOMPARE(privatenet::ports().size(), 3);
        QVERIFY(out.bind(QHostAddress(QHostAddress::AnyIPv4), 0));
    }

    // The network is shaped as the test needs it: three ports, the default
    // route on the first alone.
    void networkShape()
    {
        QStringList names;
        for (const QNetworkInterface &i : QNetworkInterface::allInterfaces())
            names << i.name();
        QCOMPARE(names, (QStringList { "lo", "ltw0", "lte1", "lte2" }));
        QProcess ip;
        ip.start("ip", { "route", "show", "default" });
        QVERIFY(ip.waitForFinished(5000));
        QCOMPARE(ip.readAllStandardOutput().trimmed(),
                 QByteArray("default via 10.76.0.2 dev ltw0"));
    }

    void init()
    {
        for (const privatenet::Port &p : privatenet::ports()) {
            auto *sim = new SimBoard(this);
            sim->setSide(p.netns);
            QVERIFY(sim->start());
            sides.insert(p.name, sim);
        }
        const privatenet::Port lte1 = privatenet::port("lte1");
        const privatenet::Port lte2 = privatenet::port("lte2");
        const QHostAddress a = lte1.boards.at(0), b = lte2.boards.at(0);
        const QHostAddress s = privatenet::strayAddress();
        QVERIFY(sides["lte1"]->addBoard("a", macA, a,
                                        boardPayload("A", a, "255.255.0.0", "10.210.0.1")));
        QVERIFY(sides["lte2"]->addBoard("b", macB, b,
                                        boardPayload("B", b, "255.255.255.0", "10.220.0.1")));
        QVERIFY(sides["lte2"]->addBoard("s", macS, s,
                                        boardPayload("S", s, "255.255.255.0", "192.168.1.1")));
        QVERIFY(sides["lte1"]->setListening("a", true));
        QVERIFY(sides["lte2"]->setListening("b", true));
        QVERIFY(sides["lte2"]->setListening("s", true));
    }

    void cleanup()
    {
        qDeleteAll(sides);
        sides.clear();
        spare.reset();
        if (QNetworkInterface::interfaceFromName(privatenet::sparePort()).isValid())
            run("ip", { "link", "del", privatenet::sparePort() });
    }

    // The first cycle lists the boards of both wired ports; every cycle
    // sends one request through each port, from that port's own address, and
    // no more. A board whose address lies outside its port's subnet says so
    // in its tool tip and stays unreachable; the others become reachable
    // through their ports.
    void everyPortEveryCycle()
    {
        MainWindow w; // runs the first cycle
        w.timer.stop();
        QTRY_COMPARE_WITH_TIMEOUT(rowCount(w), 3, 5000);
        for (quint64 mac : { macA, macB, macS })
            QVERIFY2(rowOf(w, mac) >= 0, qPrintable(macText(mac)));

        const privatenet::Port lte1 = privatenet::port("lte1");
        const privatenet::Port lte2 = privatenet::port("lte2");
        QCOMPARE(rowTip(w, macA), "Порт: " + portLine(lte1));
        QCOMPARE(rowTip(w, macB), "Порт: " + portLine(lte2));
        QCOMPARE(rowTip(w, macS),
                 "Порт: " + portLine(lte2) +
                     "\nIP-адрес 192.168.1.50 вне подсети этого порта: устройство не ответит "
                     "по IP, пока его адрес не изменён в настройках");
        QStringList searched { "Поиск устройств через порты:" };
        for (const privatenet::Port &p : privatenet::ports())
            searched << portLine(p);
        QCOMPARE(searchLabelTip(w), searched.join('\n'));

        SendLog sent(w);
        Ticks ticks(w, sent);
        w.timer.setInterval(250);
        w.timer.start();
        QTRY_VERIFY_WITH_TIMEOUT(ticks.count >= 4 && rowStatus(w, macA) == reachableText &&
                                     rowStatus(w, macB) == reachableText,
                                 10000);
        w.timer.stop();
        const int cycles = 1 + ticks.count; // and the constructor's
        QCOMPARE(perCycle(sent, QString(), 1, ticks.count), repeated(ticks.count, 3));
        QCOMPARE(sent.requests(QString::number(ticks.count)), 0);
        QCOMPARE(rowStatus(w, macS), unreachableText);
        QVERIFY(sides["lte2"]->connections("s").isEmpty());

        // Datagrams on one link arrive in order: once a marker sent after
        // the last cycle is there, every request before it is too.
        for (const privatenet::Port &p : privatenet::ports())
            QCOMPARE(out.writeDatagram(marker, p.far, 21340), qint64(marker.size()));
        for (const privatenet::Port &p : privatenet::ports()) {
            SimBoard &sim = *sides[p.name];
            QVERIFY(QTest::qWaitFor([&] { return hasMarker(sim); }, 5000));
            QCOMPARE(discoveryRequests(sim), cycles);
            QVERIFY(others(sim).isEmpty());
            for (const SimBoard::Datagram &d : sim.datagrams()) {
                if (d.data == marker)
                    continue;
                QCOMPARE(d.source, p.address);
                QCOMPARE(d.sourcePort, quint16(21304));
                QCOMPARE(d.destination, QHostAddress(QHostAddress::Broadcast));
                QCOMPARE(d.destinationPort, quint16(21340));
            }
        }
    }

    // The settings packet leaves through the port its board was heard on,
    // and through no other: also for a board still outside its port's
    // subnet, which is what the dialog is there to mend.
    void settingsThroughTheBoardsPort_data()
    {
        QTest::addColumn<quint64>("mac");
        QTest::addColumn<QString>("portName");
        QTest::newRow("wired port lte1") << macA << "lte1";
        QTest::newRow("outside the subnet of lte2") << macS << "lte2";
    }
    void settingsThroughTheBoardsPort()
    {
        QFETCH(quint64, mac);
        QFETCH(QString, portName);
        DebugCapture debug(DebugCapture::DebugOnly);
        MainWindow w;
        w.timer.setInterval(250);
        QTRY_COMPARE_WITH_TIMEOUT(rowCount(w), 3, 5000);
        w.show();
        QVERIFY(QTest::qWaitForWindowExposed(&w));
        editAndAccept(w, mac);
        w.timer.stop();

        SimBoard &own = *sides[portName];
        QTRY_COMPARE_WITH_TIMEOUT(others(own).size(), 1, 5000);
        const SimBoard::Datagram packet = others(own).first();
        QCOMPARE(packet.data.mid(9, 6), macBytes(mac));
        QCOMPARE(packet.source, privatenet::port(portName).address);
        QCOMPARE(packet.sourcePort, quint16(21304));
        QCOMPARE(packet.destination, QHostAddress(QHostAddress::Broadcast));
        QCOMPARE(packet.destinationPort, quint16(21340));
        QVERIFY2(debug.lines().contains(QString("settings through (\"%1\")").arg(portName)),
                 qPrintable(debug.containing("settings through").join('|')));
        QVERIFY(debug.lines().contains(QString("sending %1").arg(packet.data.size())));
        expectOnly(packet.data, { portName });
        QVERIFY(rowStatus(w, mac).startsWith(rebootingText));
    }

    // A port plugged in while the window runs gets requests from the next
    // cycle on; its board is listed with the port in its tool tip, and
    // becomes reachable through it.
    void portAdded()
    {
        MainWindow w;
        w.timer.setInterval(250);
        SendLog sent(w);
        Ticks ticks(w, sent);
        QTRY_VERIFY_WITH_TIMEOUT(rowCount(w) == 3 && ticks.count >= 2, 5000);
        startSpare();
        // No cycle while the port comes up: the next one is the first after it.
        w.timer.stop();
        QVERIFY(addPort());
        sent.mark("added");
        const int before = ticks.count;
        w.timer.start();
        QVERIFY(addBoard());
        QTRY_VERIFY_WITH_TIMEOUT(ticks.count >= before + 3 && rowStatus(w, macC) == reachableText,
                                 10000);
        w.timer.stop();

        QCOMPARE(perCycle(sent, QString(), 1, before), repeated(before, 3));
        QCOMPARE(perCycle(sent, "added", before + 1, ticks.count).first(), 4);
        QCOMPARE(perCycle(sent, QString::number(before + 1), before + 2, ticks.count),
                 repeated(ticks.count - before - 1, 4));
        QCOMPARE(rowCount(w), 4);
        privatenet::Port added;
        added.name = privatenet::sparePort();
        added.address = QHostAddress(addedAddress.section('/', 0, 0));
        added.prefixLength = 24;
        QCOMPARE(rowTip(w, macC), "Порт: " + portLine(added));
        QVERIFY2(searchLabelTip(w).endsWith("\n" + portLine(added)), qPrintable(searchLabelTip(w)));
        QVERIFY(discoveryRequests(*spare) >= 1);
        QCOMPARE(spare->datagrams().first().source, added.address);
    }

    // A port unplugged while the window runs: no error, no box; its board
    // stays listed, keeps "Доступен по IP" while its last connection is
    // fresh and turns "Недоступен по IP" by the 30 s rule. The tool tip says
    // the port has gone.
    void portRemoved()
    {
        ManualClock clock(1700000000000);
        MainWindow w;
        w.clock = &clock;
        w.timer.setInterval(250);
        startSpare();
        QVERIFY(addPort() && addBoard());
        QTRY_COMPARE_WITH_TIMEOUT(rowStatus(w, macC), reachableText, 10000);
        const int rows = rowCount(w);

        ModalScript boxes;
        boxes.answerEveryBox();
        DebugCapture debug(DebugCapture::DebugOnly);
        SendLog sent(w);
        Ticks ticks(w, sent);
        QVERIFY(run("ip", { "link", "del", privatenet::sparePort() }));
        sent.mark("0");
        QTRY_VERIFY_WITH_TIMEOUT(ticks.count >= 3, 5000);
        QCOMPARE(perCycle(sent, "0", 1, ticks.count), repeated(ticks.count, 3));
        QCOMPARE(rowCount(w), rows);
        QCOMPARE(rowStatus(w, macC), reachableText);
        QCOMPARE(rowTip(w, macC),
                 QString("Порт: %1 (сейчас отключён)").arg(privatenet::sparePort()));
        QVERIFY(!searchLabelTip(w).contains(privatenet::sparePort()));

        clock.ms += 30001;
        const int aged = ticks.count;
        QTRY_VERIFY_WITH_TIMEOUT(ticks.count > aged, 5000);
        w.timer.stop();
        QCOMPARE(rowStatus(w, macC), unreachableText);
        QCOMPARE(rowCount(w), rows);
        debug.stop();
        QVERIFY2(debug.containing("ERROR").isEmpty(), qPrintable(debug.joined()));
        QVERIFY(boxes.boxes().isEmpty());
    }

    // The settings of a board whose port has gone leave through every port:
    // the packet names the board, so no other board acts on it.
    void settingsWhenThePortHasGone()
    {
        DebugCapture debug(DebugCapture::DebugOnly);
        MainWindow w;
        w.timer.setInterval(250);
        startSpare();
        QVERIFY(addPort() && addBoard());
        // Its first reply may have come before its payload was set.
        QTRY_COMPARE_WITH_TIMEOUT(rowText(w, macC, 3), addedBoard.toString(), 5000);
        QVERIFY(run("ip", { "link", "del", privatenet::sparePort() }));
        w.show();
        QVERIFY(QTest::qWaitForWindowExposed(&w));
        editAndAccept(w, macC);
        w.timer.stop();

        QStringList every;
        for (const privatenet::Port &p : privatenet::ports())
            every << p.name;
        QTRY_COMPARE_WITH_TIMEOUT(others(*sides[every.first()]).size(), 1, 5000);
        expectOnly(others(*sides[every.first()]).first().data, every);
        for (const privatenet::Port &p : privatenet::ports())
            QCOMPARE(others(*sides[p.name]).first().source, p.address);
        QVERIFY2(
            debug.lines().contains(QString("settings through (\"%1\")").arg(every.join("\", \""))),
            qPrintable(debug.containing("settings through").join('|')));
    }

private:
    void startSpare()
    {
        spare = std::make_unique<SimBoard>();
        spare->setSide(privatenet::spareNetns());
        QVERIFY(spare->start());
    }

    // Plugs a cable into the spare far side: a veth with an address on both
    // ends and the board's address behind it, up on both ends. Waits until
    // the port is searchable.
    bool addPort()
    {
        const QString name = privatenet::sparePort();
        const QString peer = name + "p";
        const bool made = run("ip",
                              { "link", "add", name, "type", "veth", "peer", "name", peer, "netns",
                                privatenet::spareNetns() }) &&
            run("ip", { "addr", "add", addedAddress, "dev", name }) &&
            inSpare({ "ip", "addr", "add", addedFar, "dev", peer }) &&
            inSpare({ "ip", "addr", "add", addedBoard.toString() + "/32", "dev", peer }) &&
            inSpare({ "ip", "link", "set", peer, "up" }) &&
            run("ip", { "link", "set", name, "up" });
        return made && QTest::qWaitFor([&] { return searchable(name); }, 5000);
    }

    // The board behind the added port, its port 21 open.
    bool addBoard()
    {
        return spare->addBoard("c", macC, addedBoard,
                               boardPayload("C", addedBoard, "255.255.255.0", "10.230.0.1")) &&
            spare->setListening("c", true);
    }

    // Double-clicks the board's row and accepts new settings with a login.
    void editAndAccept(MainWindow &w, quint64 mac)
    {
        ModalScript script(8000);
        script.expect<editor>(
            "settings dialog",
            [](editor *dlg) {
                child<QLineEdit>(dlg, "lantrName")->setText("Щит 5");
                QTimer::singleShot(0, dlg,
                                   [dlg] { QTest::mouseClick(child(dlg, "ok"), Qt::LeftButton); });
            },
            true);
        script.expect<pass>("authorisation",
                            [](pass *a) { modal::authorise(a, SimBoard::kDefaultLogin, SimBoard::kDefaultPassword, "ok"); });
        const int row = rowOf(w, mac);
        QVERIFY(row >= 0);
        doubleClickRow(w, row, 0);
        VERIFY_ANSWERED(script);
    }

    // After data reached the far sides of ports, a marker through every
    // port shows that it reached those once and no other.
    void expectOnly(const QByteArray &data, const QStringList &ports)
    {
        for (const privatenet::Port &p : privatenet::ports())
            QCOMPARE(out.writeDatagram(marker, p.far, 21340), qint64(marker.size()));
        for (const privatenet::Port &p : privatenet::ports()) {
            SimBoard &sim = *sides[p.name];
            QVERIFY(QTest::qWaitFor([&] { return hasMarker(sim); }, 5000));
            const QList<SimBoard::Datagram> got = others(sim);
            QCOMPARE(got.size(), ports.contains(p.name) ? 1 : 0);
            if (!got.isEmpty())
                QCOMPARE(got.first().data, data);
        }
    }
};

LT_PROGRAM_TEST_MAIN(TestPorts)
#include "tst_ports.moc"
