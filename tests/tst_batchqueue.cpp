#include "batch/batchjob.h"
#include "batch/batchmodel.h"
#include "batch/batchqueue.h"
#include "batch/batchtext.h"
#include "board/deviceinfo.h"
#include "support/ftpserver.h"
#include "support/privatenet.h"
#include "support/programmain.h"

#include <QDir>
#include <QElapsedTimer>
#include <QFileInfo>
#include <QRandomGenerator>
#include <QSignalSpy>
#include <QtTest>

#include <memory>
#include <vector>

// The firmware queue without a window: real FTP servers at the boards'
// addresses, and the discovery replies a main window would hand it.

namespace {

const QString password = QStringLiteral("Batch-Pw-5");
const QString oldVersion = QStringLiteral("1.47");
const QString newVersion = QStringLiteral("1.52");

QByteArray randomBytes(int n, quint32 seed)
{
    QByteArray out(n, Qt::Uninitialized);
    QRandomGenerator gen(seed);
    gen.fillRange(reinterpret_cast<quint32 *>(out.data()), n / 4);
    return out;
}

DeviceInfo board(int i, const QHostAddress &address, quint8 state = Reachable)
{
    DeviceInfo d;
    d.macNum = 0x0200000000a0ULL + quint64(i);
    d.macText = QStringLiteral("2-0-0-0-0-%1").arg(0xa0 + i, 0, 16);
    d.ip = address.toString();
    d.name = QStringLiteral("Board %1").arg(i);
    d.devicetype = QStringLiteral("TQ-340/e");
    d.version = oldVersion;
    d.state = state;
    d.valid = true;
    return d;
}

// What discovery would hand the queue: the board's reply with a version.
DeviceInfo reply(const DeviceInfo &b, const QString &version)
{
    DeviceInfo r = b;
    r.version = version;
    return r;
}

QHostAddress address(int i)
{
    return privatenet::boardAddresses().at(i);
}

// A board's own FTP server at address i.
std::unique_ptr<FtpServer> serverAt(int i, const QString &pw = password)
{
    auto server = std::make_unique<FtpServer>();
    if (!server->start(FtpServer::onBoard(address(i), pw)))
        qWarning() << server->errorString();
    return server;
}

QString text(const BatchQueue &q, quint64 mac)
{
    return batchtext::stateText(*q.job(mac));
}

// Runs the event loop until the job is in state or timeoutMs passed.
bool waitState(const BatchQueue &q, quint64 mac, BatchJob::State state, int timeoutMs)
{
    return QTest::qWaitFor([&] { return q.job(mac)->state() == state; }, timeoutMs);
}

// Until "reboot" is stored: one upload of a small archive.
constexpr int UploadMs = 20000;

} // namespace

class TestBatchQueue : public QObject
{
    Q_OBJECT
private:
    // One board's server for the cases that need only a good upload, at an
    // address of its own.
    static constexpr int GoodBoard = 19;
    std::unique_ptr<FtpServer> goodBoard;

private slots:
    void initTestCase() { privatenet::requirePrivateNetwork(); }
    void cleanupTestCase() { goodBoard.reset(); }

