#include "ftp/qftp.h"
#include "settings/ui.h"
#include "support/debugcapture.h"
#include "support/ftpserver.h"
#include "support/modalscript.h"
#include "support/privatenet.h"
#include "support/programmain.h"

#include <QApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QFileDialog>
#include <QLineEdit>
#include <QLoggingCategory>
#include <QMetaMethod>
#include <QRandomGenerator>
#include <QTemporaryDir>
#include <QTimer>
#include <QtTest>

#include <iterator>

namespace {

// For the board that swallows packets: only the connect time-out ends that.
// Uploads keep the shipped time-outs, so that a busy machine fails none.
const QFtp::Timeouts Short { 1000, 2000 };

// What the driver reports, in order.
struct Steps : QObject
{
    // Steps must be built before writeBoot, or the first emissions are lost; the lambdas have this
    // as context, so they stop recording once Steps is destroyed.
    explicit Steps(UI *ui)
    {
        connect(ui, &UI::command, this, [this](int n) { commands << n; });
        connect(ui, &UI::error, this, [this](int n) { errors << n; });
    }
    // Codes are kept as plain ints and compared against UI's enum values, in emission order.
    QList<int> commands;
    QList<int> errors;
};

// The seed is fixed, so equal n gives equal bytes on every run. For n = 716811, fillRange writes
// 179202 whole words, which is 716808 bytes, and the loop fills the last 3 bytes one at a time.
QByteArray randomBytes(int n)
{
    // The buffer is left uninitialised because every byte is overwritten below.
    QByteArray out(n, Qt::Uninitialized);
    QRandomGenerator gen(42);
    gen.fillRange(reinterpret_cast<quint32 *>(out.data()), n / 4);
    for (int i = n / 4 * 4; i < n; ++i)
        out[i] = char(gen.generate() & 0xff);
    return out;
}

} // namespace

class TestUi : public QObject
{
    Q_OBJECT
private:
    // This directory lives as long as the test object and holds fw.bin, gone.bin and big.bin for
    // all tests.
    QTemporaryDir files;
    QString firmwarePath;
    QByteArray firmware;
    // The server is started with this password, and successfulUpload checks that it never shows up
    // in the captured log.
    const QString password = QStringLiteral("Board-Pw-77");

    // unreachableBoard uses the second address instead, where no server listens.
    QHostAddress board() const { return privatenet::boardAddresses().first(); }

    bool startServer(FtpServer &server)
    {
        return server.start(FtpServer::onBoard(board(), password));
    }

    // Sets the three inputs writeBoot needs; failure tests then overwrite one of them to provoke a
    // specific error.
    void prepare(UI &ui)
    {
        ui.host = board().toString();
        ui.path = firmwarePath;
        ui.password = password;
    }

private slots:
    void initTestCase()
    {
        // Checked first, since every server and every unreachable host depends on the private
        // addresses.
        privatenet::requirePrivateNetwork();
        QVERIFY(files.isValid());
        // An odd size, so the tail loop in randomBytes runs; the bytes are written to fw.bin once
        // and compared against what the server receives later.
        firmware = randomBytes(700 * 1024 + 11);
        firmwarePath = files.filePath(QStringLiteral("fw.bin"));
        QFile f(firmwarePath);
        QVERIFY(f.open(QIODevice::WriteOnly));
        QCOMPARE(f.write(firmware), qint64(firmware.size()));
    }

    void freshDriver()
    {
        // Every id at zero means no FTP command has been queued yet; the client is owned by the
        // driver.
        UI ui;
        QVERIFY(ui.ftp);
        QCOMPARE(ui.ftp->parent(), &ui);
        QCOMPARE(ui.connectId, 0);
        QCOMPARE(ui.loginId, 0);
        QCOMPARE(ui.putFileId, 0);
        QCOMPARE(ui.putRebootId, 0);
        QVERIFY(ui.path.isEmpty() && ui.password.isEmpty() && ui.host.isEmpty());
    }

