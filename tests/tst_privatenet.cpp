/*
 * Checks the test harness before other tests rely on it: the run stops unless the private network
 * is in place, only loopback and the test interface may be visible, and a TCP listener started on
 * the board side must be reachable from here. The listener is a Python script bound to the first
 * board address on port 2121; it prints "up" once listening, sends "hi" to its first client and
 * closes.
 */
#include "support/privatenet.h"

#include <QNetworkInterface>
#include <QProcess>
#include <QTcpServer>
#include <QTcpSocket>
#include <QtTest>

// The harness itself: the test network is private and reaches the board side.
class TestPrivateNet : public QObject
{
    Q_OBJECT
private slots:
    void initTestCase() { privatenet::requirePrivateNetwork(); }

    void onlyTestInterfaces()
    {
        QStringList names;
        for (const QNetworkInterface &i : QNetworkInterface::allInterfaces())
            names << i.name();
        // Sorting makes the comparison independent of the order in which allInterfaces reports
        // them.
        names.sort();
        QCOMPARE(names, (QStringList { "lo", "ltb0" }));
    }

    void boardSideIsReachable()
    {
        const auto addrs = privatenet::boardAddresses();
        QVERIFY(addrs.size() >= 10);
        // A listener on the board side, reached over the veth pair.
        const QString listener = QString("import socket\n"
                                         "s = socket.socket()\n"
                                         "s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)\n"
                                         "s.bind(('%1', 2121))\n"
                                         "s.listen(1)\n"
                                         "print('up', flush=True)\n"
                                         "c, _ = s.accept()\n"
                                         "c.sendall(b'hi')\n"
                                         "c.close()\n")
                                     .arg(addrs.first().toString());
        QProcess *p =
            privatenet::startOnBoardSide(privatenet::systemPython(), { "-c", listener }, this);
        QVERIFY(p);
        // Waiting for "up" means the listener is already listening when connectToHost runs, so the
        // connection is not refused.
        QVERIFY(p->waitForReadyRead(20000));
        QTcpSocket sock;
        sock.connectToHost(addrs.first(), 2121);
        QVERIFY(sock.waitForConnected(3000));
        // The listener may send and close at once, so the wait ends on two bytes or on leaving
        // ConnectedState; readAll below still returns bytes buffered before the close.
        QTRY_VERIFY_WITH_TIMEOUT(
            sock.bytesAvailable() >= 2 || sock.state() != QAbstractSocket::ConnectedState, 3000);
        QCOMPARE(sock.readAll(), QByteArray("hi"));
        // It may have ended while the loop above ran events.
        QVERIFY(p->state() == QProcess::NotRunning || p->waitForFinished(3000));
    }
};

QTEST_GUILESS_MAIN(TestPrivateNet)
#include "tst_privatenet.moc"
