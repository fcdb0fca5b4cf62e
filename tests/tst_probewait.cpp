#include "app/mainwindow.h"
#include "support/privatenet.h"
#include "support/simboard.h"

#include <QTableWidget>
#include <QtTest>

// The one test that lets real time pass: a board that stops accepting
// connections falls back at the first probe more than 30000 ms after its last
// successful one, with the window's own 2000 ms timer.
class TestProbeWait : public QObject
{
    Q_OBJECT
private slots:
    void initTestCase() { privatenet::requirePrivateNetwork(); }

    void fallsBackAfterThirtySeconds()
    {
        const QHostAddress addr = privatenet::boardAddresses().at(0);
        SimBoard sim;
        QVERIFY(sim.start());
        QVERIFY(sim.addBoard("a", 0x0a, addr, "ip=" + addr.toString().toLatin1()));
        QVERIFY(sim.setListening("a", true));

        MainWindow w;
        auto *list = w.findChild<QTableWidget *>("list");
        QTRY_COMPARE_WITH_TIMEOUT(list->rowCount(), 1, 5000);
        w.seek(); // saves waiting for the first tick
        QTRY_COMPARE_WITH_TIMEOUT(list->item(0, 5)->text(), QString("Доступен по IP"), 5000);
        QVERIFY(sim.setListening("a", false));
        const qint64 lastSuccess = w.devices[0x0a].lastSeen;

        QStringList changes { list->item(0, 5)->text() };
        qint64 fellBackAt = 0;
        connect(list, &QTableWidget::itemChanged, this, [&](QTableWidgetItem *item) {
            if (item->column() != 5 || changes.last() == item->text())
                return;
            changes << item->text();
            if (item->text() == QString("Недоступен по IP"))
                fellBackAt = w.clock->nowMs();
        });
        QTRY_VERIFY_WITH_TIMEOUT(fellBackAt != 0, 36000);
        QCOMPARE(changes, (QStringList { "Доступен по IP", "Недоступен по IP" }));
        QCOMPARE(w.devices[0x0a].lastSeen, lastSuccess);
        const qint64 age = fellBackAt - lastSuccess;
        QVERIFY2(age > 30000 && age <= 32500, qPrintable(QString::number(age)));
    }
};

QTEST_MAIN(TestProbeWait)
#include "tst_probewait.moc"