    // Five boards, two at a time, in the order given; one board listed as
    // unreachable is never asked. Every archive arrives whole, the reboot
    // request after it, and each board counts as updated once discovery
    // hears it back with the archive's version.
    void uploadsTwoAtATime()
    {
        std::vector<std::unique_ptr<FtpServer>> servers;
        QList<DeviceInfo> boards;
        for (int i = 0; i < 5; ++i) {
            servers.push_back(serverAt(i));
            QVERIFY(servers.back()->isRunning());
            boards << board(i, address(i));
        }
        auto unreachableServer = serverAt(5);
        QVERIFY(unreachableServer->isRunning());
        boards.insert(2, board(5, address(5), Unreachable));

        BatchQueue q(boards);
        const QByteArray archive = randomBytes(3 * 1024 * 1024, 7);
        q.setArchive(archive, newVersion);
        q.setParallel(2);
        QList<quint64> startOrder;
        QList<quint64> rebootOrder;
        int most = 0;
        connect(&q, &BatchQueue::jobChanged, this, [&](quint64 mac) {
            int uploading = 0;
            for (const BatchJob *j : q.jobs())
                uploading += j->state() == BatchJob::State::Uploading;
            most = qMax(most, uploading);
            if (q.job(mac)->state() == BatchJob::State::Uploading && !startOrder.contains(mac))
                startOrder << mac;
        });
        connect(&q, &BatchQueue::rebootRequested, this, [&](quint64 mac) { rebootOrder << mac; });
        QSignalSpy finished(&q, &BatchQueue::finished);

        QCOMPARE(q.job(boards.at(2).macNum)->state(), BatchJob::State::NotAttempted);
        QCOMPARE(text(q, boards.at(2).macNum), QStringLiteral("не начато: недоступна по IP"));
        QVERIFY(q.start(password));
        QVERIFY(!q.start(password)); // once
        QVERIFY(QTest::qWaitFor([&] { return rebootOrder.size() == 5; }, 5 * UploadMs));

        QList<quint64> attempted;
        for (const DeviceInfo &b : boards) {
            if (b.state != Unreachable)
                attempted << b.macNum;
        }
        QCOMPARE(startOrder, attempted);
        QCOMPARE(most, 2);
        for (int i = 0; i < 5; ++i) {
            const FtpServer &s = *servers.at(size_t(i));
            QVERIFY2(s.fileContents(QStringLiteral("www.bin")) == archive, qPrintable(s.rootDir()));
            const QStringList ev = s.events();
            const int fw = ev.indexOf(QStringLiteral("RECEIVED www.bin %1").arg(archive.size()));
            QVERIFY2(fw >= 0 && ev.indexOf(QStringLiteral("RECEIVED reboot 0")) > fw,
                     qPrintable(ev.join('\n')));
        }
        QVERIFY(unreachableServer->commands().isEmpty());
        for (quint64 mac : attempted) {
            QCOMPARE(q.job(mac)->state(), BatchJob::State::Rebooting);
            QCOMPARE(text(q, mac), QStringLiteral("перезагрузка..."));
            QVERIFY(q.holds(mac));
        }
        QVERIFY(!q.holds(boards.at(2).macNum));
        QCOMPARE(finished.count(), 0);

        // A cycle, then one the boards let pass in silence, then their
        // replies with the new version.
        q.discoveryCycle();
        q.discoveryCycle();
        for (const DeviceInfo &b : boards)
            q.boardSeen(reply(b, newVersion));
        for (quint64 mac : attempted) {
            QCOMPARE(q.job(mac)->state(), BatchJob::State::Done);
            QCOMPARE(text(q, mac), QStringLiteral("обновлено до 1.52"));
            QVERIFY(!q.holds(mac));
        }
        QCOMPARE(q.job(boards.at(2).macNum)->state(), BatchJob::State::NotAttempted);
        QCOMPARE(finished.count(), 1);
        QVERIFY(!q.isBusy());
    }

