#include "app/mainwindow.h"
#include "support/boardwindow.h"
#include "support/modalscript.h"
#include "support/privatenet.h"
#include "support/programmain.h"
#include "support/replytexts.h"
#include "support/simboard.h"

#include "table/deviceview.h"

#include <QHeaderView>
#include <QTcpSocket>
#include <QUdpSocket>
#include <QtTest>

// The device table: rows from replies, the status cell, error boxes.
using namespace boardwindow;

namespace {

const QColor unreachable(255, 230, 230, 255);
const QColor reachable(230, 255, 230, 255);
const QColor rebooting(230, 230, 230, 255);

QByteArray payload(const QString &name, const QHostAddress &ip, const QString &type,
                   const QString &version)
{
    return QString("lantrname=%1&ip=%2&devicetype=%3&ver=%4&sub=255.255.255.0")
        .arg(name, ip.toString(), type, version)
        .toUtf8();
}

QModelIndex cellAt(MainWindow &w, int row, int column)
{
    return table(w)->model()->index(row, column);
}

// Sends board replies straight from this side, for tests that need rows but
// no discovery.
void inject(const QByteArray &datagram)
{
    QUdpSocket s;
    s.writeDatagram(datagram, QHostAddress::LocalHost, 21304);
}

} // namespace

class TestDeviceTable : public QObject
{
    Q_OBJECT
private slots:
    void initTestCase() { privatenet::requirePrivateNetwork(); }

    // Boards B, A, C reply in this order (their MACs sort A, B, C).
    void rowsFromReplies()
    {
        const auto addrs = privatenet::boardAddresses();
        SimBoard sim;
        QVERIFY(sim.start());
        QVERIFY(sim.addBoard("B", 0x0b, addrs[0], payload("Board B", addrs[0], "RB", "2.0")));
        QVERIFY(sim.addBoard("A", 0x0a, addrs[1], payload("Щит А", addrs[1], "MLP", "1.0")));
        QVERIFY(sim.addBoard("C", 0x0c0000000001ull, addrs[2], payload("", addrs[2], "", "")));

        MainWindow w;
        w.timer.stop();
        QTRY_COMPARE_WITH_TIMEOUT(rowCount(w), 3, 5000);
        QCOMPARE(w.macList, (QList<quint64> { 0x0b, 0x0a, 0x0c0000000001ull }));
        QCOMPARE(w.devices.keys(), (QList<quint64> { 0x0a, 0x0b, 0x0c0000000001ull }));

        const QStringList rows[3] = {
            { "Board B", "TQ-340/rb", "0-0-0-0-0-b", addrs[0].toString(), "2.0", unreachableText },
            { "Щит А", "TQ-MLP", "0-0-0-0-0-a", addrs[1].toString(), "1.0", unreachableText },
            { "", "TQ-340/e", "c-0-0-0-0-1", addrs[2].toString(), "", unreachableText }
        };
        for (int r = 0; r < 3; ++r) {
            QCOMPARE(table(w)->rowHeight(r), 30);
            for (int c = 0; c < 6; ++c) {
                const QModelIndex item = cellAt(w, r, c);
                QVERIFY(item.isValid());
                QCOMPARE(item.data().toString(), rows[r][c]);
                QCOMPARE(item.data(Qt::TextAlignmentRole).toInt(), 129);
                QVERIFY(!(item.flags() & Qt::ItemIsEditable));
                QVERIFY(item.flags() & Qt::ItemIsEnabled);
                QCOMPARE(item.data(Qt::BackgroundRole).isValid(), c == 5);
            }
            QCOMPARE(background(w, r, 5), unreachable);
        }
        const DeviceInfo a = w.devices.value(0x0a);
        QCOMPARE(a.state, quint8(Unreachable));
        QCOMPARE(a.lastSeen, qint64(0));
        QCOMPARE(a.mask, QString("255.255.255.0"));
        QCOMPARE(w.tcpSockets.size(), 3);

        // A later reply with new texts: same row, new columns 0 to 4, status
        // cell and reachability bookkeeping untouched.
        QVERIFY(sim.setPayload("A", payload("Renamed", addrs[3], "V", "1.1")));
        // The status cell as last painted (after the probe that seek starts),
        // then a state it does not show yet.
        w.seek();
        w.devices[0x0a].state = Reachable;
        w.setStatus(0x0a);
        w.devices[0x0a].state = Rebooting;
        w.devices[0x0a].lastSeen = 4242;
        QTRY_COMPARE_WITH_TIMEOUT(text(w, 1, 0), QString("Renamed"), 5000);
        QCOMPARE(rowCount(w), 3);
        const QStringList renamed { "Renamed",           "TQ-340/v", "0-0-0-0-0-a",
                                    addrs[3].toString(), "1.1",      reachableText };
        for (int c = 0; c < 6; ++c) {
            QCOMPARE(text(w, 1, c), renamed[c]);
            QCOMPARE(cellAt(w, 1, c).data(Qt::TextAlignmentRole).toInt(), 129);
            QVERIFY(!(cellAt(w, 1, c).flags() & Qt::ItemIsEditable));
        }
        QCOMPARE(background(w, 1, 5), reachable);
        QCOMPARE(w.devices[0x0a].state, quint8(Rebooting));
        QCOMPARE(w.devices[0x0a].lastSeen, qint64(4242));
        QCOMPARE(w.devices[0x0a].version, QString("1.1"));
        QCOMPARE(text(w, 0, 0), QString("Board B"));
        QCOMPARE(w.macList, (QList<quint64> { 0x0b, 0x0a, 0x0c0000000001ull }));
    }