    // The two signals, then public slots, in their table order, with their
    // parameter names (moc spells qint64 as qlonglong).
    void successfulUpload()
    {
        FtpServer server;
        QVERIFY2(startServer(server), qPrintable(server.errorString()));
        QLoggingCategory::setFilterRules(QStringLiteral("linktune.ftp.debug=true"));
        DebugCapture capture;
        UI ui;
        prepare(ui);
        Steps steps(&ui);
        ui.writeBoot();
        // Stops early on any error, so the compare below shows the error code instead of a bare
        // timeout.
        QTRY_VERIFY_WITH_TIMEOUT(steps.commands.size() >= 6 || !steps.errors.isEmpty(), 20000);
        // Waits for this last log line before logging is switched off, so the log checks at the
        // end see the whole run.
        QTRY_VERIFY_WITH_TIMEOUT(
            capture.joined().contains(QStringLiteral("Неизвестный процесс false")), 5000);
        QLoggingCategory::setFilterRules(QString());

        QCOMPARE(steps.errors, QList<int>());
        QCOMPARE(steps.commands,
                 (QList<int> { UI::Connecting, UI::LoggingIn, UI::SendingFirmware,
                               UI::SendingReboot, UI::Finished, UI::OtherCommand }));
        QVERIFY(server.fileContents(QStringLiteral("www.bin")) == firmware);
        QVERIFY(server.hasFile(QStringLiteral("reboot")));
        QCOMPARE(QFileInfo(server.filePath(QStringLiteral("reboot"))).size(), 0);
        const QStringList ev = server.events();
        // The firmware transfer must be complete before the reboot STOR is even issued, which
        // proves the two uploads are serial and not overlapped.
        const int fw = ev.indexOf(QStringLiteral("RECEIVED www.bin %1").arg(firmware.size()));
        const int rb = ev.indexOf(QStringLiteral("RECEIVED reboot 0"));
        QVERIFY2(fw >= 0 && rb > fw, qPrintable(ev.join('\n')));
        QVERIFY(ev.indexOf(QStringLiteral("CMD STOR reboot")) > fw);
        // The login name is fixed; it comes from none of the fields set by prepare.
        QVERIFY(ev.contains(QStringLiteral("CMD USER tq340")));
        // QUIT comes after Finished has been reported, so it has to be waited for.
        QTRY_VERIFY_WITH_TIMEOUT(server.commands().contains(QStringLiteral("QUIT")), 3000);

        const QString log = capture.joined();
        QVERIFY(
            log.contains(QStringLiteral("FTP STATE:: SHOW FTP STATE %1").arg(int(QFtp::LoggedIn))));
        QVERIFY(log.contains(QStringLiteral("Bytes sended: %1 of %1").arg(firmware.size())));
        QVERIFY2(!log.contains(password), "the password reached the debug output");
    }

    void refusedPassword()
    {
        FtpServer server;
        QVERIFY2(startServer(server), qPrintable(server.errorString()));
        DebugCapture capture;
        UI ui;
        prepare(ui);
        ui.password = QStringLiteral("wrong-one");
        Steps steps(&ui);
        ui.writeBoot();
        QTRY_VERIFY_WITH_TIMEOUT(!steps.errors.isEmpty(), 10000);
        QCOMPARE(steps.errors, QList<int> { UI::LoginFailed });
        QCOMPARE(steps.commands.mid(0, 2), (QList<int> { UI::Connecting, UI::LoggingIn }));
        // Gives any wrongly queued upload time to start before the checks below look for one.
        QTest::qWait(300);
        QVERIFY(!steps.commands.contains(UI::SendingFirmware));
        // A putFileId of zero shows that no upload command was ever queued after the failed login.
        QCOMPARE(ui.putFileId, 0);
        for (const QString &c : server.commands())
            QVERIFY2(!c.startsWith(QLatin1String("STOR")), qPrintable(c));
        QVERIFY(!capture.joined().contains(QStringLiteral("wrong-one")));
    }

