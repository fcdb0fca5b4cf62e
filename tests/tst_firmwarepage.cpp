// The firmware page of the settings dialog against a real FTP server on the
// board side of the private test network.
#include "board/deviceinfo.h"
#include "settings/editor.h"
#include "settings/ftppass.h"
#include "settings/ui.h"
#include "support/debugcapture.h"
#include "support/findchild.h"
#include "support/firmwarelog.h"
#include "support/firmwarezip.h"
#include "support/ftpserver.h"
#include "support/modalscript.h"
#include "support/privatenet.h"
#include "support/programmain.h"

#include <QAbstractButton>
#include <QDir>
#include <QFileDialog>
#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>
#include <QPointer>
#include <QProcess>
#include <QPushButton>
#include <QRandomGenerator>
#include <QScreen>
#include <QTabWidget>
#include <QTemporaryDir>
#include <QTextBrowser>
#include <QtTest>

#include <memory>

namespace {

// Password the board's FTP server accepts, given to FtpServer::onBoard in initTestCase;
// cleanupTestCase fails if it or wrongPassword turns up in any captured message.
const QString rightPassword = QStringLiteral("Fw-s3cret!77");
const QString wrongPassword = QStringLiteral("not-the-Pa55word");

// One snapshot of the page, taken by the note lambda in upload() at each driver signal: step holds
// the UI::command value, or 100 plus the UI::error value, and the flags say whether each control
// was enabled and whether the movie label was not hidden.
struct Lock
{
    int step;
    bool cancel2, chooseFile, refresh, tab, movieVisible;
};

// The lines of a successful upload up to the reboot request.
QStringList successLines()
{
    // Compared whole against firmwareLogLines with QCOMPARE, so order and count matter; the
    // "reboot refused" row of upload_data appends its red line after these seven.
    return { "Подключение...",
             "green:Подключение установлено.",
             "Авторизация...",
             "green:Авторизация пройдена.",
             "Загрузка новой версии ПО...",
             "green:Версия по успешно загружена.",
             "Перезагрузка устройства..." };
}

} // namespace

// Each test function opens its own editor against the one FtpServer started in initTestCase, and
// init empties the server's root before every function, so files left by one upload never satisfy
// the checks of the next.
class tst_FirmwarePage : public QObject
{
    Q_OBJECT
private slots:
    void initTestCase();
    void cleanupTestCase();
    // Runs before each test function and before each data row.
    void init();

    void archiveShown_data();
    void archiveShown();
    void pathLabel();
    void refreshWithoutFile_data();
    void refreshWithoutFile();
    void passwordCancelled();
    void upload_data();
    void upload();
    void secondAttemptBelowFirst();
    void closedDuringUpload_data();
    void closedDuringUpload();

private:
    // Builds a fresh top-level editor for one reachable device at ip and shows it on the tab at
    // index 1, where all the controls these tests use sit.
    std::unique_ptr<editor> openEditor(const QString &ip);
    // Writes bytes into the shared temporary directory; a failed write ends the whole run through
    // qFatal instead of failing one test.
    QString writeArchive(const QString &name, const QByteArray &bytes);
    // Picks path through the page's file dialog; empty path cancels.
    void choose(editor *dlg, const QString &path);
    // Presses "Обновить" and answers the password prompt with password.
    void startUpload(editor *dlg, const QString &password);
    void screenshot(QWidget *w, const QString &name);

    // Every message while the tests run, to prove that no password goes there.
    std::unique_ptr<DebugCapture> messages;
    // The XXXXXX part is replaced with random characters, and the directory and everything written
    // into it is removed when the test object is destroyed.
    QTemporaryDir files { QStringLiteral("/tmp/fwp-XXXXXX") };
    QByteArray validBytes;
    QString validPath;
    // A valid archive too large to be on the board before it can be stopped.
    QString bigPath;
    // One server for the whole run; its command list grows across tests, so each test compares
    // only the commands after a count it takes first.
    FtpServer server;
    QHostAddress boardAddress;
    QHostAddress silentAddress; // nothing listens on its port 21
    QString shotDir;
};

