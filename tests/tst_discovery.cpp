#include "app/mainwindow.h"
#include "support/debugcapture.h"
#include "support/privatenet.h"
#include "support/simboard.h"

#include <QHeaderView>
#include <QLabel>
#include <QMetaMethod>
#include <QMovie>
#include <QPushButton>
#include <QSignalSpy>
#include <QTableWidget>
#include <QUdpSocket>
#include <QtTest>

#include <iterator>

// Start-up: the window, the discovery request on the wire, the bind.

class TestDiscovery : public QObject
{
    Q_OBJECT
private slots:
    void initTestCase() { privatenet::requirePrivateNetwork(); }

    // Once during construction, then every 2000 ms: 22 bytes from port
    // 21304 to 255.255.255.255:21340, as the boards receive it.
    void requestOnTheWire()
    {
        SimBoard sim;
        QVERIFY(sim.start());
        const qint64 before = SimBoard::nowMs();
        QScopedPointer<MainWindow> w(new MainWindow);
        QVERIFY(!w->isVisible());
        const qint64 built = SimBoard::nowMs();
        QVERIFY(w->timer.isActive());
        QCOMPARE(w->timer.interval(), 2000);
        QVERIFY(!w->timer.isSingleShot());

        QVERIFY(sim.waitForDatagrams(3, 6000));
        const QList<SimBoard::Datagram> got = sim.datagrams();
        for (const SimBoard::Datagram &d : got) {
            QCOMPARE(d.data, QByteArray::fromHex("030406030406030406ffffffffffffffffffffffff00"));
            QCOMPARE(d.source, privatenet::hostAddress());
            QCOMPARE(d.sourcePort, quint16(21304));
            QCOMPARE(d.destination, QHostAddress(QHostAddress::Broadcast));
            QCOMPARE(d.destinationPort, quint16(21340));
        }
        QVERIFY2(got[0].atMs >= before && got[0].atMs <= built + 500,
                 qPrintable(QString::number(got[0].atMs - before)));
        // The timer starts a little before the first request leaves, and a
        // coarse timer may fire up to 5 % early or late.
        const qint64 first = got[1].atMs - got[0].atMs;
        QVERIFY2(first >= 1500 && first <= 2300, qPrintable(QString::number(first)));
        const qint64 second = got[2].atMs - got[1].atMs;
        QVERIFY2(second >= 1850 && second <= 2400, qPrintable(QString::number(second)));
        QCOMPARE(sim.datagrams().size(), 3);
    }

    void bindFailure()
    {
        QUdpSocket holder;
        QVERIFY2(holder.bind(QHostAddress::Any, 21304, QAbstractSocket::DontShareAddress),
                 qPrintable(holder.errorString()));
        DebugCapture debug(DebugCapture::DebugOnly);
        MainWindow w;
        debug.stop();
        QVERIFY2(debug.lines().contains("binding:  false"), qPrintable(debug.lines().join('|')));
        QVERIFY(w.timer.isActive());
        QSignalSpy ticks(&w.timer, &QTimer::timeout);
        QVERIFY(ticks.wait(3000));
        w.show();
        QVERIFY(w.isVisible());
    }

    void bindSuccess()
    {
        DebugCapture debug(DebugCapture::DebugOnly);
        MainWindow w;
        debug.stop();
        QVERIFY2(debug.lines().contains("binding:  true"), qPrintable(debug.lines().join('|')));
        QCOMPARE(w.udpSocket->localPort(), quint16(21304));
    }