    // What discovery hears once "reboot" is stored, and how the row ends.
    // A board answers for a while before it goes down, so only a version
    // heard after a silent cycle counts against it.
    void watch_data()
    {
        QTest::addColumn<QStringList>("heard"); // "cycle" or a version replied
        QTest::addColumn<QString>("before"); // the board's version at the start
        QTest::addColumn<int>("timeoutMs");
        QTest::addColumn<QString>("ends"); // the row's final text; empty: still watched

        const QStringList silentThenBack = { "cycle", "cycle" };
        QTest::newRow("back with the archive's version")
            << (silentThenBack + QStringList { newVersion }) << oldVersion << 60000
            << "обновлено до 1.52";
        QTest::newRow("the archive's version before any silence")
            << QStringList { newVersion } << oldVersion << 60000 << "обновлено до 1.52";
        QTest::newRow("back with the old version")
            << (silentThenBack + QStringList { oldVersion }) << oldVersion << 60000
            << "ошибка: вернулась с версией 1.47";
        QTest::newRow("back with a third version")
            << (silentThenBack + QStringList { "1.49" }) << oldVersion << 60000
            << "ошибка: вернулась с версией 1.49";
        QTest::newRow("old version until it goes down, then the new") << QStringList {
            "cycle", oldVersion, "cycle", oldVersion, "cycle", "cycle", newVersion
        } << oldVersion << 60000 << "обновлено до 1.52";
        QTest::newRow("old version until it goes down: still watched")
            << QStringList { oldVersion, "cycle", oldVersion, "cycle", oldVersion } << oldVersion
            << 60000 << QString();
        QTest::newRow("the same version again proves nothing before a silence")
            << QStringList { "cycle", newVersion, "cycle", newVersion } << newVersion << 60000
            << QString();
        QTest::newRow("the same version again, after a silence")
            << QStringList { "cycle", newVersion, "cycle", "cycle", newVersion } << newVersion
            << 60000 << "обновлено до 1.52";
        QTest::newRow("silent, never back") << QStringList { "cycle", "cycle", "cycle" }
                                            << oldVersion << 1000 << "ошибка: не вернулась за 1 с";
        QTest::newRow("never heard, no discovery at all")
            << QStringList() << oldVersion << 700 << "ошибка: не вернулась за 0,7 с";
        QTest::newRow("answers all along with the old version")
            << QStringList { "cycle", oldVersion, "cycle", oldVersion, "cycle", oldVersion }
            << oldVersion << 1000 << "ошибка: не перезагрузилась за 1 с (версия 1.47)";
    }
    void watch()
    {
        QFETCH(QStringList, heard);
        QFETCH(QString, before);
        QFETCH(int, timeoutMs);
        QFETCH(QString, ends);
        if (!goodBoard)
            goodBoard = serverAt(GoodBoard);
        QVERIFY(goodBoard->isRunning());
        DeviceInfo b = board(0, address(GoodBoard));
        b.version = before;
        BatchQueue q({ b });
        q.setArchive(randomBytes(64 * 1024, 1), newVersion);
        q.setWatchTimeoutMs(timeoutMs);
        QSignalSpy rebooting(&q, &BatchQueue::rebootRequested);
        QVERIFY(q.start(password));
        QVERIFY(waitState(q, b.macNum, BatchJob::State::Rebooting, UploadMs));
        QCOMPARE(rebooting.count(), 1);

        for (const QString &event : heard) {
            if (event == QLatin1String("cycle"))
                q.discoveryCycle();
            else
                q.boardSeen(reply(b, event));
        }
        if (ends.isEmpty()) {
            QCOMPARE(q.job(b.macNum)->state(), BatchJob::State::Rebooting);
            QVERIFY(q.holds(b.macNum));
            return;
        }
        // Decided by a reply at once; by the time-out no sooner than it.
        const bool byTimeout = ends.contains(QStringLiteral(" за "));
        QCOMPARE(q.job(b.macNum)->hasEnded(), !byTimeout);
        QVERIFY(QTest::qWaitFor([&] { return q.job(b.macNum)->hasEnded(); }, timeoutMs + 10000));
        QCOMPARE(text(q, b.macNum), ends);
        QVERIFY(!q.holds(b.macNum));
        // Decided once: what discovery hears later changes nothing.
        q.discoveryCycle();
        q.discoveryCycle();
        q.boardSeen(reply(b, QStringLiteral("9.99")));
        QCOMPARE(text(q, b.macNum), ends);
    }

