#include "app/mainwindow.h"
#include "support/boardwindow.h"
#include "support/debugcapture.h"
#include "support/modalscript.h"
#include "support/privatenet.h"
#include "support/programmain.h"
#include "support/simboard.h"
#include "table/deviceview.h"

#include <QHeaderView>
#include <QLabel>
#include <QLineEdit>
#include <QMovie>
#include <QProcess>
#include <QPushButton>
#include <QSignalSpy>
#include <QUdpSocket>
#include <QtTest>

// Start-up: the window, the discovery request on the wire, the bind.
using boardwindow::SendLog;

class TestDiscovery : public QObject
{
    Q_OBJECT
private slots:
    void initTestCase() { privatenet::requirePrivateNetwork(); }

    // Once during construction, then at every tick of the window's 2000 ms
    // timer: 22 bytes from port 21304 to 255.255.255.255:21340, as the boards
    // receive it. The cycle is read from the window's own timer, in this
    // process, so a busy machine that delays a tick by a few hundred ms
    // neither adds nor removes one; 1000 or 4000 ms would.
    void requestOnTheWire()
    {
        SimBoard sim;
        QVERIFY(sim.start());
        QElapsedTimer since;
        since.start();
        QScopedPointer<MainWindow> w(new MainWindow);
        QVERIFY(!w->isVisible());
        QVERIFY(w->timer.isActive());
        QCOMPARE(w->timer.interval(), 2000);
        QVERIFY(!w->timer.isSingleShot());

        // Everything that leaves from here on, with the ticks among it. The
        // window's seek runs before this handler, connected later.
        SendLog sent(*w);
        QList<qint64> ticks;
        connect(&w->timer, &QTimer::timeout, this, [&] {
            ticks << since.elapsed();
            sent.mark(QString::number(ticks.size()));
        });
        QTest::qWait(int(qMax<qint64>(0, 5000 - since.elapsed())));
        w->timer.stop();
        QStringList seen;
        for (qint64 t : ticks)
            seen << QString::number(t);
        int inWindow = 0;
        for (qint64 t : ticks)
            inWindow += t <= 5000;
        // Ticks at 2000 and 4000 ms; a late one is never early.
        QVERIFY2(inWindow == 2 && ticks.first() >= 1500, qPrintable(seen.join(' ')));

        // One request per tick, none in between, none after construction
        // before the first tick: the constructor's own had already left.
        QCOMPARE(sent.requests(QString(), "1"), 1);
        for (int k = 1; k < ticks.size(); ++k)
            QCOMPARE(sent.requests(QString::number(k), QString::number(k + 1)), 1);
        QCOMPARE(sent.requests(QString::number(ticks.size())), 0);
        // A last request by hand: datagrams on one link arrive in order, so
        // once it is there every earlier one is too.
        w->seek();
        const int fromWindow = sent.requests() + 1; // and the constructor's
        QVERIFY(sim.waitForDatagrams(fromWindow, 5000));
        QCOMPARE(sim.datagrams().size(), fromWindow);
        for (const SimBoard::Datagram &d : sim.datagrams()) {
            QCOMPARE(d.data, QByteArray::fromHex("030406030406030406ffffffffffffffffffffffff00"));
            QCOMPARE(d.source, privatenet::hostAddress());
            QCOMPARE(d.sourcePort, quint16(21304));
            QCOMPARE(d.destination, QHostAddress(QHostAddress::Broadcast));
            QCOMPARE(d.destinationPort, quint16(21340));
        }
    }