    void unreachableBoard_data()
    {
        QTest::addColumn<QString>("host");
        QTest::addColumn<int>("atMost");
        // A host that refuses the connection should fail within 2000 ms.
        QTest::newRow("nothing listening")
            << privatenet::boardAddresses().value(1).toString() << 2000;
        QTest::newRow("packets dropped")
            << privatenet::dropAddress().toString() << Short.connectMs + 2000;
    }
    void unreachableBoard()
    {
        QFETCH(QString, host);
        QFETCH(int, atMost);
        // The Short time-outs are passed in here, unlike the other tests, which keep the shipped
        // ones.
        UI ui(Short);
        prepare(ui);
        ui.host = host;
        Steps steps(&ui);
        QElapsedTimer clock;
        clock.start();
        ui.writeBoot();
        // The wait runs 3000 ms past the bound, so a slow failure still reaches the elapsed check
        // and reports its real time.
        QTRY_VERIFY_WITH_TIMEOUT(!steps.errors.isEmpty(), atMost + 3000);
        QVERIFY2(clock.elapsed() <= atMost, qPrintable(QString::number(clock.elapsed())));
        QCOMPARE(steps.errors, QList<int> { UI::ConnectFailed });
        QCOMPARE(steps.commands.value(0), int(UI::Connecting));
        QVERIFY(!steps.commands.contains(UI::LoggingIn));
    }

    void fileGoneBeforeLogin()
    {
        FtpServer server;
        QVERIFY2(startServer(server), qPrintable(server.errorString()));
        const QString gone = files.filePath(QStringLiteral("gone.bin"));
        QVERIFY(QFile::copy(firmwarePath, gone));
        UI ui;
        prepare(ui);
        ui.path = gone;
        Steps steps(&ui);
        ui.writeBoot();
        // The driver is expected to open the file only after login, so the removal turns into
        // FirmwareFailed and no STOR at all.
        QVERIFY(QFile::remove(gone)); // after writeBoot, long before the login passes
        QTRY_VERIFY_WITH_TIMEOUT(!steps.errors.isEmpty(), 10000);
        QCOMPARE(steps.errors, QList<int> { UI::FirmwareFailed });
        QCOMPARE(steps.commands.mid(0, 2), (QList<int> { UI::Connecting, UI::LoggingIn }));
        QTest::qWait(300);
        QVERIFY(!steps.commands.contains(UI::SendingFirmware));
        QVERIFY(!steps.commands.contains(UI::SendingReboot));
        QVERIFY(!server.hasFile(QStringLiteral("www.bin")));
        QVERIFY(!server.hasFile(QStringLiteral("reboot")));
    }

    // An archive the caller holds in memory is uploaded as it is, and no
    // file is read for it, whatever path says.
    void uploadsHeldBytes_data()
    {
        QTest::addColumn<QString>("path");
        QTest::newRow("no path") << QString();
        QTest::newRow("a path that is gone") << QStringLiteral("/nonexistent/fw.bin");
        QTest::newRow("another file") << QStringLiteral("firmware file");
    }
    void uploadsHeldBytes()
    {
        QFETCH(QString, path);
        FtpServer server;
        QVERIFY2(startServer(server), qPrintable(server.errorString()));
        UI ui;
        prepare(ui);
        // The "firmware file" row swaps in a real file that differs from the held bytes, so the
        // test shows those bytes win over it.
        ui.path = path == QLatin1String("firmware file") ? firmwarePath : path;
        const QByteArray held = randomBytes(300 * 1024 + 5);
        // Both come from the same seed, so they differ by size.
        QVERIFY(held != firmware);
        ui.firmware = held;
        Steps steps(&ui);
        ui.writeBoot();
        QTRY_VERIFY_WITH_TIMEOUT(steps.commands.contains(UI::Finished) || !steps.errors.isEmpty(),
                                 20000);
        QCOMPARE(steps.errors, QList<int>());
        QVERIFY(server.fileContents(QStringLiteral("www.bin")) == held);
        // The reboot file may land on the server just after Finished is reported, hence the retry.
        QTRY_VERIFY_WITH_TIMEOUT(server.hasFile(QStringLiteral("reboot")), 3000);
    }

