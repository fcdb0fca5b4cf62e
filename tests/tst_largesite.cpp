#include "app/mainwindow.h"
#include "app/startup.h"
#include "support/boardwindow.h"
#include "support/debugcapture.h"
#include "support/modalscript.h"
#include "support/privatenet.h"
#include "support/programmain.h"
#include "support/simboard.h"

#include <QAbstractEventDispatcher>
#include <QFile>
#include <QtTest>

#include <sys/resource.h>

// A large site: thousands of boards that answer every request at once, and
// more probe sockets than a desktop session's usual open-files limit allows.
namespace {

int rows(MainWindow &w)
{
    return boardwindow::rowCount(w);
}

int reachableRows(MainWindow &w)
{
    int n = 0;
    for (int r = 0; r < boardwindow::rowCount(w); ++r) {
        if (boardwindow::status(w, r) == boardwindow::reachableText)
            ++n;
    }
    return n;
}

rlimit openFiles()
{
    rlimit files {};
    getrlimit(RLIMIT_NOFILE, &files);
    return files;
}

bool setSoftOpenFiles(rlim_t soft)
{
    rlimit files = openFiles();
    files.rlim_cur = soft;
    return setrlimit(RLIMIT_NOFILE, &files) == 0;
}

// Restores the soft open-files limit when a test ends, however it ends.
struct SoftLimitGuard
{
    rlim_t soft = openFiles().rlim_cur;
    ~SoftLimitGuard() { setSoftOpenFiles(soft); }
};

} // namespace

