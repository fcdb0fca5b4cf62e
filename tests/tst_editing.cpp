#include "support/boardwindow.h"
#include "support/debugcapture.h"
#include "support/findchild.h"
#include "support/modalscript.h"
#include "support/privatenet.h"
#include "support/programmain.h"
#include "support/replytexts.h"
#include "support/simboard.h"

#include "app/mainwindow.h"
#include "settings/editor.h"
#include "settings/pass.h"

#include <QCheckBox>
#include <QComboBox>
#include <QLineEdit>
#include <QMovie>
#include <QProcess>
#include <QPushButton>
#include <QSignalSpy>
#include <QTcpSocket>
#include <QUdpSocket>
#include <QtTest>

// Editing a board end to end: the double click on its row, the settings
// dialog, the authorisation and the packet as the simulated board gets it.
using namespace boardwindow;

namespace {

const quint64 boardMac = 0x001A2B3C4D5Eull;
const QString login = "operatorX9";
const QString password = "S3cretPw";
const QString newLogin = "NewLogin7";
const QString newPassword = "NewPassw0rd";

QList<SimBoard::Datagram> otherDatagrams(const SimBoard &sim)
{
    QList<SimBoard::Datagram> out;
    for (const SimBoard::Datagram &d : sim.datagrams()) {
        if (d.data != SimBoard::discoveryRequest())
            out << d;
    }
    return out;
}

// The fixture's board, renamed and with new firmware, as a reply carries it.
QByteArray renamedPayload(const QHostAddress &at)
{
    return payload(at, "V")
        .replace("lantrname=Board", "lantrname=Renamed")
        .replace("ver=1.50", "ver=2.00");
}

QByteArray field64(const QString &text)
{
    QByteArray b = text.toUtf8();
    return b.append(64 - b.size(), '\0');
}

} // namespace

class TestEditing : public QObject
{
    Q_OBJECT

    SimBoard *sim = nullptr;
    MainWindow *window = nullptr;
    // What the window sends, from its construction on.
    std::unique_ptr<SendLog> sent;
    // Every message, of every type, while a test runs.
    std::unique_ptr<DebugCapture> messages;

private slots:
    void initTestCase() { privatenet::requirePrivateNetwork(); }

    void init()
    {
        messages = std::make_unique<DebugCapture>();
        sim = new SimBoard;
        QVERIFY(sim->start());
        const QHostAddress at = privatenet::boardAddresses().at(0);
        QVERIFY(sim->addBoard("a", boardMac, at, payload(at, "RB")));
        window = new MainWindow;
        sent = std::make_unique<SendLog>(*window);
        // Shorter discovery cycles keep the test quick.
        showWithOneRow(*window, 200, unreachableText, 3000);
    }

