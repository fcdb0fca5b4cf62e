/*
 * Drives a BatchWindow over test boards through each user-facing step: choosing the archive, the
 * remembered number of parallel uploads, the question on mixed models, closing mid-batch, and
 * copying, saving and retrying after a run. Each test builds boards with board() and starts FTP
 * servers with serverAt() at the same address index. ModalScript answers each modal dialog; its
 * handlers are registered before the click that opens the dialog. logins() counts USER commands to
 * show whether anything reached a server. initTestCase writes the valid archive that the other
 * tests choose.
 */
#include "batch/batchjob.h"
#include "batch/batchqueue.h"
#include "batch/batchtext.h"
#include "batch/batchwindow.h"
#include "settings/ftppass.h"
#include "settings/remembered.h"
#include "support/batchsteps.h"
#include "support/firmwarezip.h"
#include "support/ftpserver.h"
#include "support/modalscript.h"
#include "support/privatenet.h"
#include "support/programmain.h"
#include "table/tabletext.h"
#include "ui_batchwindow.h"

#include <QApplication>
#include <QClipboard>
#include <QFile>
#include <QFileDialog>
#include <QLabel>
#include <QMessageBox>
#include <QPushButton>
#include <QSpinBox>
#include <QTableView>
#include <QTemporaryDir>
#include <QtTest>

#include <memory>

// The batch window by itself: the archive, the password, the number of
// uploads, the question on mixed models, closing mid-batch, copy and CSV.

namespace {

// Every test server starts with this password. Tests that must get past login type it, while
// afterTheRun types another one to get a refusal.
const QString password = QStringLiteral("Win-Pw-3");

// Everything in the record follows from i, so board(i) pairs with serverAt(i) at the same address.
// For example, board(1) gets macNum 0x0200000000b1 and macText "2-0-0-0-0-b1".
DeviceInfo board(int i, const QString &model = QStringLiteral("TQ-340/e"), quint8 state = Reachable)
{
    DeviceInfo d;
    d.macNum = 0x0200000000b0ULL + quint64(i);
    d.macText = QStringLiteral("2-0-0-0-0-%1").arg(0xb0 + i, 0, 16);
    d.ip = privatenet::boardAddresses().at(i).toString();
    d.name = QStringLiteral("Board %1").arg(i);
    d.devicetype = model;
    d.version = QStringLiteral("1.47");
    d.state = state;
    d.valid = true;
    return d;
}

// A failed start only logs a warning. Tests that need the server running check isRunning
// themselves.
std::unique_ptr<FtpServer> serverAt(int i)
{
    auto server = std::make_unique<FtpServer>();
    if (!server->start(FtpServer::onBoard(privatenet::boardAddresses().at(i), password)))
        qWarning() << server->errorString();
    return server;
}

// The connections the boards' servers saw: none when nothing started.
int logins(const FtpServer &s)
{
    // Each login sends one USER command, so the number of logged commands containing USER is the
    // number of login attempts.
    return s.commands().filter(QStringLiteral("USER")).size();
}

} // namespace

// The temporary directory and the valid archive are shared by all tests. Each test makes its own
// window and servers, so no batch state carries over.
class TestBatchWindow : public QObject
{
    Q_OBJECT
private:
    QTemporaryDir dir;
    QString archivePath;
    // Kept to compare byte for byte with what the server received after the retry.
    QByteArray archive;

private slots:
    void initTestCase()
    {
        privatenet::requirePrivateNetwork();
        QVERIFY(dir.isValid());
        // Version 1.52 differs from the 1.47 that board() reports for every board.
        archive = firmwarezip::validArchive(QStringLiteral("1.52"));
        QDir().mkpath(dir.filePath("archives"));
        archivePath = dir.filePath("archives/fw-1.52.bin");
        QVERIFY(firmwarezip::writeFile(archivePath, archive));
    }

