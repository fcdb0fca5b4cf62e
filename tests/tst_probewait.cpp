#include "app/mainwindow.h"
#include "support/boardwindow.h"
#include "support/privatenet.h"
#include "support/programmain.h"
#include "support/simboard.h"
#include "table/deviceview.h"

#include <QAbstractItemModel>
#include <QSignalSpy>
#include <QTcpSocket>
#include <QtTest>

using namespace boardwindow;

namespace {

// The wall clock, moved forward by a step the test sets; it remembers the
// last time it gave, so the test sees the "now" each probe used.
class SteppedClock : public Clock
{
public:
    qint64 nowMs() const override
    {
        last = Clock::system().nowMs() + step;
        return last;
    }
    qint64 step = 0;
    mutable qint64 last = 0;
};

struct Probe
{
    qint64 now; // as the probe read it
    qint64 lastSeen;
    QString status;
};

} // namespace

// The one test that lets real time pass: a board that stops accepting
// connections falls back at the first probe more than 30000 ms after its last
// successful one, with the window's own 2000 ms timer. The clock jumps most of
// the 30 s at once; every probe is then judged by the time it read itself, so
// a late tick changes nothing.
class TestProbeWait : public QObject
{
    Q_OBJECT
private slots:
    void initTestCase() { privatenet::requirePrivateNetwork(); }

    void fallsBackAfterThirtySeconds()
    {
        const QHostAddress addr = privatenet::boardAddresses().at(0);
        SimBoard sim;
        QVERIFY(sim.start());
        QVERIFY(sim.addBoard("a", 0x0a, addr, "ip=" + addr.toString().toLatin1()));
        QVERIFY(sim.setListening("a", true));

        SteppedClock clock;
        MainWindow w;
        w.clock = &clock;
        QTRY_COMPARE_WITH_TIMEOUT(rowCount(w), 1, 5000);
        w.seek(); // saves waiting for the first tick
        QTRY_COMPARE_WITH_TIMEOUT(status(w), reachableText, 5000);
        QTcpSocket *socket = w.tcpSockets.value(0x0a);
        // The open connection is closed by the board, or the next attempt is
        // refused: after that error no connection can count.
        QSignalSpy ended(socket, &QAbstractSocket::errorOccurred);
        QVERIFY(sim.setListening("a", false));
        QTRY_VERIFY_WITH_TIMEOUT(!ended.isEmpty(), 5000);

        QStringList changes { status(w) };
        QList<Probe> probes;
        QObject watching; // ends the connections before the lists go
        connect(table(w)->model(), &QAbstractItemModel::dataChanged, &watching,
                [&](const QModelIndex &from, const QModelIndex &to) {
                    if (from.column() <= 5 && to.column() >= 5 && changes.last() != status(w))
                        changes << status(w);
                });
        // Each probe reads the clock once for its one board; this handler
        // runs right after it.
        connect(&w.timer, &QTimer::timeout, &watching, [&] {
            probes << Probe { clock.last, w.devices[0x0a].lastSeen, status(w) };
        });
        const qint64 lastSuccess = w.devices[0x0a].lastSeen;
        clock.step = lastSuccess + 24000 - Clock::system().nowMs();

        auto fellBack = [&] { return !probes.isEmpty() && probes.last().status != reachableText; };
        QTRY_VERIFY_WITH_TIMEOUT(fellBack(), 20000);
        QStringList seen;
        int freshProbes = 0;
        for (const Probe &p : probes) {
            const qint64 age = p.now - lastSuccess;
            seen << QString("%1:%2").arg(age).arg(p.status);
            QCOMPARE(p.lastSeen, lastSuccess);
            // Every probe follows the rule by the time it read.
            QCOMPARE(p.status, age > 30000 ? unreachableText : reachableText);
            freshProbes += age <= 30000;
        }
        // It did not fall back before its time, and it did at the first
        // probe after it.
        QVERIFY2(freshProbes >= 1, qPrintable(seen.join(' ')));
        QCOMPARE(changes, (QStringList { reachableText, unreachableText }));
        QCOMPARE(w.devices[0x0a].lastSeen, lastSuccess);
        QCOMPARE(w.devices[0x0a].state, quint8(Unreachable));
    }
};

LT_PROGRAM_TEST_MAIN(TestProbeWait)
#include "tst_probewait.moc"
