// The demo as scripts/run.sh starts it: the boards of scripts/demo-boards.txt,
// started through scripts/demo-boards.sh as scripts/demo.sh starts them, the
// sample archive of scripts/demo-firmware.sh, the passwords the demo prints,
// and the program's own windows. A newcomer's first minute: a settings change
// on the board whose firmware allows it, and one firmware upload.
#include "app/mainwindow.h"
#include "board/boardprotocol.h"
#include "settings/editor.h"
#include "settings/firmwarecheck.h"
#include "settings/pass.h"
#include "settings/settingspacket.h"
#include "settings/settingsrules.h"
#include "support/boardwindow.h"
#include "support/findchild.h"
#include "support/modalscript.h"
#include "support/privatenet.h"
#include "support/programmain.h"
#include "support/simboard.h"

#include <QFile>
#include <QLineEdit>
#include <QNetworkDatagram>
#include <QProcess>
#include <QPushButton>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QUdpSocket>
#include <QtTest>

using namespace boardwindow;

namespace {

const int cycleMs = 200; // discovery period for the test
const int rebootMs = 500; // the demo's boards reboot for 3 s; the test is quicker

// What one of the demo's scripts prints; fails the test when it fails.
QStringList scriptLines(const QString &script, const QStringList &args)
{
    QProcess p;
    p.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    p.start(QStringLiteral("bash"),
            QStringList { QStringLiteral(LT_SOURCE_DIR "/scripts/") + script } + args);
    if (!p.waitForFinished(30000) || p.exitStatus() != QProcess::NormalExit || p.exitCode() != 0) {
        QTest::qFail(qPrintable(script + " " + args.join(' ') + " failed"), __FILE__, __LINE__);
        return {};
    }
    return QString::fromUtf8(p.readAllStandardOutput()).split('\n', Qt::SkipEmptyParts);
}

QString setting(const QString &name)
{
    return scriptLines("demo-boards.sh", { "get", name }).value(0);
}

struct DemoBoard
{
    QString id;
    quint64 mac = 0;
    QHostAddress address;
    bool ftp = false;
};

int rowOf(MainWindow &w, quint64 mac)
{
    return w.macList.indexOf(mac);
}

} // namespace

class tst_Demo : public QObject
{
    Q_OBJECT
private slots:
    void initTestCase();
    void cleanupTestCase();
    void everyBoardAnswersSettings();
    void settingsChangeApplied();
    void firmwareUploaded();

private:
    QList<DemoBoard> boards;
    QString login, password, ftpPassword, firmwareVersion;
    QTemporaryDir files;
    QString archivePath;
    std::unique_ptr<SimBoard> sim;
    std::unique_ptr<MainWindow> window;
};

void tst_Demo::initTestCase()
{
    privatenet::requirePrivateNetwork();
    login = setting("login");
    password = setting("password");
    ftpPassword = setting("ftp-password");
    firmwareVersion = setting("firmware");
    QVERIFY(!login.isEmpty() && !password.isEmpty() && !ftpPassword.isEmpty());
    for (const QString &line : scriptLines("demo-boards.sh", { "boards" })) {
        const QStringList f = line.split(' ');
        QCOMPARE(f.size(), 4);
        boards.append({ f[0], f[1].toULongLong(nullptr, 16), QHostAddress(f[2]), f[3] == "ftp" });
    }
    QVERIFY(boards.size() >= 2);

    // The sample archive, as the demo writes it; the program's own check
    // takes it, with a version above every board's.
    QVERIFY(files.isValid());
    archivePath = scriptLines("demo-firmware.sh", { files.path() }).value(0);
    const firmware::ArchiveCheck check = firmware::checkArchive(archivePath);
    QVERIFY2(check.ok, qPrintable(check.entries.join(", ")));
    QCOMPARE(check.version, firmwareVersion);

    sim = std::make_unique<SimBoard>();
    QVERIFY(sim->start());
    for (const QString &line : scriptLines("demo-boards.sh", { "commands" }))
        QVERIFY2(sim->runLine(line.toUtf8()), qPrintable(line));
    for (const DemoBoard &b : qAsConst(boards)) {
        QVERIFY(sim->setReboot(b.id, rebootMs));
        const ReplyDecode reply =
            decodeReply(SimBoard::replyDatagram(b.mac, 0, sim->payload(b.id)));
        QVERIFY(QString::compare(reply.record.version, firmwareVersion) < 0);
    }
}

void tst_Demo::cleanupTestCase()
{
    window.reset();
    sim.reset();
}

// Every board answers a settings datagram; with the wrong password, it
// refuses it with the status of the wrong login or password.
void tst_Demo::everyBoardAnswersSettings()
{
    QUdpSocket program;
    QVERIFY(program.bind(QHostAddress::AnyIPv4, programPort, QUdpSocket::ShareAddress));
    for (const DemoBoard &b : qAsConst(boards)) {
        SettingsPacket::PageValues page;
        page.ip = b.address.toString();
        page.mask = "255.255.255.0";
        page.gate = "10.77.0.1";
        page.name = "Demo";
        page.modelCode = "E";
        const QByteArray packet = SettingsPacket::setParametersPacket(
            SettingsPacket::settingsRecord(page, login, password + "x", b.mac));
        QCOMPARE(program.writeDatagram(packet, QHostAddress::Broadcast, boardPort),
                 qint64(packet.size()));
        QVERIFY(QTest::qWaitFor([&] { return program.hasPendingDatagrams(); }, 5000));
        const QNetworkDatagram answer = program.receiveDatagram();
        QCOMPARE(answer.data(), SimBoard::replyDatagram(b.mac, 6, QByteArray()));
        QCOMPARE(answer.senderAddress(), b.address);
    }
}

