#include "modalanswer.h"
#include "support/privatenet.h"
#include "support/simboard.h"

#include "app/clock.h"
#include "app/mainwindow.h"
#include "settings/editor.h"
#include "settings/pass.h"

#include <QCheckBox>
#include <QComboBox>
#include <QLineEdit>
#include <QMovie>
#include <QPushButton>
#include <QTableWidget>
#include <QtTest>

// Editing a board end to end: the double click on its row, the settings
// dialog, the authorisation and the packet as the simulated board gets it.
namespace {

const quint64 boardMac = 0x001A2B3C4D5Eull;
const QString login = "operatorX9";
const QString password = "S3cretPw";
const QString newLogin = "NewLogin7";
const QString newPassword = "NewPassw0rd";

// Every message, of every type, while a test runs.
QStringList messages;
void collect(QtMsgType, const QMessageLogContext &, const QString &msg)
{
    messages << msg;
}

QTableWidget *table(MainWindow &w)
{
    return w.findChild<QTableWidget *>("list");
}

QString status(MainWindow &w)
{
    QTableWidgetItem *item = table(w)->item(0, 5);
    return item ? item->text() : QString();
}

void doubleClickRow(MainWindow &w, int row, int column)
{
    QTableWidget *list = table(w);
    const QRect cell = list->visualItemRect(list->item(row, column));
    // What a mouse delivers: press, release, double click, release.
    QTest::mouseClick(list->viewport(), Qt::LeftButton, Qt::NoModifier, cell.center());
    QTest::mouseDClick(list->viewport(), Qt::LeftButton, Qt::NoModifier, cell.center());
}

int discoveryRequests(const SimBoard &sim, qint64 afterMs = -1)
{
    int n = 0;
    for (const SimBoard::Datagram &d : sim.datagrams()) {
        if (d.data == SimBoard::discoveryRequest() && d.atMs > afterMs)
            ++n;
    }
    return n;
}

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

template<typename T = QWidget> T *child(QWidget *w, const char *name)
{
    return w->findChild<T *>(QLatin1String(name));
}

} // namespace

class TestEditing : public QObject
{
    Q_OBJECT

    SimBoard *sim = nullptr;
    MainWindow *window = nullptr;

private slots:
    void initTestCase() { privatenet::requirePrivateNetwork(); }

    void init()
    {
        messages.clear();
        qInstallMessageHandler(collect);
        sim = new SimBoard;
        QVERIFY(sim->start());
        const QHostAddress at = privatenet::boardAddresses().at(0);
        QVERIFY(sim->addBoard("a", boardMac, at,
                              "lantrname=Board&ip=" + at.toString().toUtf8() +
                                  "&sub=255.255.255.0&gw=10.77.0.1&devicetype=RB&gui=1&ver=1.50"));
        window = new MainWindow;
        // Shorter discovery cycles keep the test quick.
        window->timer.setInterval(200);
        window->show();
        QVERIFY(QTest::qWaitForWindowExposed(window));
        QTRY_COMPARE_WITH_TIMEOUT(table(*window)->rowCount(), 1, 5000);
        QTRY_COMPARE_WITH_TIMEOUT(status(*window), QString("Недоступен по IP"), 3000);
    }