    // Why an upload failed, as the row says it; for a put, in the FTP
    // client's own word on the file.
    void failures_data()
    {
        QTest::addColumn<QString>("fault");
        QTest::addColumn<QString>("text");
        QTest::newRow("wrong password") << "password"
                                        << "ошибка: неверный пароль FTP";
        QTest::newRow("nothing listening") << "no server"
                                           << "ошибка: нет подключения по FTP";
        QTest::newRow("firmware refused") << "www.bin"
                                          << "ошибка: файл ПО не сохранен";
        QTest::newRow("reboot refused") << "reboot"
                                        << "ошибка: ПО загружено, перезагрузка не запрошена";
        QTest::newRow("server hangs mid-upload") << "hang"
                                                 << "ошибка: файл ПО сохранен не полностью";
    }
    void failures()
    {
        QFETCH(QString, fault);
        QFETCH(QString, text);
        auto server =
            serverAt(0, fault == QLatin1String("password") ? QStringLiteral("other") : password);
        QVERIFY(server->isRunning());
        if (fault == QLatin1String("no server"))
            server->stop();
        // A directory of the name makes the real server refuse the STOR.
        if (fault == QLatin1String("www.bin") || fault == QLatin1String("reboot"))
            QVERIFY(QDir(server->rootDir()).mkdir(fault));
        const bool hang = fault == QLatin1String("hang");
        const DeviceInfo b = board(0, address(0));
        BatchQueue q({ b });
        q.setArchive(randomBytes(hang ? 32 * 1024 * 1024 : 256 * 1024, 3), newVersion);
        if (hang)
            q.setFtpTimeouts({ 5000, 500 });
        QSignalSpy rebooting(&q, &BatchQueue::rebootRequested);
        if (hang) {
            connect(&q, &BatchQueue::jobProgressed, this, [&] {
                if (server->isRunning())
                    server->pause();
            });
        }
        QVERIFY(q.start(password));
        QVERIFY(QTest::qWaitFor([&] { return q.job(b.macNum)->hasEnded(); }, UploadMs));
        if (hang)
            server->resume();
        QCOMPARE(q.job(b.macNum)->state(), BatchJob::State::Failed);
        QCOMPARE(batchtext::stateText(*q.job(b.macNum)), text);
        QCOMPARE(rebooting.count(), 0);
        QVERIFY(!q.isBusy());
        if (fault != QLatin1String("reboot"))
            QVERIFY(!server->commands().contains(QStringLiteral("STOR reboot")));
    }