class TestLargeSite : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase()
    {
        privatenet::requirePrivateNetwork();
        // What the program starts with, or the figures below say nothing of
        // it: the epoll dispatcher, or with the option off whatever Qt makes.
        QCOMPARE(QAbstractEventDispatcher::instance()->inherits("EpollEventDispatcher"),
                 bool(LT_EPOLL));
    }

    // 2000 boards answer each request back to back: far more than the
    // kernel's default receive buffer holds while a cycle's probe starts.
    // Every one is listed and the kernel drops none of the replies, cycle
    // after cycle.
    void burstOfReplies()
    {
        const int boards = 2000;
        SimBoard sim;
        QVERIFY(sim.start());
        QVERIFY(sim.setBulk(boards, 0x02cc00000000ull, SimBoard::Port21::Refuse));
        const qint64 dropsBefore = privatenet::receiveBufferDrops();
        QVERIFY(dropsBefore >= 0);

        MainWindow w;
        w.show();
        // The request of the constructor and that of the first timeout.
        QTRY_VERIFY_WITH_TIMEOUT(sim.bulkBursts() >= 2, 10000);
        QTRY_COMPARE_WITH_TIMEOUT(rows(w), boards, 10000);
        QCOMPARE(w.tcpSockets.size(), boards);
        // Two more full bursts, now with every board known and probed.
        const int seen = sim.bulkBursts();
        QTRY_VERIFY_WITH_TIMEOUT(sim.bulkBursts() >= seen + 2, 10000);
        QTest::qWait(200);
        QCOMPARE(sim.bulkSendFailures(), 0);
        QCOMPARE(privatenet::receiveBufferDrops() - dropsBefore, 0);
        QCOMPARE(rows(w), boards);
        QVERIFY(sim.setBulk(0, 0, SimBoard::Port21::Refuse));
    }

    // An error reply in the middle of a burst opens its box inside the
    // socket's readyRead; the replies that queue up meanwhile are all read
    // once it is closed, and nothing is dropped.
    void errorBoxAmidBurst()
    {
        const int boards = 1000;
        SimBoard sim;
        QVERIFY(sim.start());
        const QHostAddress addr = privatenet::boardAddresses().at(0);
        QVERIFY(sim.addBoard("bad", 0x0b, addr, "lantrname=Bad", 6));
        QVERIFY(sim.setBulk(boards, 0x02ff00000000ull, SimBoard::Port21::Accept));
        const qint64 dropsBefore = privatenet::receiveBufferDrops();

        ModalScript script(15000);
        script.answerEveryBox();
        MainWindow w;
        w.show();
        QTRY_VERIFY_WITH_TIMEOUT(script.boxes().size() >= 2, 15000);
        QTRY_COMPARE_WITH_TIMEOUT(rows(w), boards, 10000);
        QTRY_COMPARE_WITH_TIMEOUT(reachableRows(w), boards, 15000);
        QCOMPARE(script.boxes().first().text,
                 QStringLiteral("Неправильная пара логин\\пароль. Изменения не будут произведены"));
        QCOMPARE(privatenet::receiveBufferDrops() - dropsBefore, 0);
        QVERIFY(sim.setBulk(0, 0, SimBoard::Port21::Refuse));
    }

    // A desktop session's soft limit of 1024 open files, with a higher hard
    // one: after the start-up step every reachable board gets its probe and
    // is shown reachable.
    void openFilesLimit()
    {
        const int boards = 1500;
        const SoftLimitGuard guard;
        if (openFiles().rlim_max < rlim_t(boards + 200))
            QSKIP("the hard open-files limit is too low for this test");
        QVERIFY(setSoftOpenFiles(1024));
        raiseOpenFilesLimit();
        if (!LT_EPOLL) {
            QCOMPARE(openFiles().rlim_cur, rlim_t(1024));
            QSKIP("a build without LINKTUNE_EPOLL leaves the open-files limit as it is");
        }
        QVERIFY(openFiles().rlim_cur > rlim_t(boards + 200));
        SimBoard sim;
        QVERIFY(sim.start());
        QVERIFY(sim.setBulk(boards, 0x02dd00000000ull, SimBoard::Port21::Accept));

        DebugCapture debug;
        MainWindow w;
        w.show();
        QTRY_COMPARE_WITH_TIMEOUT(rows(w), boards, 10000);
        QTRY_COMPARE_WITH_TIMEOUT(reachableRows(w), boards, 15000);
        QVERIFY(debug.containing(QStringLiteral("not probed")).isEmpty());
        qint64 accepted = 0;
        QVERIFY(sim.bulkStats(&accepted, nullptr));
        QVERIFY(accepted >= boards);
        QVERIFY(sim.setBulk(0, 0, SimBoard::Port21::Refuse));
    }

    // Where the limit still runs out, the boards left without a socket are
    // named in the debug output with the reason.
    void probeSocketRunsOut()
    {
        const int boards = 300;
        const SoftLimitGuard guard;
        SimBoard sim;
        QVERIFY(sim.start());
        QVERIFY(sim.setBulk(boards, 0x02ee00000000ull, SimBoard::Port21::Refuse));

        DebugCapture debug;
        MainWindow w;
        w.timer.stop();
        QTRY_COMPARE_WITH_TIMEOUT(rows(w), boards, 10000);
        // Room for about half of the boards' sockets.
        const int used = int(QDir(QStringLiteral("/proc/self/fd")).entryList(QDir::Files).size());
        QVERIFY(setSoftOpenFiles(rlim_t(used + boards / 2)));
        debug.clear();
        w.pingDevice();
        QVERIFY(setSoftOpenFiles(guard.soft));
        const QStringList lines = debug.containing(QStringLiteral("not probed"));
        QVERIFY2(lines.size() >= boards / 4 && lines.size() <= boards,
                 qPrintable(QString::number(lines.size())));
        // Only a build that raises the limit reads it.
        QVERIFY2(lines.first().contains(QStringLiteral("open files limit")) == bool(LT_EPOLL),
                 qPrintable(lines.first()));
        QVERIFY(lines.first().contains(QStringLiteral("10.78.")));
        QVERIFY(sim.setBulk(0, 0, SimBoard::Port21::Refuse));
    }
};

LT_PROGRAM_TEST_MAIN(TestLargeSite)

#include "tst_largesite.moc"