    void cleanup()
    {
        delete window;
        window = nullptr;
        delete sim;
        sim = nullptr;
        qInstallMessageHandler(nullptr);
        QVERIFY(messages.contains("binding:  true"));
        // Nothing that passed through the debug output holds a credential
        // or the packet.
        for (const QString &line : qAsConst(messages)) {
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
        ModalAnswer edit(
            [&](QWidget *m) {
                auto *dlg = qobject_cast<editor *>(m);
                if (!dlg)
                    return false;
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
                return true;
            },
            nullptr, 8000);
        ModalAnswer auth(
            [](QWidget *m) {
                auto *a = qobject_cast<pass *>(m);
                if (!a)
                    return false;
                QTest::keyClicks(child(a, "user"), login);
                QTest::keyClicks(child(a, "pass_2"), password);
                QTest::mouseClick(child(a, "ok"), Qt::LeftButton);
                return true;
            },
            nullptr, 8000);

        sim->clearDatagrams();
        doubleClickRow(w, 0, 2);
        const qint64 closedAt = SimBoard::nowMs();
        // At once, before any event runs.
        QVERIFY2(status(w).startsWith("Идет перезагрузка"), qPrintable(status(w)));
        QCOMPARE(w.devices[boardMac].state, quint8(Rebooting));
        QVERIFY(edit.answered);
        QVERIFY(auth.answered);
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
        QVERIFY(messages.contains(QString("sending %1").arg(expected.size())));

        // Discovery goes on after the dialog closed.
        QTRY_VERIFY_WITH_TIMEOUT(discoveryRequests(*sim, closedAt) >= 2, 3000);
        QCOMPARE(otherDatagrams(*sim).size(), 1);

        // A double click on the rebooting row opens nothing.
        QVERIFY(status(w).startsWith("Идет перезагрузка"));
        bool anyModal = false;
        {
            ModalAnswer none(
                [&anyModal](QWidget *) {
                    anyModal = true;
                    return false;
                },
                nullptr, 300);
            const QString before = status(w);
            doubleClickRow(w, 0, 0);
            QVERIFY(!w.editing);
            QCOMPARE(status(w), before);
            QTRY_VERIFY_WITH_TIMEOUT(none.timedOut, 2000);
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
        QWidget *parent = nullptr;
        ModalAnswer answer(
            [&](QWidget *m) {
                auto *b = qobject_cast<QMessageBox *>(m);
                if (!b)
                    return false;
                parent = b->parentWidget();
                w.timer.stop();
                return pressOk(&box)(m);
            },
            nullptr, 5000);
        QTRY_VERIFY_WITH_TIMEOUT(answer.answered || answer.timedOut, 6000);
        QVERIFY(answer.answered);
        QCOMPARE(box.title, QString("Ошибка!"));
        QCOMPARE(box.text,
                 QString("Неправильная пара логин\\пароль. Изменения не будут произведены"));
        QCOMPARE(box.icon, QMessageBox::Critical);
        QCOMPARE(box.buttons, QMessageBox::StandardButtons(QMessageBox::Ok));
        QCOMPARE(parent, &w);
        // Replies already on their way may open one more box each.
        BoxSeen extra;
        ModalAnswer rest(
            [&extra](QWidget *m) {
                pressOk (&extra)(m);
                return false;
            },
            nullptr, 300);
        QTRY_VERIFY_WITH_TIMEOUT(rest.timedOut, 2000);
    }

    // Cancel, first in the authorisation dialog and then in the settings
    // dialog: nothing is sent and the status cell stays as it was.
    void cancelSendsNothing()
    {
        MainWindow &w = *window;
        const QString before = status(w);
        int authorisations = 0;
        ModalAnswer edit(
            [&](QWidget *m) {
                auto *dlg = qobject_cast<editor *>(m);
                if (!dlg)
                    return false;
                QTimer::singleShot(0, dlg, [dlg] {
                    QTest::mouseClick(child(dlg, "ok"), Qt::LeftButton);
                    QTest::mouseClick(child(dlg, "cancel"), Qt::LeftButton);
                });
                return true;
            },
            nullptr, 5000);
        ModalAnswer auth(
            [&](QWidget *m) {
                auto *a = qobject_cast<pass *>(m);
                if (!a)
                    return false;
                ++authorisations;
                QTest::keyClicks(child(a, "user"), login);
                QTest::keyClicks(child(a, "pass_2"), password);
                QTest::mouseClick(child(a, "cancel"), Qt::LeftButton);
                return true;
            },
            nullptr, 5000);
        sim->clearDatagrams();
        const qint64 started = Clock::nowMs();
        doubleClickRow(w, 0, 4);
        QVERIFY(edit.answered);
        QCOMPARE(authorisations, 1);
        QCOMPARE(status(w), before);
        QCOMPARE(w.devices[boardMac].state, quint8(Unreachable));
        QVERIFY(w.devices[boardMac].lastSeen >= started);
        QVERIFY(messages.contains("it was rejected"));
        QTRY_VERIFY_WITH_TIMEOUT(discoveryRequests(*sim) >= 2, 3000);
        QVERIFY(otherDatagrams(*sim).isEmpty());
    }
};

QTEST_MAIN(TestEditing)
#include "tst_editing.moc"