    // Error replies open one box after another; the reply after them is
    // read once they are closed. None of them adds a row.
    void errorRepliesOpenBoxes()
    {
        const auto addrs = privatenet::boardAddresses();
        SimBoard sim;
        QVERIFY(sim.start());
        QVERIFY(sim.addBoard("A", 0x0a, addrs[0], payload("A", addrs[0], "E", "1")));
        QVERIFY(sim.setReplying("A", false));
        MainWindow w;
        w.timer.stop();
        ModalScript script;
        script.answerEveryBox();

        QVERIFY(sim.sendRaw("A", SimBoard::replyDatagram(0x0e, 6, "lantrname=E&ip=1.2.3.4")));
        QVERIFY(sim.sendRaw("A", SimBoard::replyDatagram(0x0e, 16, "")));
        QVERIFY(sim.sendRaw("A", SimBoard::replyDatagram(0x0e, 7, "lantrname=I")));
        QVERIFY(sim.sendRaw("A", SimBoard::replyDatagram(0x0a, 0, "lantrname=A")));
        QTRY_COMPARE_WITH_TIMEOUT(rowCount(w), 1, 5000);
        QCOMPARE(script.boxes().size(), 2);
        QCOMPARE(script.boxes()[0].title, replytexts::title);
        QCOMPARE(script.boxes()[0].text, replytexts::msgCredentials);
        QCOMPARE(script.boxes()[0].icon, QMessageBox::Critical);
        QCOMPARE(script.boxes()[0].buttons, QMessageBox::StandardButtons(QMessageBox::Ok));
        QCOMPARE(script.boxes()[0].parent, &w);
        QCOMPARE(script.boxes()[1].text, replytexts::msgHttpPort);
        QCOMPARE(text(w, 0, 0), QString("A"));
        QVERIFY(!w.devices.contains(0x0e));
        QCOMPARE(w.tcpSockets.keys(), QList<quint64> { 0x0a });

        // An error from a known board leaves its record and row as they were.
        QVERIFY(sim.sendRaw("A", SimBoard::replyDatagram(0x0a, 12, "lantrname=Changed")));
        QTRY_COMPARE_WITH_TIMEOUT(script.boxes().size(), 3, 5000);
        QCOMPARE(script.boxes()[2].text, replytexts::msgMask);
        QCOMPARE(text(w, 0, 0), QString("A"));
        QCOMPARE(w.devices[0x0a].name, QString("A"));
    }

    void rebootingDots_data()
    {
        QTest::addColumn<int>("boards");
        QTest::addColumn<QList<int>>("dots"); // per repaint, boards painted in turn
        QTest::newRow("one board") << 1 << QList<int> { 0, 1, 2, 3, 4, 0 };
        QTest::newRow("two boards") << 2 << QList<int> { 0, 1, 2, 3, 4, 0, 1, 2 };
    }

