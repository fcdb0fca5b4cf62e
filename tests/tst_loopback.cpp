#include "app/mainwindow.h"
#include "support/boardwindow.h"
#include "support/debugcapture.h"
#include "support/modalscript.h"
#include "support/privatenet.h"
#include "support/programmain.h"

#include <QLabel>
#include <QNetworkDatagram>
#include <QUdpSocket>
#include <QtTest>

// A PC whose only network is the loopback: no port to search, no route.
class TestLoopback : public QObject
{
    Q_OBJECT
private slots:
    void initTestCase() { privatenet::requirePrivateNetwork(); }

    // Nothing goes out, not even over the loopback; the refused send is only
    // logged, no box opens, the window goes on running its cycles.
    void nothingLeaves()
    {
        // Would get whatever reaches the boards' port on this machine.
        QUdpSocket listener;
        QVERIFY(listener.bind(QHostAddress(QHostAddress::AnyIPv4), 21340,
                              QAbstractSocket::ShareAddress | QAbstractSocket::ReuseAddressHint));
        ModalScript boxes;
        boxes.answerEveryBox();
        DebugCapture debug(DebugCapture::DebugOnly);
        MainWindow w;
        boardwindow::SendLog sent(w);
        int ticks = 0;
        connect(&w.timer, &QTimer::timeout, this, [&ticks] { ++ticks; });
        w.timer.setInterval(100);
        w.show();
        QTRY_VERIFY_WITH_TIMEOUT(ticks >= 3, 5000);
        w.timer.stop();
        debug.stop();

        // Every cycle's send was refused, the constructor's too.
        QCOMPARE(debug.containing("ERROR QAbstractSocket::NetworkError").size(), ticks + 1);
        QCOMPARE(sent.requests(), 0);
        QVERIFY(boxes.boxes().isEmpty());
        QCOMPARE(boardwindow::rowCount(w), 0);
        QCOMPARE(w.findChild<QLabel *>("label_2")->toolTip(),
                 QString("Нет подходящих сетевых портов: запрос отправляется по маршруту "
                         "системы"));
        // The listener does get what is sent to it.
        QUdpSocket probe;
        QCOMPARE(probe.writeDatagram("probe", QHostAddress::LocalHost, 21340), qint64(5));
        QVERIFY(listener.waitForReadyRead(5000));
        QCOMPARE(listener.receiveDatagram().data(), QByteArray("probe"));
        QVERIFY(!listener.hasPendingDatagrams());
    }
};

LT_PROGRAM_TEST_MAIN(TestLoopback)
#include "tst_loopback.moc"