    // A request that cannot leave (cable pulled, no route) is logged by the
    // socket's error slot and nothing else happens: no box, the rows, records
    // and timer as they were; the next cycle sends again.
    void sendFailureIsLogged()
    {
        const QHostAddress at = privatenet::boardAddresses().at(0);
        SimBoard sim;
        QVERIFY(sim.start());
        QVERIFY(sim.addBoard("a", 0x0a, at, "lantrname=A&ip=" + at.toString().toLatin1()));
        QVERIFY(sim.addBoard("b", 0x0b, privatenet::boardAddresses().at(1), "lantrname=B"));
        MainWindow w;
        w.timer.setInterval(60000); // running, but no tick while the test runs
        QTRY_COMPARE_WITH_TIMEOUT(boardwindow::rowCount(w), 2, 5000);
        const QList<quint64> rows = w.macList;
        const QList<quint64> records = w.devices.keys();
        ModalScript boxes;
        boxes.answerEveryBox();

        const bool removed = privatenet::setConnected(false);
        DebugCapture debug(DebugCapture::DebugOnly);
        w.seek();
        w.sortDeviceList();
        debug.stop();
        const bool restored = privatenet::setConnected(true);
        QVERIFY(removed && restored);
        // Both run inside the calls: a box would have been answered by now.
        QVERIFY2(debug.lines().contains("ERROR QAbstractSocket::NetworkError"),
                 qPrintable(debug.joined()));
        QVERIFY(boxes.boxes().isEmpty());
        QCOMPARE(w.macList, rows);
        QCOMPARE(w.devices.keys(), records);
        QCOMPARE(boardwindow::text(w, 0, 0), QString("A"));
        QCOMPARE(boardwindow::text(w, 1, 0), QString("B"));
        QVERIFY(w.timer.isActive());
        QCOMPARE(w.timer.interval(), 60000);
        QCOMPARE(w.udpSocket->localPort(), quint16(21304));

        sim.clearDatagrams();
        w.seek();
        QVERIFY(sim.waitForDatagrams(1, 5000));
        QCOMPARE(sim.datagrams().first().data, SimBoard::discoveryRequest());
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
        QVERIFY(ticks.wait(6000));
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
        QCOMPARE(w.maximumSize(), QSize(QWIDGETSIZE_MAX, QWIDGETSIZE_MAX));
        QVERIFY(!w.windowIcon().isNull());

        auto *list = w.findChild<DeviceView *>("list");
        QVERIFY(list);
        QCOMPARE(list->geometry(), QRect(10, 40, 880, 260));
        const QAbstractItemModel *rows = list->model();
        QCOMPARE(rows->columnCount(), 6);
        QCOMPARE(rows->rowCount(), 0);
        const int widths[6] = { 205, 120, 140, 130, 135, 130 };
        const QStringList headers { "Имя",      "Тип прибора", "MAC-адрес",
                                    "IP-адрес", "Версия ПО",   "Статус" };
        for (int c = 0; c < 6; ++c) {
            QCOMPARE(list->columnWidth(c), widths[c]);
            QCOMPARE(rows->headerData(c, Qt::Horizontal).toString(), headers[c]);
            const QFont font = rows->headerData(c, Qt::Horizontal, Qt::FontRole).value<QFont>();
            QCOMPARE(font.pointSize(), 12);
            QVERIFY(font.bold());
            const QVariant alignment = rows->headerData(c, Qt::Horizontal, Qt::TextAlignmentRole);
            QCOMPARE(alignment.isValid(), c != 1);
            if (c != 1)
                QCOMPARE(alignment.toInt(), int(Qt::AlignLeft | Qt::AlignVCenter));
        }
        QCOMPARE(list->verticalScrollBarPolicy(), Qt::ScrollBarAlwaysOff);
        QCOMPARE(list->horizontalScrollBarPolicy(), Qt::ScrollBarAlwaysOff);
        QCOMPARE(list->selectionMode(), QAbstractItemView::ExtendedSelection);
        QCOMPARE(list->selectionBehavior(), QAbstractItemView::SelectRows);
        QVERIFY(list->alternatingRowColors());
        QVERIFY(list->horizontalHeader()->sectionsClickable());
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
        QCOMPARE(w.searchMovie->fileName(), QString(":/search3.gif"));
        QCOMPARE(w.searchMovie->parent(), &w);
        QCOMPARE(w.searchMovie->state(), QMovie::Running);
        QVERIFY(w.searchMovie->isValid());
        // The label shows the movie's frames as they come, each filling it.
        const QPixmap frame = movie->pixmap(Qt::ReturnByValue);
        QVERIFY(!frame.isNull());
        QCOMPARE(frame.size() / frame.devicePixelRatio(), QSize(30, 30));
        QTRY_VERIFY_WITH_TIMEOUT(movie->pixmap(Qt::ReturnByValue).cacheKey() != frame.cacheKey(),
                                 5000);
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
        QCOMPARE(stack,
                 (QStringList { "label", "exit", "list", "label_2", "movie", "filter", "shown",
                                "updateMany" }));
        auto *filter = w.findChild<QLineEdit *>("filter");
        QCOMPARE(filter->geometry(), QRect(130, 313, 240, 25));
        auto *shown = w.findChild<QLabel *>("shown");
        QCOMPARE(shown->geometry(), QRect(380, 310, 220, 31));
        QVERIFY(shown->text().isEmpty());
        auto *updateMany = w.findChild<QPushButton *>("updateMany");
        QCOMPARE(updateMany->text(), QString("Обновить ПО…"));
        QCOMPARE(updateMany->geometry(), QRect(630, 310, 121, 31));
        QCOMPARE(updateMany->font().pointSize(), 10);

        // A larger window: the table takes the room, the title stays centred
        // above it, the rest keeps to the bottom edge and the exit to the
        // right one.
        w.resize(1300, 700);
        QTRY_COMPARE(w.size(), QSize(1300, 700));
        QCOMPARE(list->geometry(), QRect(10, 40, 1280, 610));
        QCOMPARE(label->geometry(), QRect(20, 0, 1211, 31));
        QCOMPARE(exit->geometry(), QRect(1170, 660, 81, 31));
        QCOMPARE(label2->geometry(), QRect(10, 660, 101, 31));
        QCOMPARE(movie->geometry(), QRect(80, 660, 30, 30));
        QCOMPARE(filter->geometry(), QRect(130, 663, 240, 25));
        QCOMPARE(shown->geometry(), QRect(380, 660, 220, 31));
        QCOMPARE(updateMany->geometry(), QRect(1030, 660, 121, 31));
        QCOMPARE(list->columnWidth(0), 205);

        exit->click();
        QVERIFY(!w.isVisible());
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

LT_PROGRAM_TEST_MAIN(TestDiscovery)
#include "tst_discovery.moc"