void tst_FirmwarePage::initTestCase()
{
    // Checked first, so the run stops before anything touches a network that is not the private
    // test one.
    privatenet::requirePrivateNetwork();
    // Started before the dialogs exist, so every message from the whole run is captured.
    messages = std::make_unique<DebugCapture>();
    QVERIFY(files.isValid());
    // Left empty, it turns screenshot() into a no-op.
    shotDir = qEnvironmentVariable("LT_SCREENSHOT_DIR");

    validBytes = firmwarezip::validArchive(QStringLiteral("1.52"));
    validPath = writeArchive(QStringLiteral("www-1.52.bin"), validBytes);
    // The big archive is the valid one's required names with version 1.53 plus a 32 MiB filler
    // entry: 33554432 bytes, filled as 8388608 quint32 words.
    QList<firmwarezip::Entry> entries =
        firmwarezip::named(firmwarezip::requiredNames() << "www/version/1.53");
    QByteArray filler(32 * 1024 * 1024, Qt::Uninitialized);
    // Fixed seed 8 gives the same filler bytes on each run, and pseudo-random data does not shrink
    // if the archive is compressed.
    QRandomGenerator(8).fillRange(reinterpret_cast<quint32 *>(filler.data()), filler.size() / 4);
    entries.append({ "www/filler.dat", filler });
    bigPath = writeArchive(QStringLiteral("www-1.53-big.bin"), firmwarezip::build(entries));

    // At least two addresses are needed: the first hosts the FTP server, the second serves the
    // "unreachable board" row.
    const QList<QHostAddress> addrs = privatenet::boardAddresses();
    QVERIFY(addrs.size() >= 2);
    boardAddress = addrs.at(0);
    silentAddress = addrs.at(1);

    // The failure message carries the server's own error text.
    QVERIFY2(server.start(FtpServer::onBoard(boardAddress, rightPassword)),
             qPrintable(server.errorString()));
}

void tst_FirmwarePage::cleanupTestCase()
{
    // Stopped before checking, so the checks see a fixed list.
    messages->stop();
    // A capture that recorded nothing would let the password check below pass trivially.
    QVERIFY(!messages->lines().isEmpty());
    for (const QString &pw : { rightPassword, wrongPassword })
        QVERIFY2(messages->containing(pw).isEmpty(),
                 qPrintable(messages->containing(pw).join('\n')));
}

void tst_FirmwarePage::init()
{
    // Every upload starts on an empty board.
    QDir root(server.rootDir());
    // Directories go through removeRecursively and other entries through QFile::remove, which also
    // clears the directory a "blocked" row of upload_data leaves behind.
    for (const QFileInfo &fi : root.entryInfoList(QDir::NoDotAndDotDot | QDir::AllEntries)) {
        if (fi.isDir())
            QDir(fi.filePath()).removeRecursively();
        else
            QFile::remove(fi.filePath());
    }
}

std::unique_ptr<editor> tst_FirmwarePage::openEditor(const QString &ip)
{
    // No parent; the returned unique_ptr owns the dialog, and closedDuringUpload releases it to
    // deleteLater.
    auto dlg = std::make_unique<editor>(nullptr);
    dlg->rowNumber = 1;
    DeviceInfo d;
    d.valid = true;
    d.ip = ip;
    d.mask = QStringLiteral("255.255.255.0");
    d.gate = QStringLiteral("10.77.0.1");
    d.name = QStringLiteral("Board");
    d.devicetype = QStringLiteral("TQ-340/e");
    d.macText = QStringLiteral("0-1a-2b-3c-4d-5e");
    // The same address as macText, written as a number.
    d.macNum = 0x001a2b3c4d5eULL;
    d.version = QStringLiteral("1.50");
    d.state = Reachable;
    // The device is set before show(), so the dialog first appears with its data.
    dlg->setDevice(d);
    dlg->show();
    // Index 1 is chosen after show(); every later lookup of page controls goes through the dialog.
    child<QTabWidget>(dlg.get(), "tabWidget")->setCurrentIndex(1);
    return dlg;
}

