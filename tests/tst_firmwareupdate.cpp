// A firmware update end to end: the board's row in the main window, the
// settings dialog's firmware page, a real FTP server on the board's port 21
// and the simulated board that watches the discovery requests.
#include "app/mainwindow.h"
#include "settings/editor.h"
#include "settings/ftppass.h"
#include "support/boardwindow.h"
#include "support/debugcapture.h"
#include "support/findchild.h"
#include "support/firmwarelog.h"
#include "support/firmwarezip.h"
#include "support/ftpserver.h"
#include "support/modalscript.h"
#include "support/privatenet.h"
#include "support/programmain.h"
#include "support/simboard.h"

#include <QAbstractButton>
#include <QFileDialog>
#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>
#include <QPushButton>
#include <QSignalSpy>
#include <QTabWidget>
#include <QTemporaryDir>
#include <QTextBrowser>
#include <QtTest>

using namespace boardwindow;

namespace {

const quint64 boardMac = 0x0012A3B4C5D6ull;
const QString ftpPassword = QStringLiteral("Upl0ad-Key!9");
const QString badPassword = QStringLiteral("wrong-Key-1x");
const int cycleMs = 100; // discovery period for the test

} // namespace

class tst_FirmwareUpdate : public QObject
{
    Q_OBJECT
private slots:
    void initTestCase();
    void cleanupTestCase();
    void init();
    void cleanup();
    void upload();
    void wrongPassword();

private:
    // The first answers of every run: open the page, choose the archive,
    // press "Обновить" and type password.
    void chooseAndStart(ModalScript &script, const QString &password);

    // Every message while the tests run, to prove that no password goes there.
    std::unique_ptr<DebugCapture> messages;
    QTemporaryDir files;
    QString archivePath;
    QByteArray archive;
    SimBoard *sim = nullptr;
    FtpServer *server = nullptr;
    MainWindow *window = nullptr;
    // What the window sends, with the marks "opened" (the settings dialog is
    // up) and the test's own.
    SendLog *sent = nullptr;
};

void tst_FirmwareUpdate::initTestCase()
{
    privatenet::requirePrivateNetwork();
    messages = std::make_unique<DebugCapture>();
    QVERIFY(files.isValid());
    archive = firmwarezip::validArchive(QStringLiteral("1.61"));
    archivePath = files.filePath("www-1.61.bin");
    QVERIFY(firmwarezip::writeFile(archivePath, archive));
}

void tst_FirmwareUpdate::cleanupTestCase()
{
    messages->stop();
    QVERIFY(!messages->containing(QStringLiteral("FTP COMMAND")).isEmpty());
    for (const QString &pw : { ftpPassword, badPassword })
        QVERIFY2(messages->containing(pw).isEmpty(),
                 qPrintable(messages->containing(pw).join('\n')));
}

void tst_FirmwareUpdate::init()
{
    const QHostAddress at = privatenet::boardAddresses().at(0);
    sim = new SimBoard;
    QVERIFY(sim->start());
    QVERIFY(sim->addBoard("b", boardMac, at, payload(at, "E")));
    server = new FtpServer;
    QVERIFY2(server->start(FtpServer::onBoard(at, ftpPassword)), qPrintable(server->errorString()));

    window = new MainWindow;
    // The FTP server answers the probe on port 21.
    sent = new SendLog(*window);
    showWithOneRow(*window, cycleMs, reachableText, 5000);
}

void tst_FirmwareUpdate::cleanup()
{
    delete sent;
    sent = nullptr;
    delete window;
    window = nullptr;
    delete server;
    server = nullptr;
    delete sim;
    sim = nullptr;
}

void tst_FirmwareUpdate::chooseAndStart(ModalScript &script, const QString &password)
{
    modal::startUpload(script, archivePath, password, [this](editor *) { sent->mark("opened"); });
}