    void rebootingDots()
    {
        QFETCH(int, boards);
        QFETCH(QList<int>, dots);
        MainWindow w;
        w.timer.stop();
        for (int i = 0; i < boards; ++i)
            inject(SimBoard::replyDatagram(0x10 + i, 0, "lantrname=R"));
        QTRY_COMPARE_WITH_TIMEOUT(rowCount(w), boards, 3000);
        for (int i = 0; i < boards; ++i)
            w.devices[0x10 + i].state = Rebooting;
        for (int n = 0; n < dots.size(); ++n) {
            const int row = n % boards;
            w.setStatus(0x10 + row);
            QCOMPARE(text(w, row, 5), rebootingText + QString(dots[n], '.'));
            QCOMPARE(background(w, row, 5), rebooting);
        }
        // Repainting another state leaves the counter alone.
        w.devices[0x10].state = Reachable;
        w.setStatus(0x10);
        QCOMPARE(text(w, 0, 5), reachableText);
        QCOMPARE(background(w, 0, 5), reachable);
        QCOMPARE(w.points, dots.size() % 5);
    }

    // Nothing paints a cell that is not there.
    void missingRowsAndItems()
    {
        MainWindow w;
        w.timer.stop();
        inject(SimBoard::replyDatagram(0x21, 0, "lantrname=one&ip=10.99.0.1"));
        inject(SimBoard::replyDatagram(0x22, 0, "lantrname=two&ip=10.99.0.2"));
        QTRY_COMPARE_WITH_TIMEOUT(rowCount(w), 2, 3000);

        // A MAC that was never seen: no record appears, nothing is painted.
        w.setStatus(0x99);
        QVERIFY(!w.devices.contains(0x99));
        // A record without a row.
        DeviceInfo orphan;
        orphan.state = Rebooting;
        w.devices.insert(0x98, orphan);
        w.setStatus(0x98);
        QCOMPARE(w.points, 0);
        w.devices.remove(0x98);
        QCOMPARE(text(w, 0, 5), unreachableText);
        QCOMPARE(text(w, 1, 5), unreachableText);

        // lightRow: the chosen row grey, the others white, the status column
        // as it was; a row outside the table only clears the highlight.
        w.lightRow(1);
        QCOMPARE(background(w, 1, 0), QColor(200, 200, 200, 255));
        QCOMPARE(background(w, 0, 4), QColor(255, 255, 255, 255));
        QCOMPARE(background(w, 1, 5), unreachable);
        for (int row : { -1, 2, 1000 }) {
            w.lightRow(row);
            for (int r = 0; r < 2; ++r) {
                for (int c = 0; c < 5; ++c)
                    QCOMPARE(background(w, r, c), QColor(255, 255, 255, 255));
                QCOMPARE(background(w, r, 5), unreachable);
            }
        }

        // A refresh while boards are known: rows and records go, the sockets
        // stay, and the next probe paints nothing and invents no record.
        QTcpSocket *first = w.tcpSockets.value(0x21);
        w.refreshPr();
        QCOMPARE(rowCount(w), 0);
        QVERIFY(w.macList.isEmpty());
        QVERIFY(w.devices.isEmpty());
        QCOMPARE(w.tcpSockets.size(), 2);
        w.seek();
        QVERIFY(w.devices.isEmpty());
        QCOMPARE(rowCount(w), 0);
        QCOMPARE(first->state(), QAbstractSocket::UnconnectedState);

        // The board comes back: a new row, the same socket, probed again.
        inject(SimBoard::replyDatagram(0x21, 0, "lantrname=one&ip=10.99.0.1"));
        QTRY_COMPARE_WITH_TIMEOUT(rowCount(w), 1, 3000);
        QCOMPARE(w.tcpSockets.value(0x21), first);
        QCOMPARE(w.findChildren<QTcpSocket *>().size(), 2);
        w.seek();
        QCOMPARE(first->state(), QAbstractSocket::ConnectingState);
        QVERIFY(w.devices.size() == 1 && w.devices.contains(0x21));
        QCOMPARE(text(w, 0, 5), unreachableText);

        // A refresh of an empty table changes nothing.
        w.refreshPr();
        w.refreshPr();
        QCOMPARE(rowCount(w), 0);
    }
};

LT_PROGRAM_TEST_MAIN(TestDeviceTable)
#include "tst_devicetable.moc"
