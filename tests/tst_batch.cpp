#include "app/mainwindow.h"
#include "batch/batchjob.h"
#include "batch/batchqueue.h"
#include "batch/batchtext.h"
#include "batch/batchwindow.h"
#include "settings/editor.h"
#include "support/batchsteps.h"
#include "support/boardwindow.h"
#include "support/firmwarezip.h"
#include "support/modalscript.h"
#include "support/privatenet.h"
#include "support/programmain.h"
#include "support/simboard.h"
#include "table/deviceview.h"
#include "ui_batchwindow.h"
#include "ui_mainwindow.h"

#include <QAction>
#include <QFile>
#include <QMenu>
#include <QPushButton>
#include <QTemporaryDir>
#include <QtTest>

// Firmware for six simulated boards at once, from the main window, two at a
// time: each board's row ends as the board did, checked through discovery.

using namespace boardwindow;

namespace {

const QString password = QStringLiteral("Six-Pw-6");
const QString otherPassword = QStringLiteral("Other-Pw-9");
// Short silences and time-outs: the test takes seconds, not minutes.
constexpr int CycleMs = 150;
constexpr int SilentMs = 900;
constexpr int WatchMs = 4000;

struct Board
{
    const char *id;
    const char *ends; // the row's final text
};
// In the order the table shows them (by first reply, the order added).
const Board boards[] = {
    { "good1", "обновлено до 1.52" },
    { "wrongpw", "ошибка: неверный пароль FTP" },
    { "oldver", "ошибка: вернулась с версией 1.47" },
    { "never", "ошибка: не вернулась за 4 с" },
    { "offline", "не начато: недоступна по IP" },
    { "good2", "обновлено до 1.52" },
};
constexpr int BoardCount = int(sizeof boards / sizeof boards[0]);

QByteArray payload(const QString &name, const QHostAddress &ip)
{
    return QStringLiteral("lantrname=%1&ip=%2&sub=255.255.255.0&gw=10.77.0.1&devicetype=E&gui=1"
                          "&ver=1.47")
        .arg(name, ip.toString())
        .toUtf8();
}

QAction *actionNamed(QMenu *menu, const QString &text)
{
    for (QAction *a : menu->actions()) {
        if (a->text() == text)
            return a;
    }
    return nullptr;
}

} // namespace

class TestBatch : public QObject
{
    Q_OBJECT
private:
    QTemporaryDir dir;
    QString archivePath;
    QByteArray archive;
    SimBoard sim;
    MainWindow *w = nullptr;

    int rowOf(const QString &name)
    {
        for (int r = 0; r < rowCount(*w); ++r) {
            if (text(*w, r, 0) == name)
                return r;
        }
        return -1;
    }

private slots:
    void initTestCase()
    {
        privatenet::requirePrivateNetwork();
        QVERIFY(dir.isValid());
        archive = firmwarezip::validArchive(QStringLiteral("1.52"));
        archivePath = dir.filePath("fw-1.52.bin");
        QVERIFY(firmwarezip::writeFile(archivePath, archive));

        QVERIFY(sim.start());
        const QList<QHostAddress> addrs = privatenet::boardAddresses();
        for (int i = 0; i < BoardCount; ++i) {
            const QString id = QString::fromLatin1(boards[i].id);
            QVERIFY(sim.addBoard(id, 0x0200000000c0ULL + quint64(i), addrs.at(i),
                                 payload(id, addrs.at(i))));
            if (id == QLatin1String("offline"))
                continue; // nothing on port 21
            QVERIFY(sim.serveFtp(id, id == QLatin1String("wrongpw") ? otherPassword : password));
            const SimBoard::Comeback comeback = id == QLatin1String("oldver")
                ? SimBoard::Comeback::OldVersion
                : id == QLatin1String("never") ? SimBoard::Comeback::Never
                                               : SimBoard::Comeback::ArchiveVersion;
            QVERIFY(sim.setReboot(id, SilentMs, comeback));
        }
        w = new MainWindow;
        w->timer.setInterval(CycleMs);
        w->show();
        QVERIFY(QTest::qWaitForWindowExposed(w));
        QTRY_COMPARE_WITH_TIMEOUT(rowCount(*w), BoardCount, 5000);
        for (int i = 0; i < BoardCount; ++i) {
            const bool offline = QLatin1String(boards[i].id) == QLatin1String("offline");
            QTRY_COMPARE_WITH_TIMEOUT(status(*w, rowOf(boards[i].id)),
                                      offline ? unreachableText : reachableText, 5000);
        }
    }

    void cleanupTestCase()
    {
        delete w;
        w = nullptr;
    }