// The board on firmware new enough takes a new name and address; its row
// follows, and its port 21 answers at the new address.
void tst_Demo::settingsChangeApplied()
{
    window = std::make_unique<MainWindow>();
    MainWindow &w = *window;
    w.timer.setInterval(cycleMs);
    w.show();
    QVERIFY(QTest::qWaitForWindowExposed(&w));
    QTRY_COMPARE_WITH_TIMEOUT(rowCount(w), boards.size(), 5000);
    for (const DemoBoard &b : qAsConst(boards))
        QTRY_COMPARE_WITH_TIMEOUT(status(w, rowOf(w, b.mac)),
                                  b.ftp ? reachableText : unreachableText, 5000);

    const auto editable = std::find_if(boards.cbegin(), boards.cend(), [&](const DemoBoard &b) {
        return SettingsRules::firmwareAccepted(w.devices.value(b.mac).version);
    });
    QVERIFY(editable != boards.cend());
    const DemoBoard board = *editable;
    QVERIFY(board.ftp);
    // An address no demo board holds.
    QHostAddress newAddress;
    for (const QHostAddress &a : privatenet::boardAddresses()) {
        if (std::none_of(boards.cbegin(), boards.cend(),
                         [&](const DemoBoard &b) { return b.address == a; })) {
            newAddress = a;
            break;
        }
    }
    QVERIFY(!newAddress.isNull());
    const QString newName = QStringLiteral("Котельная 2");

    ModalScript script(15000);
    script.expect<editor>(
        "settings dialog",
        [&](editor *dlg) {
            child<QLineEdit>(dlg, "ip")->setText(newAddress.toString());
            child<QLineEdit>(dlg, "lantrName")->setText(newName);
            modal::clickLater(dlg, "ok");
        },
        true);
    script.expect<pass>("authorisation",
                        [this](pass *a) { modal::authorise(a, login, password, "ok"); });
    ModalScript boxes;
    boxes.answerEveryBox();
    doubleClickRow(w, rowOf(w, board.mac), 0);
    VERIFY_ANSWERED(script);

    const int row = rowOf(w, board.mac);
    QTRY_COMPARE_WITH_TIMEOUT(text(w, row, 3), newAddress.toString(), 5000);
    QCOMPARE(text(w, row, 0), newName);
    QTRY_COMPARE_WITH_TIMEOUT(status(w, row), reachableText, 5000);
    QCOMPARE(sim->commandAnswers(board.id).value(1), quint8(1)); // after the refusal above
    QCOMPARE(sim->address(board.id), newAddress);
    QCOMPARE(w.tcpSockets.value(board.mac)->property("ip").toString(), newAddress.toString());
    QVERIFY2(boxes.boxes().isEmpty(), qPrintable(boxes.boxes().value(0).text));
}

// A reachable board below the archive's version takes the sample archive,
// reboots and comes back with the new version, which its row shows.
void tst_Demo::firmwareUploaded()
{
    QVERIFY(window);
    MainWindow &w = *window;
    const auto target = std::find_if(boards.cbegin(), boards.cend(), [&](const DemoBoard &b) {
        return b.ftp && !SettingsRules::firmwareAccepted(w.devices.value(b.mac).version);
    });
    QVERIFY(target != boards.cend());
    const DemoBoard board = *target;
    QTRY_COMPARE_WITH_TIMEOUT(status(w, rowOf(w, board.mac)), reachableText, 5000);
    QSignalSpy started(sim.get(), &SimBoard::rebootStarted);
    QSignalSpy ended(sim.get(), &SimBoard::rebootEnded);

    BoxSeen box;
    ModalScript script(20000);
    modal::startUpload(script, archivePath, ftpPassword);
    script.expectBox("success box", &box);
    doubleClickRow(w, rowOf(w, board.mac), 0);
    VERIFY_ANSWERED(script);
    QCOMPARE(box.text, QStringLiteral("Версия ПО успешно обновлена!"));

    QFile stored(sim->ftpRoot(board.id) + "/www.bin");
    QVERIFY(stored.open(QIODevice::ReadOnly));
    QFile sample(archivePath);
    QVERIFY(sample.open(QIODevice::ReadOnly));
    QCOMPARE(stored.readAll(), sample.readAll());

    QTRY_COMPARE_WITH_TIMEOUT(ended.count(), 1, 10000);
    QCOMPARE(started.count(), 1);
    QCOMPARE(started[0][0].toString(), board.id);
    QCOMPARE(ended[0][0].toString(), board.id);
    QCOMPARE(ended[0][1].toString(), firmwareVersion);
    const int row = rowOf(w, board.mac);
    QTRY_COMPARE_WITH_TIMEOUT(text(w, row, 4), firmwareVersion, 5000);
    QTRY_COMPARE_WITH_TIMEOUT(status(w, row), reachableText, 5000);
}

LT_PROGRAM_TEST_MAIN(tst_Demo)
#include "tst_demo.moc"