    // The archive is checked as the firmware page checks it; the dialog
    // opens where the last archive was chosen, and a cancelled choice keeps
    // the one before. Without a valid archive nothing starts.
    void archiveChoice()
    {
        const QString bad = dir.filePath("other/not-a-zip.bin");
        QDir().mkpath(dir.filePath("other"));
        QVERIFY(firmwarezip::writeFile(bad, "not a zip archive"));
        // The remembered folder is set from a file path. The compare after the click shows that
        // the dialog opens in that file's folder.
        remembered::setFirmwareFolder(bad);
        auto server = serverAt(0);
        BatchWindow w({ board(0) });
        w.show();
        // Before any choice, the label shows the red no-file text.
        QCOMPARE(w.ui->version->text(), QStringLiteral("<font color='#f00'>Файл не выбран</font>"));

        ModalScript script;
        QString opened, caption;
        QStringList filters;
        // The handler records what the dialog opened with, then chooses the valid archive.
        script.expect<QFileDialog>("file dialog", [&](QFileDialog *fd) {
            opened = fd->directory().absolutePath();
            caption = fd->windowTitle();
            filters = fd->nameFilters();
            modal::chooseFile(fd, archivePath);
        });
        w.ui->chooseFile->click();
        VERIFY_ANSWERED(script);
        QCOMPARE(opened, QFileInfo(bad).absolutePath());
        QCOMPARE(caption, QStringLiteral("Выберите файл обновления ПО"));
        QCOMPARE(filters, QStringList { "*.bin" });
        QCOMPARE(w.ui->version->text(), QStringLiteral("<font color='#090'>1.52</font>"));
        QCOMPARE(w.ui->filePath->toolTip(), archivePath);
        QCOMPARE(remembered::firmwareFolder(), QFileInfo(archivePath).absolutePath());

        batchsteps::chooseArchive(w, QString()); // cancelled
        QCOMPARE(w.ui->version->text(), QStringLiteral("<font color='#090'>1.52</font>"));
        // Choosing the non-zip file after a valid one replaces the choice, so the label turns red
        // and a start must be refused.
        batchsteps::chooseArchive(w, bad);
        QCOMPARE(w.ui->version->text(), QStringLiteral("<font color='#f00'>Неверный файл</font>"));

        ModalScript refused;
        BoxSeen box;
        refused.expectBox("warning", &box);
        // With an invalid archive, the start click shows a warning instead of the password dialog.
        w.ui->start->click();
        VERIFY_ANSWERED(refused);
        QCOMPARE(box.title, QStringLiteral("Некорректный файл ПО"));
        QCOMPARE(box.text, QStringLiteral("Выберите верный файл обновления ПО."));
        QVERIFY(!w.queue->hasStarted());
        // The 200 ms wait gives any started connection time to reach the server before the USER
        // count is read.
        QTest::qWait(200);
        QCOMPARE(logins(*server), 0);
    }

    // The number of uploads at a time starts as remembered and is
    // remembered when the batch starts.
    void parallelUploads()
    {
        // Set before the window is built, so the spin box must take 7 from the remembered value.
        remembered::setParallelUploads(7);
        auto server = serverAt(0);
        BatchWindow w({ board(0) });
        QCOMPARE(w.ui->parallel->value(), 7);
        QCOMPARE(w.ui->parallel->minimum(), remembered::minParallelUploads);
        QCOMPARE(w.ui->parallel->maximum(), remembered::maxParallelUploads);
        w.ui->parallel->setValue(3);
        QCOMPARE(remembered::parallelUploads(), 7); // not before the start
        batchsteps::chooseArchive(w, archivePath);
        batchsteps::start(w, password);
        // A failed check inside a helper cannot return from this function. This line stops the
        // test before the compares below.
        QVERIFY(!QTest::currentTestFailed());
        QCOMPARE(w.queue->parallel(), 3);
        QCOMPARE(remembered::parallelUploads(), 3);
        QVERIFY(w.queue->hasStarted());
        // Once the queue has started, both the start button and the archive button are disabled.
        QVERIFY(!w.ui->start->isEnabled());
        QVERIFY(!w.ui->chooseFile->isEnabled());
    }