    void cleanup()
    {
        sent.reset();
        delete window;
        window = nullptr;
        delete sim;
        sim = nullptr;
        messages->stop();
        const QStringList lines = messages->lines();
        messages.reset();
        QVERIFY(lines.contains("binding:  true"));
        // Nothing that passed through the debug output holds a credential
        // or the packet.
        for (const QString &line : lines) {
            for (const QString &secret : { login, password, newLogin, newPassword })
                QVERIFY2(!line.contains(secret), qPrintable(line));
            QVERIFY2(!line.contains("&psw=") && !line.contains("\\x03\\x04\\x06"),
                     qPrintable(line));
        }
    }

private:
    // Waits until the board has every discovery request the window has sent
    // so far (the constructor's too). Datagrams on the one link arrive in
    // order, so whatever the window sent before them is there as well.
    bool boardCaughtUp()
    {
        const int n = sent->requests() + 1;
        return QTest::qWaitFor([&] { return discoveryRequests(*sim) >= n; }, 5000);
    }

private slots:
    void settingsSent()
    {
        MainWindow &w = *window;
        // The board takes the packet (and answers it) only with its own
        // credentials.
        QVERIFY(sim->setCredentials("a", login, password));
        QByteArray packSeen;
        QString title;
        QPointer<editor> opened;
        bool topLevel = false;
        int ticksOpen = 0;
        bool pausedMovie = false, editingFlag = false;
        ModalScript script(8000);
        script.expect<editor>(
            "settings dialog",
            [&](editor *dlg) {
                title = dlg->windowTitle();
                opened = dlg;
                topLevel = !dlg->parentWidget();
                editingFlag = w.editing;
                pausedMovie = w.searchMovie->state() != QMovie::Running;
                connect(dlg, &QDialog::accepted, dlg, [&packSeen, dlg] { packSeen = dlg->pack; });
                child<QLineEdit>(dlg, "ip")->setText("10.77.0.20");
                child<QLineEdit>(dlg, "lantrName")->setText("Щит 2");
                child<QLineEdit>(dlg, "newUser")->setText(newLogin);
                child<QLineEdit>(dlg, "newPass")->setText(newPassword);
                child<QCheckBox>(dlg, "enableWeb")->setChecked(false);
                child<QComboBox>(dlg, "comboBox")->setCurrentText("TQ-MLP");
                // Stay open over several ticks of the discovery timer before
                // pressing OK.
                sent->mark("opened");
                connect(&w.timer, &QTimer::timeout, dlg, [&, dlg, this] {
                    if (++ticksOpen != 3)
                        return;
                    sent->mark("ok");
                    QTimer::singleShot(
                        0, dlg, [dlg] { QTest::mouseClick(child(dlg, "ok"), Qt::LeftButton); });
                });
            },
            true);
        script.expect<pass>("authorisation",
                            [](pass *a) { modal::authorise(a, login, password, "ok"); });

        doubleClickRow(w, 0, 2);
        sent->mark("closed");
        // At once, before any event runs.
        QVERIFY2(status(w).startsWith(rebootingText), qPrintable(status(w)));
        QCOMPARE(w.devices[boardMac].state, quint8(Rebooting));
        VERIFY_ANSWERED(script);
        QVERIFY(editingFlag);
        QVERIFY(pausedMovie);
        QVERIFY(!w.editing);
        QCOMPARE(w.searchMovie->state(), QMovie::Running);
        QVERIFY(!w.editorDialog);
        QVERIFY(topLevel);
        QVERIFY(!opened); // deleted after its run
        QCOMPARE(title, QString("1   |   Board (0-1a-2b-3c-4d-5e)"));
        QVERIFY(ticksOpen >= 3);
        QCOMPARE(sent->requests("opened", "ok"), 0);

        // The board gets exactly the packet, once.
        QTRY_COMPARE_WITH_TIMEOUT(otherDatagrams(*sim).size(), 1, 3000);
        const SimBoard::Datagram got = otherDatagrams(*sim).first();
        const QByteArray params = "ip=10.77.0.20&sub=255.255.255.0&gw=10.77.0.1"
                                  "&lantrname=Щит 2&devicetype=MLP&gui=0"
                                  "&usr=NewLogin7&psw=NewPassw0rd";
        const QByteArray expected = QByteArray::fromHex("030406030406030406001a2b3c4d5e"
                                                        "ffffffffffff01") +
            field64(login) + field64(password) + params + QByteArray(1, '\0');
        QCOMPARE(got.data, expected);
        QCOMPARE(got.data, packSeen);
        QCOMPARE(got.source, privatenet::hostAddress());
        QCOMPARE(got.sourcePort, quint16(21304));
        QCOMPARE(got.destination, QHostAddress(QHostAddress::Broadcast));
        QCOMPARE(got.destinationPort, quint16(21340));
        QVERIFY(messages->lines().contains(QString("sending %1").arg(expected.size())));

        // Discovery goes on after the dialog closed, and nothing else left.
        QTRY_VERIFY_WITH_TIMEOUT(sent->requests("closed") >= 2, 3000);
        QCOMPARE(sent->entries().filter("sent ").size(), 1);
        QVERIFY(boardCaughtUp());
        QCOMPARE(otherDatagrams(*sim).size(), 1);

        // A double click on the rebooting row opens nothing; a dialog would
        // run inside the click itself.
        QVERIFY(status(w).startsWith(rebootingText));
        bool anyModal = false;
        {
            ModalScript none;
            none.expect<QWidget>("no modal window", [&anyModal](QWidget *m) {
                anyModal = true;
                m->close();
            });
            const QString before = status(w);
            sent->mark("rebooting click");
            doubleClickRow(w, 0, 0);
            sent->mark("after the click");
            QVERIFY(!w.editing);
            QCOMPARE(status(w), before);
            QVERIFY(!none.finished());
        }
        QVERIFY(!anyModal);
        const QStringList log = sent->entries();
        QCOMPARE(log.indexOf("mark after the click"), log.indexOf("mark rebooting click") + 1);
        QTRY_VERIFY_WITH_TIMEOUT(sent->requests("after the click") > 0, 3000);
        QVERIFY(boardCaughtUp());
        QCOMPARE(otherDatagrams(*sim).size(), 1);
    }