QString tst_FirmwarePage::writeArchive(const QString &name, const QByteArray &bytes)
{
    const QString path = files.filePath(name);
    if (!firmwarezip::writeFile(path, bytes))
        qFatal("cannot write %s", qPrintable(path));
    return path;
}

// The handler records the caption and filters into locals; they are compared only after
// VERIFY_ANSWERED confirms the dialog was met and answered.
void tst_FirmwarePage::choose(editor *dlg, const QString &path)
{
    ModalScript script;
    QString caption;
    QStringList filters;
    script.expect<QFileDialog>("file dialog", [&](QFileDialog *fd) {
        caption = fd->windowTitle();
        filters = fd->nameFilters();
        // The file dialog must be parented to the editor, not opened as a separate window.
        QCOMPARE(fd->parentWidget(), static_cast<QWidget *>(dlg));
        modal::chooseFile(fd, path);
    });
    child<QPushButton>(dlg, "chooseFile")->click();
    VERIFY_ANSWERED(script);
    QCOMPARE(caption, QStringLiteral("Выберите файл обновления ПО"));
    QCOMPARE(filters, QStringList { "*.bin" });
}

// The text is typed with key clicks into the "pass" field, so the prompt handles it as input, and
// the field must mask it.
void tst_FirmwarePage::startUpload(editor *dlg, const QString &password)
{
    ModalScript script;
    script.expect<ftpPass>("password dialog", [&](ftpPass *p) {
        QCOMPARE(p->parentWidget(), static_cast<QWidget *>(dlg));
        QCOMPARE(p->windowTitle(), QStringLiteral("Введите пароль"));
        auto *edit = p->findChild<QLineEdit *>("pass");
        QCOMPARE(edit->echoMode(), QLineEdit::Password);
        QTest::keyClicks(edit, password);
        p->findChild<QPushButton *>("ok")->click();
    });
    child<QPushButton>(dlg, "refresh")->click();
    VERIFY_ANSWERED(script);
}

// Does nothing when LT_SCREENSHOT_DIR is unset; otherwise it saves the widget's own rendering and,
// with a display, a capture of the whole screen.
void tst_FirmwarePage::screenshot(QWidget *w, const QString &name)
{
    if (shotDir.isEmpty())
        return;
    QDir().mkpath(shotDir);
    w->grab().save(shotDir + "/" + name + ".png");
    // Under Xvfb also the screen as the X server shows it (ImageMagick).
    if (!qEnvironmentVariableIsEmpty("DISPLAY")) {
        // Repainted first, so the screen capture shows the widget's current state.
        w->repaint();
        // QProcess::execute blocks until the ImageMagick import command exits.
        QProcess::execute("import", { "-window", "root", shotDir + "/" + name + "-screen.png" });
    }
}

// For each archive: the markup the version label must show and the dialog's fileOk flag after
// choosing it.
void tst_FirmwarePage::archiveShown_data()
{
    QTest::addColumn<QByteArray>("bytes");
    QTest::addColumn<QString>("versionText");
    QTest::addColumn<bool>("ok");

    const QString bad = "<font color='#f00'>Неверный файл</font>";
    QTest::newRow("valid") << firmwarezip::validArchive("2.0.7")
                           << "<font color='#090'>2.0.7</font>" << true;
    // The required names plus www/server, with no version entry: accepted, with an empty green
    // version.
    QTest::newRow("six without a version")
        << firmwarezip::build(firmwarezip::named(firmwarezip::requiredNames() << "www/server"))
        << "<font color='#090'></font>" << true;
    // Two version entries make the archive invalid even though every required name is there.
    QTest::newRow("two versions") << firmwarezip::build(firmwarezip::named(
                                         firmwarezip::requiredNames() << "www/version/1.0"
                                                                      << "www/version/1.1"))
                                  << bad << false;
    // First half of the valid archive.
    QTest::newRow("truncated") << validBytes.left(validBytes.size() / 2) << bad << false;
    QTest::newRow("empty file") << QByteArray() << bad << false;
    QTest::newRow("no zip") << QByteArray("plain text\n") << bad << false;
}