    // Cancel: the queued boards are never asked, the running uploads end at
    // the server as failed transfers with no reboot request, and a board
    // already asked to reboot is still watched to its end. The queue
    // destroyed (the program quits) leaves the servers the same way.
    void cancelMidBatch_data()
    {
        QTest::addColumn<bool>("destroy");
        QTest::newRow("cancel") << false;
        QTest::newRow("queue destroyed") << true;
    }
    void cancelMidBatch()
    {
        QFETCH(bool, destroy);
        std::vector<std::unique_ptr<FtpServer>> servers;
        QList<DeviceInfo> boards;
        for (int i = 0; i < 4; ++i) {
            servers.push_back(serverAt(i));
            QVERIFY(servers.back()->isRunning());
            boards << board(i, address(i));
        }
        auto *q = new BatchQueue(boards);
        q->setArchive(randomBytes(32 * 1024 * 1024, 9), newVersion);
        q->setParallel(2);
        // Board 0 goes through; 1 and 2 hang as soon as their data flows,
        // so that their uploads are under way when the cancel comes; 3
        // waits in the queue.
        QSet<quint64> hung;
        QHash<quint64, int> index;
        for (int i = 0; i < boards.size(); ++i)
            index.insert(boards.at(i).macNum, i);
        connect(q, &BatchQueue::jobProgressed, this, [&](quint64 mac) {
            const int i = index.value(mac);
            if (i == 0 || hung.contains(mac))
                return;
            servers.at(size_t(i))->pause();
            hung.insert(mac);
        });
        QVERIFY(q->start(password));
        QVERIFY(QTest::qWaitFor([&] { return hung.size() == 2; }, UploadMs));
        QCOMPARE(q->job(boards.at(0).macNum)->state(), BatchJob::State::Rebooting);
        QCOMPARE(q->job(boards.at(3).macNum)->state(), BatchJob::State::Queued);

        if (destroy) {
            delete q;
            q = nullptr;
        } else {
            q->cancel();
            for (int i = 1; i < 4; ++i) {
                QCOMPARE(q->job(boards.at(i).macNum)->state(), BatchJob::State::Cancelled);
                QCOMPARE(text(*q, boards.at(i).macNum), QStringLiteral("отменено"));
            }
            QVERIFY(q->isBusy());
            QVERIFY(!q->isUploading());
        }
        for (int i = 1; i <= 2; ++i)
            servers.at(size_t(i))->resume();
        for (int i = 1; i <= 2; ++i) {
            const FtpServer &s = *servers.at(size_t(i));
            QVERIFY(QTest::qWaitFor(
                [&] { return !s.lastTransfer(QStringLiteral("www.bin")).isEmpty(); }, 10000));
            const QString verdict = s.lastTransfer(QStringLiteral("www.bin"));
            QVERIFY2(verdict.startsWith(QLatin1String("completed=0 ")), qPrintable(verdict));
            QVERIFY2(s.events().contains(QStringLiteral("INCOMPLETE www.bin")),
                     qPrintable(s.events().join('\n')));
            QVERIFY(s.commands().contains(QStringLiteral("ABOR")));
            QVERIFY(!s.commands().contains(QStringLiteral("STOR reboot")));
            QVERIFY(!s.hasFile(QStringLiteral("reboot")));
        }
        QVERIFY(servers.at(3)->commands().isEmpty());
        if (destroy)
            return;
        // The rebooting board is watched on.
        q->discoveryCycle();
        q->discoveryCycle();
        q->boardSeen(reply(boards.at(0), newVersion));
        QCOMPARE(text(*q, boards.at(0).macNum), QStringLiteral("обновлено до 1.52"));
        QVERIFY(!q->isBusy());
        delete q;
    }

    // Failed rows go again with another password; a board that moved is
    // tried where discovery last heard it.
    void retry_data()
    {
        QTest::addColumn<bool>("moved");
        QTest::newRow("another password") << false;
        QTest::newRow("the board moved") << true;
    }
    void retry()
    {
        QFETCH(bool, moved);
        auto server = serverAt(1);
        QVERIFY(server->isRunning());
        // Where it was first, nothing answers.
        DeviceInfo b = board(0, moved ? address(0) : address(1));
        DeviceInfo other = board(2, address(2));
        BatchQueue q({ b, other });
        const QByteArray archive = randomBytes(512 * 1024, 4);
        q.setArchive(archive, newVersion);
        QVERIFY(q.start(moved ? password : QStringLiteral("typo")));
        QVERIFY(QTest::qWaitFor([&] { return q.job(b.macNum)->hasEnded(); }, UploadMs));
        QCOMPARE(text(q, b.macNum),
                 moved ? QStringLiteral("ошибка: нет подключения по FTP")
                       : QStringLiteral("ошибка: неверный пароль FTP"));
        QVERIFY(QTest::qWaitFor([&] { return q.job(other.macNum)->hasEnded(); }, UploadMs));
        const QString otherText = text(q, other.macNum);
        QVERIFY(!q.holds(b.macNum));
        if (moved) {
            b.ip = address(1).toString();
            q.boardSeen(b);
            QCOMPARE(q.job(b.macNum)->ip(), b.ip);
        }

        QCOMPARE(q.retry({ b.macNum }, password), 1);
        QVERIFY(q.holds(b.macNum));
        QVERIFY(waitState(q, b.macNum, BatchJob::State::Rebooting, UploadMs));
        QVERIFY(server->fileContents(QStringLiteral("www.bin")) == archive);
        q.discoveryCycle();
        q.discoveryCycle();
        q.boardSeen(reply(b, newVersion));
        QCOMPARE(text(q, b.macNum), QStringLiteral("обновлено до 1.52"));
        QCOMPARE(text(q, other.macNum), otherText); // not asked again
        QCOMPARE(q.retry({ b.macNum }, password), 0); // nothing left to retry
    }