    // The board's verdict comes back as a reply status.
    void wrongCredentialsReported()
    {
        MainWindow &w = *window;
        QVERIFY(sim->setStatus("a", 6));
        BoxSeen box;
        ModalScript answer(5000);
        answer.expectBox("error box", &box, [&w](QMessageBox *) { w.timer.stop(); });
        QVERIFY(answer.waitFinished(6000));
        QVERIFY(!answer.gaveUp());
        QCOMPARE(box.title, replytexts::title);
        QCOMPARE(box.text, replytexts::msgCredentials);
        QCOMPARE(box.icon, QMessageBox::Critical);
        QCOMPARE(box.buttons, QMessageBox::StandardButtons(QMessageBox::Ok));
        QCOMPARE(box.parent, &w);
        // Replies already on their way may open one more box each. A good
        // reply asked for now comes after all of them.
        ModalScript rest;
        rest.answerEveryBox();
        const QHostAddress at = privatenet::boardAddresses().at(0);
        QVERIFY(sim->setStatus("a", 0));
        QVERIFY(sim->setPayload("a", renamedPayload(at)));
        w.seek();
        QTRY_COMPARE_WITH_TIMEOUT(w.devices[boardMac].name, QString("Renamed"), 5000);
        for (const BoxSeen &b : rest.boxes())
            QCOMPARE(b.text, replytexts::msgCredentials);
    }

    // While the board's error box is open (inside the reading of the
    // replies), the timer goes on: requests leave, probes run and connect.
    // The replies that come meanwhile are read once the box is closed.
    void discoveryGoesOnUnderErrorBox()
    {
        MainWindow &w = *window;
        const QHostAddress at = privatenet::boardAddresses().at(0);
        QVERIFY(sim->setListening("a", true));
        QTRY_COMPARE_WITH_TIMEOUT(status(w), reachableText, 5000);
        QTcpSocket *socket = w.tcpSockets.value(boardMac);
        int attempts = 0, connections = 0;
        QObject watching;
        connect(socket, &QAbstractSocket::stateChanged, &watching,
                [&attempts](QAbstractSocket::SocketState s) {
                    attempts += s == QAbstractSocket::ConnectingState;
                });
        connect(socket, &QAbstractSocket::connected, &watching, [&connections] { ++connections; });

        BoxSeen box;
        int attemptsWithBox = 0, connectionsWithBox = 0, goodReplies = 0;
        bool replyWaiting = false;
        QString nameWithBox;
        std::unique_ptr<ModalScript> rest;
        ModalScript script(10000);
        script.expectBox("error box", &box, [&](QMessageBox *) {
            sent->mark("box");
            attempts = connections = 0;
            // Good replies from now on; they wait in the socket.
            const bool switched =
                sim->setStatus("a", 0) && sim->setPayload("a", renamedPayload(at));
            const int repliesAtSwitch = sim->repliesSent("a");
            QElapsedTimer waited;
            waited.start();
            while (switched && waited.elapsed() < 10000 &&
                   (sent->requests("box") < 3 || attempts < 3 || connections < 2 ||
                    sim->repliesSent("a") < repliesAtSwitch + 2 ||
                    !w.udpSocket->hasPendingDatagrams()))
                QTest::qWait(20);
            attemptsWithBox = attempts;
            connectionsWithBox = connections;
            goodReplies = sim->repliesSent("a") - repliesAtSwitch;
            replyWaiting = w.udpSocket->hasPendingDatagrams();
            nameWithBox = w.devices[boardMac].name;
            sent->mark("closing");
            // Error replies sent before the switch open their boxes next.
            rest = std::make_unique<ModalScript>();
            rest->answerEveryBox();
        });
        QVERIFY(sim->setStatus("a", 6));
        QVERIFY(script.waitFinished(10000));
        QTRY_VERIFY_WITH_TIMEOUT(box.shown, 15000);
        VERIFY_ANSWERED(script);

        QCOMPARE(box.text, replytexts::msgCredentials);
        QCOMPARE(box.parent, &w);
        QVERIFY2(sent->requests("box", "closing") >= 3, qPrintable(sent->entries().join(' ')));
        QVERIFY(attemptsWithBox >= 3);
        QVERIFY(connectionsWithBox >= 2);
        QVERIFY(goodReplies >= 2 && replyWaiting);
        QCOMPARE(nameWithBox, QString("Board"));
        QTRY_COMPARE_WITH_TIMEOUT(w.devices[boardMac].name, QString("Renamed"), 5000);
        QCOMPARE(text(w, 0, 0), QString("Renamed"));
        QCOMPARE(status(w), reachableText);
        QVERIFY(rest);
        for (const BoxSeen &b : rest->boxes())
            QCOMPARE(b.text, replytexts::msgCredentials);
    }