    void windowAndForm()
    {
        MainWindow w;
        w.show();
        QCOMPARE(w.windowTitle(), QString("TQ  LINKTUNE v-1.3.6"));
        QCOMPARE(w.objectName(), QString("MainWindow"));
        QCOMPARE(w.size(), QSize(900, 350));
        QCOMPARE(w.minimumSize(), QSize(900, 350));
        QCOMPARE(w.maximumSize(), QSize(900, 350));
        QVERIFY(!w.windowIcon().isNull());

        auto *list = w.findChild<QTableWidget *>("list");
        QVERIFY(list);
        QCOMPARE(list->geometry(), QRect(10, 40, 881, 261));
        QCOMPARE(list->columnCount(), 6);
        QCOMPARE(list->rowCount(), 0);
        const int widths[6] = { 205, 120, 140, 130, 135, 130 };
        const QStringList headers { "Имя",      "Тип прибора", "MAC-адрес",
                                    "IP-адрес", "Версия ПО",   "Статус" };
        for (int c = 0; c < 6; ++c) {
            QCOMPARE(list->columnWidth(c), widths[c]);
            QTableWidgetItem *h = list->horizontalHeaderItem(c);
            QCOMPARE(h->text(), headers[c]);
            QCOMPARE(h->font().pointSize(), 12);
            QVERIFY(h->font().bold());
            QCOMPARE(h->data(Qt::TextAlignmentRole).isValid(), c != 1);
            if (c != 1)
                QCOMPARE(h->textAlignment(), int(Qt::AlignLeft | Qt::AlignVCenter));
        }
        QCOMPARE(list->verticalScrollBarPolicy(), Qt::ScrollBarAlwaysOff);
        QCOMPARE(list->horizontalScrollBarPolicy(), Qt::ScrollBarAlwaysOff);
        QCOMPARE(list->selectionMode(), QAbstractItemView::NoSelection);
        QCOMPARE(list->selectionBehavior(), QAbstractItemView::SelectRows);
        QVERIFY(list->alternatingRowColors());
        QVERIFY(!list->isSortingEnabled());
        QCOMPARE(list->font().family(), QString("Verdana"));
        QCOMPARE(list->font().pointSize(), 10);

        auto *label = w.findChild<QLabel *>("label");
        QCOMPARE(label->text(), QString("Найденные устройства"));
        QCOMPARE(label->geometry(), QRect(20, 0, 811, 31));
        QCOMPARE(label->font().pointSize(), 16);
        QCOMPARE(label->alignment(), Qt::AlignCenter);
        auto *label2 = w.findChild<QLabel *>("label_2");
        QCOMPARE(label2->text(), QString("Поиск\nустройств"));
        QCOMPARE(label2->geometry(), QRect(10, 310, 101, 31));
        QCOMPARE(label2->font().pointSize(), 10);
        auto *movie = w.findChild<QLabel *>("movie");
        QCOMPARE(movie->geometry(), QRect(80, 310, 30, 30));
        QCOMPARE(movie->movie(), w.searchMovie);
        QCOMPARE(w.searchMovie->state(), QMovie::Running);
        QVERIFY(w.searchMovie->isValid());
        auto *exit = w.findChild<QPushButton *>("exit");
        QCOMPARE(exit->text(), QString("Выход"));
        QCOMPARE(exit->geometry(), QRect(770, 310, 81, 31));
        QCOMPARE(exit->font().pointSize(), 10);

        // Stacking follows creation: the animation lies above label_2.
        QCOMPARE(w.centralWidget()->objectName(), QString("centralWidget"));
        QStringList stack;
        for (QObject *o : w.centralWidget()->children()) {
            if (o->isWidgetType())
                stack << o->objectName();
        }
        QCOMPARE(stack, (QStringList { "label", "exit", "list", "label_2", "movie" }));

        exit->click();
        QVERIFY(!w.isVisible());
    }

    // Public slots only, in their table order, with their parameter names
    // (moc spells quint64 as qulonglong).
    void slotTable()
    {
        const QMetaObject &mo = MainWindow::staticMetaObject;
        QCOMPARE(mo.propertyCount(), mo.propertyOffset());
        const char *expected[][2] = {
            { "readData()", "" },       { "updateAddresses()", "" },
            { "refreshPr()", "" },      { "seek()", "" },
            { "setData(int)", "item" }, { "showError(QAbstractSocket::SocketError)", "err" },
            { "showConnection()", "" }, { "pingDevice()", "" },
            { "sortDeviceList()", "" }, { "setTcp(qulonglong,QString)", "mac,ip" },
            { "lightRow(int)", "row" }
        };
        QCOMPARE(mo.methodCount() - mo.methodOffset(), int(std::size(expected)));
        for (int i = 0; i < int(std::size(expected)); ++i) {
            const QMetaMethod m = mo.method(mo.methodOffset() + i);
            QCOMPARE(m.methodSignature(), QByteArray(expected[i][0]));
            QCOMPARE(m.parameterNames().join(','), QByteArray(expected[i][1]));
            QCOMPARE(m.methodType(), QMetaMethod::Slot);
            QCOMPARE(m.access(), QMetaMethod::Public);
        }
    }

    // In the test network: ltb0's broadcast address, then the limited one.
    void broadcastAddresses()
    {
        MainWindow w;
        w.updateAddresses();
        QCOMPARE(w.broadcastList,
                 (QList<QHostAddress> { QHostAddress("10.77.0.255"),
                                        QHostAddress(QHostAddress::Broadcast) }));
        w.updateAddresses();
        QCOMPARE(w.broadcastList.size(), 2);
    }
};

QTEST_MAIN(TestDiscovery)
#include "tst_discovery.moc"