void tst_FirmwareUpdate::upload()
{
    ModalScript script(20000);
    chooseAndStart(script, ftpPassword);

    QString statusAtBox;
    BoxSeen box;
    int dialogResult = -1;
    bool firmwareMode = false;
    int ticksWithBox = 0;
    script.expectBox("success box", &box, [&](QMessageBox *) {
        sent->mark("box");
        statusAtBox = status(*window);
        if (window->editorDialog) {
            dialogResult = window->editorDialog->result();
            firmwareMode = window->editorDialog->firmwareMode;
        }
        // Keep the box open over several ticks of the discovery timer.
        QSignalSpy ticks(&window->timer, &QTimer::timeout);
        QElapsedTimer waited;
        waited.start();
        while (ticks.count() < 5 && waited.elapsed() < 10000)
            QTest::qWait(cycleMs);
        ticksWithBox = ticks.count();
        sent->mark("closed");
    });

    doubleClickRow(*window, 0, 1);
    VERIFY_ANSWERED(script);
    QVERIFY(window->editorDialog == nullptr);

    QCOMPARE(dialogResult, int(QDialog::Accepted));
    QVERIFY(firmwareMode);
    QVERIFY2(statusAtBox.startsWith(QStringLiteral("Идет перезагрузка")), qPrintable(statusAtBox));
    QCOMPARE(box.title, QStringLiteral("Обновление ПО"));
    QCOMPARE(box.text, QStringLiteral("Версия ПО успешно обновлена!"));
    QCOMPARE(box.buttons, QMessageBox::StandardButtons(QMessageBox::Ok));

    // The board holds the archive byte for byte, then the empty reboot request.
    QCOMPARE(server->fileContents("www.bin"), archive);
    QVERIFY(server->hasFile("reboot"));
    QCOMPARE(QFileInfo(server->filePath("reboot")).size(), 0);
    const QStringList commands = server->commands();
    QVERIFY(commands.contains("USER tq340"));
    QVERIFY(commands.indexOf("STOR reboot") > commands.indexOf("STOR www.bin"));

    // Discovery stands still from the double click until the box is
    // closed, over the timer's ticks, and resumes after it.
    QVERIFY(ticksWithBox >= 5);
    QVERIFY(sent->requests(QString(), "opened") > 0);
    QCOMPARE(sent->requests("opened", "closed"), 0);
    QTRY_VERIFY_WITH_TIMEOUT(sent->requests("closed") > 0, 5000);
    // And the boards get them: every request sent, the constructor's too.
    const int total = sent->requests() + 1;
    QTRY_VERIFY_WITH_TIMEOUT(discoveryRequests(*sim) >= total, 5000);
}

void tst_FirmwareUpdate::wrongPassword()
{
    ModalScript script(20000);
    chooseAndStart(script, badPassword);

    QStringList lines;
    bool unlocked = false;
    script.expect<editor>("settings dialog after the failure", [&](editor *e) {
        auto *log = child<QTextBrowser>(e, "log");
        auto *refresh = child<QPushButton>(e, "refresh");
        QElapsedTimer waited;
        waited.start();
        while (waited.elapsed() < 10000 && !refresh->isEnabled())
            QTest::qWait(10);
        lines = firmwareLogLines(log);
        unlocked = refresh->isEnabled() && child<QPushButton>(e, "chooseFile")->isEnabled() &&
            child<QPushButton>(e, "cancel2")->isEnabled() && child(e, "tab")->isEnabled() &&
            child(e, "ftpMovie")->isHidden();
        QTest::qWait(100); // the closing QUIT
        sent->mark("cancel");
        child<QPushButton>(e, "cancel2")->click();
    });

    doubleClickRow(*window, 0, 1);
    VERIFY_ANSWERED(script);
    QVERIFY(window->editorDialog == nullptr);

    QCOMPARE(lines,
             (QStringList { "Подключение...", "green:Подключение установлено.", "Авторизация...",
                            "red:Ошибка авторизации. Введите верный пароль." }));
    QVERIFY(unlocked);
    QVERIFY(!server->hasFile("www.bin"));
    QVERIFY(!server->hasFile("reboot"));
    for (const QString &c : server->commands())
        QVERIFY2(!c.startsWith("STOR"), qPrintable(c));
    // Rejected: the board keeps its state, discovery goes on.
    QCOMPARE(status(*window), reachableText);
    QCOMPARE(sent->requests("opened", "cancel"), 0);
    QTRY_VERIFY_WITH_TIMEOUT(sent->requests("cancel") > 0, 5000);
}

LT_PROGRAM_TEST_MAIN(tst_FirmwareUpdate)
#include "tst_firmwareupdate.moc"