    // The table of a batch: one row per board, found by MAC; the progress
    // of an upload repaints its row at most ten times a second, and the
    // last state shows whole.
    void modelRows()
    {
        auto server = serverAt(0);
        QVERIFY(server->isRunning());
        const QList<DeviceInfo> boards = { board(0, address(0)),
                                           board(1, address(1), Unreachable) };
        BatchQueue q(boards);
        BatchModel model(&q);
        QCOMPARE(model.rowCount(), 2);
        QCOMPARE(model.columnCount(), batchtext::header().size());
        QCOMPARE(model.rowOf(boards.at(1).macNum), 1);
        QCOMPARE(model.macAt(0), boards.at(0).macNum);
        const QModelIndex name = model.index(0, batchtext::NameColumn);
        QCOMPARE(name.data().toString(), boards.at(0).name);
        QCOMPARE(model.index(0, batchtext::MacColumn).data().toString(), boards.at(0).macText);
        QCOMPARE(model.index(0, batchtext::IpColumn).data().toString(), boards.at(0).ip);
        QCOMPARE(model.index(0, batchtext::VersionColumn).data().toString(), oldVersion);
        const QModelIndex bar = model.index(0, batchtext::ProgressColumn);
        QCOMPARE(bar.data(BatchModel::ProgressRole).toInt(), -1); // no bar before the start

        q.setArchive(randomBytes(16 * 1024 * 1024, 5), newVersion);
        int repaints = 0;
        QElapsedTimer firstToLast;
        connect(&model, &QAbstractItemModel::dataChanged, this,
                [&](const QModelIndex &from, const QModelIndex &to) {
                    // A state change repaints the whole row at once; only
                    // progress alone waits for the next tick.
                    if (from.row() != 0 || from.column() != batchtext::ProgressColumn ||
                        to.column() < batchtext::ProgressColumn ||
                        q.job(boards.at(0).macNum)->state() != BatchJob::State::Uploading)
                        return;
                    if (!firstToLast.isValid())
                        firstToLast.start();
                    ++repaints;
                });
        int progressed = 0;
        connect(&q, &BatchQueue::jobProgressed, this, [&] { ++progressed; });
        QVERIFY(q.start(password));
        QVERIFY(waitState(q, boards.at(0).macNum, BatchJob::State::Rebooting, UploadMs));
        const qint64 spanMs = firstToLast.isValid() ? firstToLast.elapsed() : 0;
        QVERIFY(progressed > 0);
        QVERIFY2(repaints <= spanMs / BatchModel::ProgressIntervalMs + 2,
                 qPrintable(QStringLiteral("%1 repaints in %2 ms").arg(repaints).arg(spanMs)));
        QCOMPARE(bar.data(BatchModel::ProgressRole).toInt(), 100);
        QCOMPARE(model.index(0, batchtext::StateColumn).data().toString(),
                 QStringLiteral("перезагрузка..."));
        QCOMPARE(model.texts().value(0),
                 (QStringList { boards.at(0).name, boards.at(0).macText, boards.at(0).ip,
                                oldVersion, "100%", "перезагрузка..." }));
        QCOMPARE(model.texts().value(1).value(batchtext::StateColumn),
                 QStringLiteral("не начато: недоступна по IP"));
        QCOMPARE(model.texts().value(1).value(batchtext::ProgressColumn), QString());
    }
};

LT_PROGRAM_TEST_MAIN(TestBatchQueue)
#include "tst_batchqueue.moc"