    // A reply that comes while the settings dialog is open refreshes the
    // record and the row's texts, but not the board's state, its last
    // success or its status cell, and not the dialog. Meanwhile the timer
    // ticks and nothing is sent or probed.
    void replyWhileDialogOpen()
    {
        MainWindow &w = *window;
        const QHostAddress at = privatenet::boardAddresses().at(0);
        QVERIFY(sim->setListening("a", true));
        QTRY_COMPARE_WITH_TIMEOUT(status(w), reachableText, 5000);
        QTcpSocket *socket = w.tcpSockets.value(boardMac);
        int probesOpen = 0;
        QObject watching;
        connect(socket, &QAbstractSocket::stateChanged, &watching,
                [&](QAbstractSocket::SocketState s) {
                    probesOpen += s == QAbstractSocket::ConnectingState && w.editing;
                });

        DeviceInfo atOpen, afterReply;
        QString statusAtOpen, shownAtOpen, shownAfter;
        QStringList rowAfter;
        int ticksOpen = 0;
        ModalScript script(10000);
        script.expect<editor>("settings dialog", [&](editor *dlg) {
            // The attempt of the last probe before the click may still end;
            // none starts after it.
            (void)QTest::qWaitFor(
                [socket] { return socket->state() != QAbstractSocket::ConnectingState; }, 5000);
            atOpen = w.devices[boardMac];
            statusAtOpen = status(w);
            shownAtOpen = child<QLineEdit>(dlg, "lantrName")->text();
            sent->mark("opened");
            QSignalSpy ticks(&w.timer, &QTimer::timeout);
            if (sim->sendRaw("a", SimBoard::replyDatagram(boardMac, 0, renamedPayload(at))))
                (void)QTest::qWaitFor(
                    [&] { return w.devices[boardMac].name == "Renamed" && ticks.count() >= 3; },
                    10000);
            ticksOpen = ticks.count();
            afterReply = w.devices[boardMac];
            for (int c = 0; c < 6; ++c)
                rowAfter << text(w, 0, c);
            shownAfter = child<QLineEdit>(dlg, "lantrName")->text();
            sent->mark("closing");
            QTest::mouseClick(child(dlg, "cancel"), Qt::LeftButton);
        });
        doubleClickRow(w, 0, 3);
        VERIFY_ANSWERED(script);

        QCOMPARE(afterReply.name, QString("Renamed"));
        QCOMPARE(afterReply.version, QString("2.00"));
        QCOMPARE(rowAfter,
                 (QStringList { "Renamed", "TQ-340/v", "0-1a-2b-3c-4d-5e", at.toString(), "2.00",
                                statusAtOpen }));
        QCOMPARE(statusAtOpen, reachableText);
        QCOMPARE(afterReply.state, atOpen.state);
        QVERIFY(atOpen.lastSeen > 0);
        QCOMPARE(afterReply.lastSeen, atOpen.lastSeen);
        QCOMPARE(shownAtOpen, QString("Board"));
        QCOMPARE(shownAfter, shownAtOpen);
        QVERIFY(ticksOpen >= 3);
        QCOMPARE(sent->requests("opened", "closing"), 0);
        QCOMPARE(probesOpen, 0);
        // Cancelled: the board keeps its state; discovery goes on.
        QCOMPARE(w.devices[boardMac].state, quint8(Reachable));
        QTRY_VERIFY_WITH_TIMEOUT(sent->requests("closing") > 0, 3000);
    }

