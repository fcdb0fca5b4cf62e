#include "support/boardwindow.h"
#include "support/debugcapture.h"
#include "support/findchild.h"
#include "support/modalscript.h"
#include "support/privatenet.h"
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
#include <QTableWidget>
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
        // Shorter discovery cycles keep the test quick.
        showWithOneRow(*window, 200, QString("Недоступен по IP"), 3000);
    }

    void cleanup()
    {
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

    void settingsSent()
    {
        MainWindow &w = *window;
        QByteArray packSeen;
        QString title;
        QPointer<editor> opened;
        bool topLevel = false;
        int requestsAtOpen = -1, requestsBeforeOk = -1;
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
                // Stay open over several discovery cycles before pressing OK.
                QTimer::singleShot(100, dlg,
                                   [&, this] { requestsAtOpen = discoveryRequests(*sim); });
                QTimer::singleShot(900, dlg, [&, dlg, this] {
                    requestsBeforeOk = discoveryRequests(*sim);
                    QTest::mouseClick(child(dlg, "ok"), Qt::LeftButton);
                });
            },
            true);
        script.expect<pass>("authorisation",
                            [](pass *a) { modal::authorise(a, login, password, "ok"); });

        sim->clearDatagrams();
        doubleClickRow(w, 0, 2);
        const qint64 closedAt = SimBoard::nowMs();
        // At once, before any event runs.
        QVERIFY2(status(w).startsWith("Идет перезагрузка"), qPrintable(status(w)));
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
        QVERIFY(requestsAtOpen >= 0);
        QCOMPARE(requestsBeforeOk, requestsAtOpen);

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

        // Discovery goes on after the dialog closed.
        QTRY_VERIFY_WITH_TIMEOUT(discoveryRequests(*sim, closedAt) >= 2, 3000);
        QCOMPARE(otherDatagrams(*sim).size(), 1);

        // A double click on the rebooting row opens nothing.
        QVERIFY(status(w).startsWith("Идет перезагрузка"));
        bool anyModal = false;
        {
            ModalScript none;
            none.expect<QWidget>("no modal window", [&anyModal](QWidget *m) {
                anyModal = true;
                m->close();
            });
            const QString before = status(w);
            doubleClickRow(w, 0, 0);
            QVERIFY(!w.editing);
            QCOMPARE(status(w), before);
            QTest::qWait(300);
            QVERIFY(!none.finished());
        }
        QVERIFY(!anyModal);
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
        QCOMPARE(box.title, QString("Ошибка!"));
        QCOMPARE(box.text,
                 QString("Неправильная пара логин\\пароль. Изменения не будут произведены"));
        QCOMPARE(box.icon, QMessageBox::Critical);
        QCOMPARE(box.buttons, QMessageBox::StandardButtons(QMessageBox::Ok));
        QCOMPARE(box.parent, &w);
        // Replies already on their way may open one more box each.
        ModalScript rest;
        rest.answerEveryBox();
        QTest::qWait(300);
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
        sim->clearDatagrams();
        const qint64 started = w.clock->nowMs();
        doubleClickRow(w, 0, 4);
        VERIFY_ANSWERED(script);
        QCOMPARE(authorisations, 1);
        QCOMPARE(status(w), before);
        QCOMPARE(w.devices[boardMac].state, quint8(Unreachable));
        QVERIFY(w.devices[boardMac].lastSeen >= started);
        QVERIFY(messages->lines().contains("it was rejected"));
        QTRY_VERIFY_WITH_TIMEOUT(discoveryRequests(*sim) >= 2, 3000);
        QVERIFY(otherDatagrams(*sim).isEmpty());
    }

    // With no route to the boards the packet cannot leave: the user is told
    // so, and the board is not shown as rebooting.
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
                    routeRemoved =
                        QProcess::execute("ip", { "route", "del", "default", "dev", "ltb0" }) == 0;
                    QTest::mouseClick(child(dlg, "ok"), Qt::LeftButton);
                });
            },
            true);
        script.expect<pass>("authorisation",
                            [](pass *a) { modal::authorise(a, login, password, "ok"); });
        script.expectBox("send error", &box);
        sim->clearDatagrams();
        doubleClickRow(w, 0, 1);
        const bool restored =
            QProcess::execute("ip", { "route", "add", "default", "dev", "ltb0" }) == 0;
        VERIFY_ANSWERED(script);
        QVERIFY(routeRemoved);
        QVERIFY(restored);

        QCOMPARE(box.title, QString("Ошибка!"));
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
        QTRY_VERIFY_WITH_TIMEOUT(discoveryRequests(*sim) >= 2, 3000);
        QVERIFY(otherDatagrams(*sim).isEmpty());
    }
};

QTEST_MAIN(TestEditing)
#include "tst_editing.moc"