// Before any choice the label reports no file and fileOk is false; after choosing, path, label and
// flag follow the data row.
void tst_FirmwarePage::archiveShown()
{
    QFETCH(QByteArray, bytes);
    QFETCH(QString, versionText);
    QFETCH(bool, ok);

    auto dlg = openEditor(boardAddress.toString());
    auto *version = child<QLabel>(dlg.get(), "version");
    QCOMPARE(version->text(), QStringLiteral("<font color='#f00'>Файл не выбран</font>"));
    QVERIFY(!dlg->fileOk);

    const QString path = writeArchive(QStringLiteral("shown.bin"), bytes);
    choose(dlg.get(), path);
    QCOMPARE(dlg->firmwarePath, path);
    QCOMPARE(version->text(), versionText);
    QCOMPARE(dlg->fileOk, ok);
    // The check leaves the file as it was.
    QFile f(path);
    QVERIFY(f.open(QIODevice::ReadOnly));
    QCOMPARE(f.readAll(), bytes);
}

// Paths up to 30 characters are shown whole; longer ones are shortened to "..." plus their last 27
// characters, with the full path always in the tooltip.
void tst_FirmwarePage::pathLabel()
{
    QTemporaryDir dir(QStringLiteral("/tmp/f-XXXXXX"));
    QVERIFY(dir.isValid());
    const QString base = dir.path() + "/";
    // The template gives a base of 14 characters, "/tmp/f-" plus six plus "/", so p30 is 14 + 12
    // 'a' + ".bin" = 30, and p31 is 14 + 13 'b' + 4 = 31.
    const QString p30 = base + QString(30 - base.size() - 4, 'a') + ".bin";
    const QString p31 = base + QString(31 - base.size() - 4, 'b') + ".bin";
    QCOMPARE(p30.size(), 30);
    QCOMPARE(p31.size(), 31);
    QVERIFY(firmwarezip::writeFile(p30, validBytes));
    QVERIFY(firmwarezip::writeFile(p31, validBytes));
    // 14 + 12 = 26 characters, under the 30 limit, so the label shows it unshortened; its content
    // "no zip" makes it invalid.
    const QString markup = base + "<b>fw<i>.bin";
    QVERIFY(firmwarezip::writeFile(markup, "no zip"));

    auto dlg = openEditor(boardAddress.toString());
    auto *label = child<QLabel>(dlg.get(), "filePath");
    auto *version = child<QLabel>(dlg.get(), "version");

    choose(dlg.get(), p30);
    QCOMPARE(label->text(), p30);
    QCOMPARE(label->toolTip(), p30);

    choose(dlg.get(), p31);
    QCOMPARE(label->text(), "..." + p31.right(27));
    QCOMPARE(label->text().size(), 30);
    QCOMPARE(label->toolTip(), p31);
    QVERIFY(dlg->fileOk);

    // A cancelled choice keeps the last one, ready to upload.
    const QString shownVersion = version->text();
    // An empty path cancels the dialog.
    choose(dlg.get(), QString());
    QCOMPARE(dlg->firmwarePath, p31);
    QCOMPARE(label->text(), "..." + p31.right(27));
    QCOMPARE(label->toolTip(), p31);
    QCOMPARE(version->text(), shownVersion);
    QVERIFY(dlg->fileOk);

    // A later bad choice replaces it; its name is shown as it is, not as markup.
    choose(dlg.get(), markup);
    QCOMPARE(dlg->firmwarePath, markup);
    QVERIFY(markup.size() <= 30);
    QCOMPARE(label->text(), markup);
    QCOMPARE(label->textFormat(), Qt::PlainText);
    QCOMPARE(version->text(), QStringLiteral("<font color='#f00'>Неверный файл</font>"));
    QVERIFY(!dlg->fileOk);
}

// A null QByteArray marks "nothing chosen"; the other row chooses an invalid file first.
void tst_FirmwarePage::refreshWithoutFile_data()
{
    QTest::addColumn<QByteArray>("chosen"); // null: nothing chosen
    QTest::newRow("nothing chosen") << QByteArray();
    QTest::newRow("bad file chosen") << QByteArray("no zip");
}