    // Cancel, first in the authorisation dialog and then in the settings
    // dialog: nothing is sent and the status cell stays as it was.
    void cancelSendsNothing()
    {
        MainWindow &w = *window;
        const QString before = status(w);
        int authorisations = 0;
        ModalScript script(5000);
        script.expect<editor>(
            "settings dialog",
            [](editor *dlg) {
                QTimer::singleShot(0, dlg, [dlg] {
                    QTest::mouseClick(child(dlg, "ok"), Qt::LeftButton);
                    QTest::mouseClick(child(dlg, "cancel"), Qt::LeftButton);
                });
            },
            true);
        script.expect<pass>("authorisation", [&](pass *a) {
            ++authorisations;
            modal::authorise(a, login, password, "cancel");
        });
        const qint64 started = w.clock->nowMs();
        doubleClickRow(w, 0, 4);
        sent->mark("closed");
        VERIFY_ANSWERED(script);
        QCOMPARE(authorisations, 1);
        QCOMPARE(status(w), before);
        QCOMPARE(w.devices[boardMac].state, quint8(Unreachable));
        QVERIFY(w.devices[boardMac].lastSeen >= started);
        QVERIFY(messages->lines().contains("it was rejected"));
        QTRY_VERIFY_WITH_TIMEOUT(sent->requests("closed") >= 2, 3000);
        QVERIFY(sent->entries().filter("sent ").isEmpty());
        QVERIFY(boardCaughtUp());
        QVERIFY(otherDatagrams(*sim).isEmpty());
    }

    // With the cable pulled and no route the packet cannot leave: the user
    // is told so, and the board is not shown as rebooting.
    void unsentPacketIsReported()
    {
        MainWindow &w = *window;
        const QString before = status(w);
        bool routeRemoved = false;
        BoxSeen box;
        ModalScript script(8000);
        script.expect<editor>(
            "settings dialog",
            [&routeRemoved](editor *dlg) {
                QTimer::singleShot(0, dlg, [dlg, &routeRemoved] {
                    routeRemoved = privatenet::setConnected(false);
                    QTest::mouseClick(child(dlg, "ok"), Qt::LeftButton);
                });
            },
            true);
        script.expect<pass>("authorisation",
                            [](pass *a) { modal::authorise(a, login, password, "ok"); });
        script.expectBox("send error", &box);
        doubleClickRow(w, 0, 1);
        const bool restored = privatenet::setConnected(true);
        VERIFY_ANSWERED(script);
        QVERIFY(routeRemoved);
        QVERIFY(restored);
        sent->mark("restored");

        QCOMPARE(box.title, replytexts::title);
        QCOMPARE(box.text,
                 QString("Не удалось отправить настройки на устройство. "
                         "Изменения не будут произведены"));
        QCOMPARE(box.icon, QMessageBox::Critical);
        QCOMPARE(box.parent, &w);
        QCOMPARE(status(w), before);
        QCOMPARE(w.devices[boardMac].state, quint8(Unreachable));
        QVERIFY(messages->lines().contains("sending -1"));
        QVERIFY(!messages->lines().contains("it was accepted"));
        QVERIFY(!w.editing);
        // The network is back: discovery goes on, and nothing else was sent.
        QTRY_VERIFY_WITH_TIMEOUT(sent->requests("restored") >= 2, 3000);
        QVERIFY(sent->entries().filter("sent ").isEmpty());
        QVERIFY(boardCaughtUp());
        QVERIFY(otherDatagrams(*sim).isEmpty());
    }
};

LT_PROGRAM_TEST_MAIN(TestEditing)
#include "tst_editing.moc"
