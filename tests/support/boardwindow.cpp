#include "support/boardwindow.h"

#include "app/mainwindow.h"
#include "support/simboard.h"

#include <QHostAddress>
#include <QTableWidget>
#include <QtTest>

namespace boardwindow {

QTableWidget *table(MainWindow &w)
{
    return w.findChild<QTableWidget *>(QStringLiteral("list"));
}

QString status(MainWindow &w, int row)
{
    QTableWidgetItem *item = table(w)->item(row, 5);
    return item ? item->text() : QString();
}

void doubleClickRow(MainWindow &w, int row, int column)
{
    QTableWidget *list = table(w);
    const QRect cell = list->visualItemRect(list->item(row, column));
    QTest::mouseClick(list->viewport(), Qt::LeftButton, Qt::NoModifier, cell.center());
    QTest::mouseDClick(list->viewport(), Qt::LeftButton, Qt::NoModifier, cell.center());
}

int discoveryRequests(const SimBoard &sim, qint64 fromMs, qint64 toMs)
{
    int n = 0;
    for (const SimBoard::Datagram &d : sim.datagrams()) {
        if (d.data == SimBoard::discoveryRequest() && d.atMs > fromMs && d.atMs <= toMs)
            ++n;
    }
    return n;
}

QByteArray payload(const QHostAddress &address, const QByteArray &model)
{
    return "lantrname=Board&ip=" + address.toString().toUtf8() +
        "&sub=255.255.255.0&gw=10.77.0.1&devicetype=" + model + "&gui=1&ver=1.50";
}

void showWithOneRow(MainWindow &w, int cycleMs, const QString &status, int statusTimeoutMs)
{
    w.timer.setInterval(cycleMs);
    w.show();
    QVERIFY(QTest::qWaitForWindowExposed(&w));
    QTRY_COMPARE_WITH_TIMEOUT(table(w)->rowCount(), 1, 5000);
    QTRY_COMPARE_WITH_TIMEOUT(boardwindow::status(w), status, statusTimeoutMs);
}

} // namespace boardwindow