    // A selection of several models says so and asks; "Отмена" starts
    // nothing and asks no password, "Загрузить" goes on.
    void mixedModels_data()
    {
        // Each row lists board models in board order. asked says whether the models question must
        // appear. go says whether the batch must go on to the password.
        QTest::addColumn<QStringList>("models");
        QTest::addColumn<bool>("asked");
        QTest::addColumn<bool>("go");
        // The same model twice counts as one model, so no question is asked.
        QTest::newRow("one model") << QStringList { "TQ-340/e", "TQ-340/e" } << false << true;
        QTest::newRow("two models, cancelled")
            << QStringList { "TQ-340/e", "TQ-MLP", "TQ-340/e" } << true << false;
        QTest::newRow("two models, confirmed")
            << QStringList { "TQ-340/e", "TQ-MLP", "TQ-340/e" } << true << true;
    }
    void mixedModels()
    {
        QFETCH(QStringList, models);
        QFETCH(bool, asked);
        QFETCH(bool, go);
        auto server = serverAt(0);
        QList<DeviceInfo> boards;
        // Board i gets the i-th model, so the three-board rows use addresses 0 to 2, and only
        // board 0 has a server.
        for (int i = 0; i < models.size(); ++i)
            boards << board(i, models.at(i));
        BatchWindow w(boards);
        w.show();
        batchsteps::chooseArchive(w, archivePath);

        ModalScript script;
        BoxSeen question;
        bool prompted = false;
        if (asked) {
            script.expect<QMessageBox>("models question", [&](QMessageBox *box) {
                question = modal::seen(box);
                for (QAbstractButton *b : box->buttons()) {
                    // The button is found by its visible text.
                    if (b->text() == (go ? QStringLiteral("Загрузить") : QStringLiteral("Отмена")))
                        b->click();
                }
            });
        }
        if (go) {
            // The password dialog is expected only when the batch goes on. After a cancel it must
            // never open, which prompted checks.
            script.expect<ftpPass>("password", [&](ftpPass *p) {
                prompted = true;
                batchsteps::typePassword(p, password);
            });
        }
        w.ui->start->click();
        VERIFY_ANSWERED(script);
        if (asked) {
            QCOMPARE(question.title, QStringLiteral("Разные модели"));
            QCOMPARE(question.icon, QMessageBox::Question);
            // Three boards with two distinct models give one list naming each model once.
            QVERIFY2(question.text.contains(QStringLiteral("TQ-340/e, TQ-MLP")),
                     qPrintable(question.text));
        }
        QCOMPARE(prompted, go);
        QCOMPARE(w.queue->hasStarted(), go);
        // A cancelled start leaves start enabled and, after 200 ms, no login at the server.
        if (!go) {
            QVERIFY(w.ui->start->isEnabled());
            QTest::qWait(200);
            QCOMPARE(logins(*server), 0);
        }
    }

    // Closing the window cancels: the running upload is aborted at the
    // server with no reboot request, the queued board never asked; the
    // window stays for the boards still watched.
    void closeMidBatch()
    {
        auto first = serverAt(0);
        auto second = serverAt(1);
        // Both servers must be running, or the zero login count for the second would prove
        // nothing.
        QVERIFY(first->isRunning() && second->isRunning());
        // Large, so that it is still on its way when the window closes.
        const QString big = dir.filePath("archives/big.bin");
        // The required entries, a version entry naming 1.52 and a 25165824-byte filler (24 * 1024
        // * 1024) make an archive that takes long to send.
        QList<firmwarezip::Entry> entries =
            firmwarezip::named(QStringList { "www/" } + firmwarezip::requiredNames());
        firmwarezip::Entry v;
        v.name = "www/version/1.52";
        firmwarezip::Entry blob;
        blob.name = "www/blob.bin";
        blob.data = QByteArray(24 * 1024 * 1024, '\x5a');
        entries << v << blob;
        QVERIFY(firmwarezip::writeFile(big, firmwarezip::build(entries)));

        // Made on the heap and watched by a QPointer, so the test can see whether closing deletes
        // the window.
        auto *w = new BatchWindow({ board(0), board(1) });
        QPointer<BatchWindow> alive(w);
        w->show();
        // With one upload at a time, board 1 stays queued while board 0 uploads.
        w->ui->parallel->setValue(1);
        // On progress, the first server is paused, so the upload cannot finish before the close.
        // The check skips pausing once it is no longer running.
        connect(w->queue, &BatchQueue::jobProgressed, this, [&] {
            if (first->isRunning())
                first->pause();
        });
        batchsteps::chooseArchive(*w, big);
        batchsteps::start(*w, password);
        QVERIFY(!QTest::currentTestFailed());
        // Waits up to 20 s for bytes to reach board 0, so the close comes mid-upload.
        QVERIFY(QTest::qWaitFor([&] { return w->queue->jobs().at(0)->progress() > 0; }, 20000));
        QVERIFY(w->ui->cancel->isEnabled());
        // QWidget::close returns true only when the close is accepted.
        QVERIFY(w->close());
        QVERIFY(!w->isVisible());
        QVERIFY(alive); // not deleted on close
        // Both the running row and the queued row end cancelled.
        QCOMPARE(batchsteps::states(*w), (QStringList { "отменено", "отменено" }));
        QVERIFY(!w->queue->isBusy());
        // Resuming lets the server finish with the aborted transfer, so its record can be read.
        first->resume();
        QVERIFY(QTest::qWaitFor(
            [&] { return !first->lastTransfer(QStringLiteral("www.bin")).isEmpty(); }, 10000));
        // completed=0 and the INCOMPLETE event show the upload ended early. The absence of STOR
        // reboot shows no reboot request followed.
        QVERIFY(first->lastTransfer(QStringLiteral("www.bin")).startsWith("completed=0 "));
        QVERIFY(first->events().contains(QStringLiteral("INCOMPLETE www.bin")));
        QVERIFY(!first->commands().contains(QStringLiteral("STOR reboot")));
        // Board 1 was still queued at the close, so it never saw a login.
        QCOMPARE(logins(*second), 0);
        // Closing only hid the window, so the test deletes it.
        delete w;
    }