    void rebootRefused()
    {
        FtpServer server;
        QVERIFY2(startServer(server), qPrintable(server.errorString()));
        // A directory of that name makes the real server refuse the STOR.
        QVERIFY(QDir(server.rootDir()).mkdir(QStringLiteral("reboot")));
        UI ui;
        prepare(ui);
        Steps steps(&ui);
        ui.writeBoot();
        QTRY_VERIFY_WITH_TIMEOUT(!steps.errors.isEmpty(), 15000);
        // The refused reboot is reported after SendingReboot; the firmware already stored stays
        // complete.
        QCOMPARE(steps.errors, QList<int> { UI::RebootFailed });
        QCOMPARE(
            steps.commands.mid(0, 4),
            (QList<int> { UI::Connecting, UI::LoggingIn, UI::SendingFirmware, UI::SendingReboot }));
        QVERIFY(!steps.commands.contains(UI::Finished));
        QVERIFY(server.fileContents(QStringLiteral("www.bin")) == firmware);
    }

    void secondAttemptAfterFailure()
    {
        FtpServer server;
        QVERIFY2(startServer(server), qPrintable(server.errorString()));
        UI ui;
        prepare(ui);
        ui.password = QStringLiteral("typo");
        Steps steps(&ui);
        // As the firmware page does: abort the client on every error.
        connect(&ui, &UI::error, &ui, &UI::closeCon);
        ui.writeBoot();
        QTRY_VERIFY_WITH_TIMEOUT(!steps.errors.isEmpty(), 10000);
        QCOMPARE(steps.errors, QList<int> { UI::LoginFailed });
        // Its id is kept so that the second attempt can be shown to use newer ids.
        const int firstLogin = ui.loginId;
        QTRY_VERIFY_WITH_TIMEOUT(steps.commands.size() >= 3, 3000); // the QUIT
        QCOMPARE(steps.commands.last(), int(UI::OtherCommand));

        steps.commands.clear();
        steps.errors.clear();
        ui.password = password;
        ui.writeBoot();
        // writeBoot queues the new connect at once, with an id above every id from the first
        // attempt.
        QVERIFY(ui.connectId > firstLogin);
        QTRY_VERIFY_WITH_TIMEOUT(steps.commands.contains(UI::Finished) || !steps.errors.isEmpty(),
                                 20000);
        QCOMPARE(steps.errors, QList<int>());
        QCOMPARE(steps.commands.mid(0, 5),
                 (QList<int> { UI::Connecting, UI::LoggingIn, UI::SendingFirmware,
                               UI::SendingReboot, UI::Finished }));
        // Ids rise along the chain of commands, in the order the steps run.
        QVERIFY(ui.loginId > ui.connectId && ui.putFileId > ui.loginId &&
                ui.putRebootId > ui.putFileId);
        QVERIFY(server.fileContents(QStringLiteral("www.bin")) == firmware);
        QTRY_VERIFY_WITH_TIMEOUT(server.hasFile(QStringLiteral("reboot")), 3000);
    }

    void emptyPath()
    {
        UI ui;
        prepare(ui);
        ui.path.clear();
        Steps steps(&ui);
        int started = 0;
        connect(ui.ftp, &QFtp::commandStarted, this, [&] { ++started; });
        ui.writeBoot();
        // The NoFile error arrives synchronously, and the client never starts a command, so no
        // step is reported either.
        QCOMPARE(steps.errors, QList<int> { UI::NoFile }); // before writeBoot returned
        QCOMPARE(ui.connectId, 0);
        // Lets any queued command start before started is checked.
        QTest::qWait(100);
        QCOMPARE(started, 0);
        QVERIFY(steps.commands.isEmpty());
    }