// Pressing "refresh" without a valid file sets firmwareMode, shows only a warning box and leaves
// the page usable, the log empty and the server untouched.
void tst_FirmwarePage::refreshWithoutFile()
{
    QFETCH(QByteArray, chosen);
    auto dlg = openEditor(boardAddress.toString());
    if (!chosen.isNull())
        choose(dlg.get(), writeArchive("bad.bin", chosen));
    QVERIFY(!dlg->firmwareMode);

    ModalScript script;
    BoxSeen box;
    script.expectBox("warning box", &box);
    const int before = server.commands().size();
    child<QPushButton>(dlg.get(), "refresh")->click();
    VERIFY_ANSWERED(script);
    QCOMPARE(box.title, QStringLiteral("Некорректный файл ПО"));
    QCOMPARE(box.text, QStringLiteral("Выберите верный файл обновления ПО."));
    QCOMPARE(box.buttons, QMessageBox::StandardButtons(QMessageBox::Ok));
    QCOMPARE(box.icon, QMessageBox::Warning);
    QVERIFY(dlg->firmwareMode);
    QVERIFY(dlg->isVisible());
    QVERIFY(child<QPushButton>(dlg.get(), "refresh")->isEnabled());
    QVERIFY(firmwareLogLines(child<QTextBrowser>(dlg.get(), "log")).isEmpty());
    // Gives a stray connection time to reach the server before its command count is compared.
    QTest::qWait(50);
    QCOMPARE(server.commands().size(), before);
}

// Cancelling the password prompt must send nothing to the server, write no log line and leave the
// page unlocked.
void tst_FirmwarePage::passwordCancelled()
{
    auto dlg = openEditor(boardAddress.toString());
    choose(dlg.get(), validPath);
    ModalScript script;
    script.expect<ftpPass>("password dialog",
                           [](ftpPass *p) { p->findChild<QPushButton *>("cancel")->click(); });
    const int before = server.commands().size();
    child<QPushButton>(dlg.get(), "refresh")->click();
    // The script must have run to its end when click() returns.
    QVERIFY(script.finished());
    QVERIFY(dlg->findChildren<ftpPass *>().isEmpty()); // deleted after its run
    QVERIFY(child<QPushButton>(dlg.get(), "refresh")->isEnabled());
    QVERIFY(!child<QLabel>(dlg.get(), "ftpMovie")->isVisible());
    // A longer wait than in refreshWithoutFile before the command count is compared.
    QTest::qWait(100);
    QCOMPARE(server.commands().size(), before);
    QVERIFY(firmwareLogLines(child<QTextBrowser>(dlg.get(), "log")).isEmpty());
}

void tst_FirmwarePage::upload_data()
{
    QTest::addColumn<bool>("reachable");
    QTest::addColumn<QString>("blocked"); // a directory of that name is in the way
    QTest::addColumn<QString>("password");
    QTest::addColumn<QStringList>("lines");
    QTest::addColumn<bool>("accepted");
    QTest::addColumn<bool>("firmwareStored");

    QTest::newRow("success") << true << "" << rightPassword << successLines() << true << true;
    QTest::newRow("wrong password")
        << true << "" << wrongPassword
        << QStringList { "Подключение...", "green:Подключение установлено.", "Авторизация...",
                         "red:Ошибка авторизации. Введите верный пароль." }
        << false << false;
    QTest::newRow("unreachable board")
        << false << "" << rightPassword
        << QStringList { "Подключение...",
                         "red:Ошибка подключения. Проверьте наличие устройства в сети." }
        << false << false;
    QTest::newRow("firmware refused")
        << true << "www.bin" << rightPassword
        << QStringList { "Подключение...",
                         "green:Подключение установлено.",
                         "Авторизация...",
                         "green:Авторизация пройдена.",
                         "Загрузка новой версии ПО...",
                         "red:Ошибка загрузки новой версии ПО. Попробуйте еще раз." }
        << false << false;
    // The firmware is stored but the reboot request fails, so the dialog stays open with
    // firmwareStored true and accepted false.
    QTest::newRow("reboot refused") << true << "reboot" << rightPassword
                                    << successLines() +
            QStringList { "red:Ошибка перезагрузки. Изменения будут приняты, когда "
                          "устройство будет перезагружено." }
                                    << false << true;
}