    // Every row ends as its board did; the two good boards hold the
    // archive byte for byte. Meanwhile discovery never pauses, even for a
    // settings dialog; the main table shows the boards rebooting, and a
    // board whose row has not ended cannot be opened.
    void sixBoards()
    {
        table(*w)->selectAll();
        QCOMPARE(w->selectedMacs().size(), BoardCount);
        QMenu *menu = w->tableMenu();
        QAction *open = actionNamed(menu, QStringLiteral("Обновить ПО…"));
        QVERIFY(open);
        QVERIFY(open->isEnabled());
        open->trigger();
        delete menu;
        QVERIFY(w->batch);
        BatchWindow &b = *w->batch;
        QVERIFY(QTest::qWaitForWindowExposed(&b));
        QVERIFY(!b.isModal());
        QCOMPARE(b.queue->jobs().size(), BoardCount);
        b.queue->setWatchTimeoutMs(WatchMs);
        b.ui->parallel->setValue(2);
        batchsteps::chooseArchive(b, archivePath);
        QVERIFY(!QTest::currentTestFailed());

        QObject watching; // the watchers below go with this function
        QStringList mainStatuses; // what the main table showed of good1
        QSet<int> mostUploading;
        int uploadingNow = 0;
        connect(b.queue, &BatchQueue::jobChanged, &watching, [&] {
            uploadingNow = 0;
            for (const BatchJob *j : b.queue->jobs())
                uploadingNow += j->state() == BatchJob::State::Uploading;
            mostUploading << uploadingNow;
        });
        connect(&w->timer, &QTimer::timeout, &watching, [&] {
            const QString s = status(*w, rowOf("good1"));
            if (mainStatuses.isEmpty() || !s.startsWith(mainStatuses.last().left(10)))
                mainStatuses << s;
        });
        batchsteps::start(b, password);
        QVERIFY(!QTest::currentTestFailed());
        QVERIFY(b.queue->hasStarted());

        // A board in the batch cannot be opened while its row runs: the
        // dialog would run inside the double click.
        const int good2 = rowOf("good2");
        QVERIFY(b.queue->holds(b.queue->jobs().at(BoardCount - 1)->mac()));
        {
            ModalScript none(1000);
            none.expect<editor>("no settings dialog", [](editor *d) { d->reject(); });
            doubleClickRow(*w, good2, 0);
            QVERIFY(!none.finished());
            QVERIFY(!w->editorDialog);
        }

        // The offline board's row has ended at once: its dialog opens, and
        // discovery goes on meanwhile.
        const int offline = rowOf("offline");
        const int requestsBefore = discoveryRequests(sim);
        int requestsWhileOpen = -1;
        ModalScript edit(10000);
        edit.expect<editor>(
            "settings dialog",
            [&](editor *d) {
                QTimer::singleShot(0, d, [&, d] {
                    // The count below tells whether they came.
                    static_cast<void>(QTest::qWaitFor(
                        [&] { return discoveryRequests(sim) >= requestsBefore + 4; }, 5000));
                    requestsWhileOpen = discoveryRequests(sim) - requestsBefore;
                    d->reject();
                });
            },
            true);
        doubleClickRow(*w, offline, 0);
        QVERIFY(edit.waitFinished(10000));
        QTRY_VERIFY_WITH_TIMEOUT(!w->editorDialog, 10000);
        QVERIFY2(requestsWhileOpen >= 4, qPrintable(QString::number(requestsWhileOpen)));

        QVERIFY(QTest::qWaitFor([&] { return !b.queue->isBusy(); }, 60000));
        QStringList expected;
        for (int i = 0; i < BoardCount; ++i)
            expected << QString::fromUtf8(boards[i].ends);
        QCOMPARE(batchsteps::states(b), expected);
        QVERIFY(!mostUploading.contains(3));
        QVERIFY(mostUploading.contains(2));
        for (const char *id : { "good1", "good2" }) {
            QFile f(sim.ftpRoot(id) + "/www.bin");
            QVERIFY(f.open(QIODevice::ReadOnly));
            QVERIFY(f.readAll() == archive);
        }
        QVERIFY2(mainStatuses.join('|').contains(rebootingText),
                 qPrintable(mainStatuses.join('|')));
        QVERIFY(!sim.ftpEvents("wrongpw").contains(QStringLiteral("CMD STOR www.bin")));
        QTRY_COMPARE_WITH_TIMEOUT(status(*w, rowOf("good1")), reachableText, 10000);
        QTRY_COMPARE_WITH_TIMEOUT(status(*w, good2), reachableText, 10000);

        // Its row ended (and the main table no longer shows it rebooting), a
        // board can be opened again.
        ModalScript again(10000);
        again.expect<editor>("settings dialog", [](editor *d) { d->reject(); });
        doubleClickRow(*w, good2, 0);
        VERIFY_ANSWERED(again);
    }

    // The board that refused the password goes again with the right one,
    // and only it.
    void retryWithTheRightPassword()
    {
        QVERIFY(w->batch);
        BatchWindow &b = *w->batch;
        const QStringList before = batchsteps::states(b);
        b.ui->jobs->selectRow(1);
        batchsteps::retry(b, otherPassword);
        QVERIFY(!QTest::currentTestFailed());
        QVERIFY(QTest::qWaitFor([&] { return !b.queue->isBusy(); }, 30000));
        QStringList after = before;
        after[1] = QStringLiteral("обновлено до 1.52");
        QCOMPARE(batchsteps::states(b), after);
        QFile f(sim.ftpRoot("wrongpw") + "/www.bin");
        QVERIFY(f.open(QIODevice::ReadOnly));
        QVERIFY(f.readAll() == archive);
    }
};

LT_PROGRAM_TEST_MAIN(TestBatch)
#include "tst_batch.moc"