    // After the run: failed rows go again (the selected one, else all of
    // them), and the table goes to the clipboard and to a CSV file as it
    // shows.
    void afterTheRun()
    {
        auto server = serverAt(0);
        QVERIFY(server->isRunning());
        // 0 refuses the password typed, 1 has no server, 2 is unreachable.
        const QList<DeviceInfo> boards = { board(0), board(1),
                                           board(2, QStringLiteral("TQ-340/e"), Unreachable) };
        BatchWindow w(boards);
        w.show();
        // Retry stays disabled until a run has produced results.
        QVERIFY(!w.ui->retry->isEnabled());
        batchsteps::chooseArchive(w, archivePath);
        // The wrong password makes board 0 fail at login, while board 1 fails for lack of a
        // server.
        batchsteps::start(w, QStringLiteral("typo"));
        QVERIFY(QTest::qWaitFor([&] { return !w.queue->isBusy(); }, 20000));
        QCOMPARE(batchsteps::states(w),
                 (QStringList { "ошибка: неверный пароль FTP", "ошибка: нет подключения по FTP",
                                "не начато: недоступна по IP" }));
        QVERIFY(!w.ui->cancel->isEnabled());
        // Only two errors are counted, because the unreachable row was not started.
        QVERIFY(w.ui->summary->text().contains(QStringLiteral("ошибок: 2")));

        const QStringList header = batchtext::header();
        QList<QStringList> rows;
        // The table is read cell by cell as shown, to build the expected clipboard and CSV text.
        for (int r = 0; r < boards.size(); ++r) {
            QStringList row;
            for (int c = 0; c < header.size(); ++c)
                row << batchsteps::cell(w, r, c);
            rows << row;
        }
        // Row 0 starts with the board's name, text MAC, address and its reported version.
        QCOMPARE(
            rows.at(0).mid(0, 4),
            (QStringList { boards.at(0).name, boards.at(0).macText, boards.at(0).ip, "1.47" }));
        w.ui->copy->click();
        QCOMPARE(QApplication::clipboard()->text(), tabletext::toTsv(header, rows));

        // The path has no extension, yet the file is read back as results.csv, so saving appends
        // it.
        const QString csv = dir.filePath("results");
        ModalScript save;
        save.expect<QFileDialog>("save dialog", [&](QFileDialog *fd) {
            QCOMPARE(fd->acceptMode(), QFileDialog::AcceptSave);
            modal::chooseFile(fd, csv);
        });
        w.ui->save->click();
        VERIFY_ANSWERED(save);
        QFile file(csv + ".csv");
        QVERIFY(file.open(QIODevice::ReadOnly));
        QCOMPARE(file.readAll(), tabletext::toCsv(header, rows));

        // The first row selected: only it goes again, with the right password.
        w.ui->jobs->selectRow(0);
        batchsteps::retry(w, password);
        // Reaching Rebooting shows that the upload with the right password went through for board
        // 0.
        QVERIFY(QTest::qWaitFor(
            [&] { return w.queue->jobs().at(0)->state() == BatchJob::State::Rebooting; }, 20000));
        QCOMPARE(batchsteps::states(w).mid(1),
                 (QStringList { "ошибка: нет подключения по FTP", "не начато: недоступна по IP" }));
        QVERIFY(server->fileContents(QStringLiteral("www.bin")) == archive);
        // After two discovery cycles, the queue sees board 0 again, now reporting 1.52, and its
        // row ends as updated.
        w.queue->discoveryCycle();
        w.queue->discoveryCycle();
        DeviceInfo back = boards.at(0);
        back.version = QStringLiteral("1.52");
        w.queue->boardSeen(back);
        QCOMPARE(batchsteps::states(w).first(), QStringLiteral("обновлено до 1.52"));

        // Nothing selected: every row left goes, the unreachable one too.
        w.ui->jobs->clearSelection();
        // Every row not yet updated goes again. Unreachable board 2 is now tried and, with no
        // server at its address, fails like board 1.
        batchsteps::retry(w, password);
        QVERIFY(QTest::qWaitFor([&] { return !w.queue->isBusy(); }, 20000));
        QCOMPARE(batchsteps::states(w),
                 (QStringList { "обновлено до 1.52", "ошибка: нет подключения по FTP",
                                "ошибка: нет подключения по FTP" }));
    }
};

LT_PROGRAM_TEST_MAIN(TestBatchWindow)
#include "tst_batchwindow.moc"