void tst_FirmwarePage::upload()
{
    QFETCH(bool, reachable);
    QFETCH(QString, blocked);
    QFETCH(QString, password);
    QFETCH(QStringList, lines);
    QFETCH(bool, accepted);
    QFETCH(bool, firmwareStored);

    if (!blocked.isEmpty()) // a directory in the way makes the board refuse the file
        QVERIFY(QDir(server.rootDir()).mkdir(blocked));

    // The unreachable row points the dialog at the second address, where nothing listens on port
    // 21.
    auto dlg = openEditor((reachable ? boardAddress : silentAddress).toString());
    choose(dlg.get(), validPath);
    auto *log = child<QTextBrowser>(dlg.get(), "log");
    auto *refresh = child<QPushButton>(dlg.get(), "refresh");
    // From here on, choose names this button, not the member function; the member was already
    // called above.
    auto *choose = child<QPushButton>(dlg.get(), "chooseFile");
    auto *cancel2 = child<QPushButton>(dlg.get(), "cancel2");
    auto *tab = child<QWidget>(dlg.get(), "tab");
    auto *tab2 = child<QWidget>(dlg.get(), "tab_2");
    auto *movie = child<QLabel>(dlg.get(), "ftpMovie");
    screenshot(dlg.get(), QString("%1-before").arg(QTest::currentDataTag()));

    // How the page looks at each step; the dialog's own slots run first.
    QList<Lock> locks;
    bool errored = false;
    // Errors are recorded as 100 + n, and the checks below tell them apart from command steps by
    // step >= 100.
    auto note = [&](int step) {
        locks.append({ step, cancel2->isEnabled(), choose->isEnabled(), refresh->isEnabled(),
                       tab->isEnabled(), !movie->isHidden() });
    };
    // Qt calls slots connected to one signal in connection order, and these are connected after
    // openEditor, so each snapshot sees the page as the dialog's slots left it.
    connect(dlg->ftpDriver, &UI::command, this, [&](int n) {
        note(n);
        if (n == UI::SendingFirmware)
            screenshot(dlg.get(), QString("%1-during").arg(QTest::currentDataTag()));
    });
    connect(dlg->ftpDriver, &UI::error, this, [&](int n) {
        note(100 + n);
        errored = true;
    });

    // Only commands after this count belong to this row.
    const int commandsBefore = server.commands().size();
    startUpload(dlg.get(), password);
    // The page is already locked when startUpload returns.
    QVERIFY(!refresh->isEnabled());
    QVERIFY(movie->isVisible());
    // Ends on the first error or when a successful upload closes the dialog, with at most 15
    // seconds allowed.
    QTRY_VERIFY_WITH_TIMEOUT(errored || !dlg->isVisible(), 15000);
    // Let the closing QUIT go through before looking at the board.
    QTest::qWait(100);
    screenshot(dlg.get(), QString("%1-after").arg(QTest::currentDataTag()));

    QCOMPARE(firmwareLogLines(log), lines);
    // Accepted means both an Accepted result and a hidden dialog.
    QCOMPARE(dlg->result() == QDialog::Accepted && !dlg->isVisible(), accepted);
    QVERIFY(dlg->firmwareMode);
    QVERIFY(tab2->isEnabled()); // the page with its log stays usable

    // Locked at every step of the upload.
    QVERIFY(!locks.isEmpty());
    for (const Lock &l : locks) {
        // UI::OtherCommand snapshots are skipped along with error snapshots.
        if (l.step == UI::OtherCommand || l.step >= 100)
            continue; // the closing QUIT comes after an error has unlocked the page
        QVERIFY2(!l.cancel2 && !l.chooseFile && !l.refresh && !l.tab && l.movieVisible,
                 qPrintable(QString("step %1: %2 %3 %4 %5 %6")
                                .arg(l.step)
                                .arg(l.cancel2)
                                .arg(l.chooseFile)
                                .arg(l.refresh)
                                .arg(l.tab)
                                .arg(l.movieVisible)));
    }
    if (accepted) {
        // Closed with the page still locked; the main window takes over.
        QVERIFY(!refresh->isEnabled());
    } else {
        // Searched from the end, so the snapshot belongs to the last error, taken after the
        // dialog's own error slot had unlocked the page.
        auto error = std::find_if(locks.crbegin(), locks.crend(),
                                  [](const Lock &l) { return l.step >= 100; });
        QVERIFY(error != locks.crend());
        const Lock &last = *error; // right after the error line
        QVERIFY(last.cancel2 && last.chooseFile && last.refresh && last.tab && !last.movieVisible);
        QVERIFY(refresh->isEnabled() && choose->isEnabled() && cancel2->isEnabled());
        QVERIFY(tab->isEnabled());
        QVERIFY(!movie->isVisible());
    }

    const QStringList commands = server.commands().mid(commandsBefore);
    // In the "reboot refused" row the firmware must arrive intact even though the upload fails
    // later.
    if (firmwareStored) {
        QCOMPARE(server.fileContents("www.bin"), validBytes);
        QVERIFY(commands.indexOf("STOR www.bin") >= 0);
    } else {
        QVERIFY(!QFileInfo(server.filePath("www.bin")).isFile());
        QCOMPARE(commands.contains("STOR www.bin"), blocked == "www.bin");
    }
    // A successful run stores an empty reboot file, and its STOR comes after the firmware's.
    if (accepted) {
        QVERIFY(server.hasFile("reboot"));
        QCOMPARE(QFileInfo(server.filePath("reboot")).size(), 0);
        QVERIFY(commands.indexOf("STOR reboot") > commands.indexOf("STOR www.bin"));
    } else if (blocked != "reboot") {
        QVERIFY(!server.hasFile("reboot"));
        QVERIFY(!commands.contains("STOR reboot"));
    }
}