    void chooseFile()
    {
        UI ui;
        ui.path = QStringLiteral("stale");
        QString title;
        ModalScript cancel(5000);
        cancel.expect<QFileDialog>("file dialog", [&title](QFileDialog *fd) {
            title = fd->windowTitle();
            fd->reject();
        });
        ui.chooseFile();
        VERIFY_ANSWERED(cancel);
        QCOMPARE(title, QStringLiteral("Выберите файл прошивки"));
        // Cancelling the dialog clears the stale path, so the next writeBoot fails with NoFile.
        QVERIFY(ui.path.isEmpty());
        Steps steps(&ui);
        ui.writeBoot();
        QCOMPARE(steps.errors, QList<int> { UI::NoFile });

        ModalScript pick(5000);
        pick.expect<QFileDialog>("file dialog",
                                 [this](QFileDialog *fd) { modal::chooseFile(fd, firmwarePath); });
        ui.chooseFile();
        VERIFY_ANSWERED(pick);
        // The paths are compared as QFileInfo, so differences in how the path is spelt do not
        // matter.
        QCOMPARE(QFileInfo(ui.path), QFileInfo(firmwarePath));
    }

    // The driver deleted while the firmware is on its way: the client says
    // nothing more while it goes, and the board is left with a failed
    // transfer, never a complete-looking "www.bin", and no reboot request.
    void destroyedDuringUpload()
    {
        FtpServer server;
        QVERIFY2(startServer(server), qPrintable(server.errorString()));
        // Larger than the socket buffers hold, so that it is still on its way.
        const QString bigPath = files.filePath(QStringLiteral("big.bin"));
        {
            QFile f(bigPath);
            QVERIFY(f.open(QIODevice::WriteOnly));
            // 32 MiB, written in a nested scope so the file is closed before the upload opens it.
            const QByteArray big = randomBytes(32 * 1024 * 1024);
            QCOMPARE(f.write(big), qint64(big.size()));
        }
        // Allocated on the heap because it is deleted through deleteLater during the transfer.
        auto *ui = new UI;
        prepare(*ui);
        ui->path = bigPath;
        bool gone = false;
        int late = 0;
        // The client outlives its parent's connections by a moment: these
        // are its own, and would see anything it sent while being destroyed.
        auto count = [&] {
            if (gone)
                ++late;
        };
        connect(ui->ftp, &QFtp::commandStarted, this, count);
        connect(ui->ftp, &QFtp::commandFinished, this, count);
        connect(ui->ftp, &QFtp::stateChanged, this, count);
        // The first progress signal schedules the deletion while data is still being sent.
        connect(ui->ftp, &QFtp::dataTransferProgress, this, [&] {
            count();
            ui->deleteLater();
        });
        // From here on any signal from the client counts as late, and the count must stay at zero.
        connect(ui, &QObject::destroyed, this, [&] { gone = true; });
        ui->writeBoot();
        QTRY_VERIFY_WITH_TIMEOUT(gone, 20000);
        QCOMPARE(late, 0);

        QTRY_VERIFY_WITH_TIMEOUT(!server.lastTransfer(QStringLiteral("www.bin")).isEmpty(), 10000);
        const QString verdict = server.lastTransfer(QStringLiteral("www.bin"));
        QVERIFY2(verdict.startsWith(QLatin1String("completed=0 ")), qPrintable(verdict));
        QTRY_VERIFY_WITH_TIMEOUT(server.commands().contains(QStringLiteral("ABOR")), 5000);
        QVERIFY(!server.commands().contains(QStringLiteral("STOR reboot")));
        QVERIFY(!server.hasFile(QStringLiteral("reboot")));
    }
};

LT_PROGRAM_TEST_MAIN(TestUi)
#include "tst_ui.moc"