// Two uploads in one dialog: the log keeps the first attempt's lines and appends the second's
// after them.
void tst_FirmwarePage::secondAttemptBelowFirst()
{
    auto dlg = openEditor(boardAddress.toString());
    choose(dlg.get(), validPath);
    auto *log = child<QTextBrowser>(dlg.get(), "log");
    auto *refresh = child<QPushButton>(dlg.get(), "refresh");

    const QStringList first = { "Подключение...", "green:Подключение установлено.",
                                "Авторизация...",
                                "red:Ошибка авторизации. Введите верный пароль." };
    startUpload(dlg.get(), wrongPassword);
    // Up to 10 seconds for the failed attempt's lines.
    QTRY_COMPARE_WITH_TIMEOUT(firmwareLogLines(log), first, 10000);
    QTRY_VERIFY(refresh->isEnabled());
    QVERIFY(!server.hasFile("www.bin"));

    // A new prompt starts empty: the typed text is the whole password.
    startUpload(dlg.get(), rightPassword);
    // A successful second attempt closes the dialog with Accepted.
    QTRY_VERIFY_WITH_TIMEOUT(!dlg->isVisible(), 15000);
    QCOMPARE(dlg->result(), int(QDialog::Accepted));
    QCOMPARE(firmwareLogLines(log), first + successLines());
    QTRY_VERIFY(server.hasFile("reboot"));
    QCOMPARE(server.fileContents("www.bin"), validBytes);
}

// inTransfer ends the dialog on the first transfer progress of the big archive; otherwise it ends
// when the driver reports Connecting.
void tst_FirmwarePage::closedDuringUpload_data()
{
    QTest::addColumn<bool>("inTransfer"); // else while connecting
    QTest::addColumn<QString>("how");
    QTest::newRow("connecting, close button") << false << "close";
    QTest::newRow("sending firmware, close button") << true << "close";
    QTest::newRow("sending firmware, Escape") << true << "escape";
    QTest::newRow("sending firmware, reject") << true << "reject";
    QTest::newRow("sending firmware, deleted") << true << "delete";
}

// The dialog ended while an upload runs stops the upload at once: the board
// is left with a failed transfer and no reboot request, and nothing of the
// dialog changes afterwards, though it is kept alive here until the driver
// has reported the end of its upload.
void tst_FirmwarePage::closedDuringUpload()
{
    QFETCH(bool, inTransfer);
    QFETCH(QString, how);
    auto dlg = openEditor(boardAddress.toString());
    choose(dlg.get(), inTransfer ? bigPath : validPath);
    auto *log = child<QTextBrowser>(dlg.get(), "log");
    auto *refresh = child<QPushButton>(dlg.get(), "refresh");
    // Kept in a plain pointer because the "delete" row releases dlg.
    UI *driver = dlg->ftpDriver;

    // Watched from here, not from the dialog, so as to see the driver's end.
    QList<int> errors;
    bool finished = false;
    connect(driver, &UI::error, this, [&](int n) { errors << n; });
    connect(driver, &UI::command, this, [&](int n) { finished = finished || n == UI::Finished; });
    // Becomes null once the driver object is destroyed, which the "delete" row waits for.
    QPointer<UI> alive = driver;

    bool ended = false;
    QStringList linesAtEnd;
    // The ended flag makes the lambda act once, since dataTransferProgress fires many times during
    // one transfer.
    auto end = [&] {
        if (ended)
            return;
        ended = true;
        linesAtEnd = firmwareLogLines(log);
        if (how == "close")
            dlg->close();
        else if (how == "escape")
            QTest::keyClick(dlg.get(), Qt::Key_Escape);
        else if (how == "reject")
            dlg->reject();
        else
            dlg.release()->deleteLater(); // from inside the client's signal
    };
    // Connected to the driver's ftp client, so the dialog ends while bytes are moving.
    if (inTransfer)
        connect(driver->ftp, &QFtp::dataTransferProgress, this, end);
    else
        connect(driver, &UI::command, this, [&](int n) {
            if (n == UI::Connecting)
                end();
        });

    const int before = server.commands().size();
    startUpload(dlg.get(), rightPassword);
    // Up to 20 seconds for the trigger to fire.
    QTRY_VERIFY_WITH_TIMEOUT(ended, 20000);
    if (dlg) {
        QVERIFY(!dlg->isVisible());
        QCOMPARE(dlg->result(), int(QDialog::Rejected));
        // The driver reports the end of its upload, an error or Finished,
        // whether or not the dialog stopped it.
        QTRY_VERIFY_WITH_TIMEOUT(!errors.isEmpty() || finished, 20000);
        // The upload must never reach Finished once the dialog has ended.
        QVERIFY(!finished);
        QCOMPARE(dlg->result(), int(QDialog::Rejected));
        QVERIFY(!dlg->isVisible());
        // No log line may appear after the dialog ended.
        QCOMPARE(firmwareLogLines(log), linesAtEnd);
        QVERIFY(!refresh->isEnabled()); // as the end left it
    } else {
        QTRY_VERIFY_WITH_TIMEOUT(alive.isNull(), 10000);
    }

    if (inTransfer) {
        // The server records the firmware transfer as incomplete, so its verdict starts with
        // "completed=0 ".
        QTRY_VERIFY_WITH_TIMEOUT(!server.lastTransfer("www.bin").isEmpty(), 10000);
        const QString verdict = server.lastTransfer("www.bin");
        QVERIFY2(verdict.startsWith("completed=0 "), qPrintable(verdict));
        // Waited for like the verdict: a starved server may take the data
        // connection's reset before the ABOR that waits in its buffer.
        QTRY_VERIFY_WITH_TIMEOUT(server.commands().mid(before).contains("ABOR"), 10000);
    } else {
        // Ended while connecting, the upload never reaches the firmware's STOR.
        QVERIFY(!server.commands().mid(before).contains("STOR www.bin"));
    }
    // In every row the reboot request is neither sent nor stored.
    QVERIFY(!server.commands().mid(before).contains("STOR reboot"));
    QVERIFY(!server.hasFile("reboot"));
    // Deletes the dialog only after the server checks; in the "delete" row dlg is already null.
    dlg.reset();
}

LT_PROGRAM_TEST_MAIN(tst_FirmwarePage)
#include "tst_firmwarepage.moc"
