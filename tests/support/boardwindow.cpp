/*
 * Reads and clicks the main window's device table, and counts discovery datagrams two ways: as the
 * simulated boards timestamp them, and as they leave the window's own socket. Every cell read goes
 * through one bounds-checked helper, so rows that do not exist yet read as empty instead of
 * failing.
 */
#include "support/boardwindow.h"

#include "app/mainwindow.h"
#include "support/simboard.h"
#include "table/deviceview.h"

#include <QAbstractItemModel>
#include <QHostAddress>
#include <QUdpSocket>
#include <QtTest>

namespace boardwindow {

DeviceView *table(MainWindow &w)
{
    return w.findChild<DeviceView *>(QStringLiteral("list"));
}

int rowCount(MainWindow &w)
{
    return table(w)->model()->rowCount();
}

namespace {

QVariant cell(MainWindow &w, int row, int column, int role)
{
    const QAbstractItemModel *shown = table(w)->model();
    // Rows outside the model give an invalid QVariant, which becomes a null string here or an
    // invalid colour in background.
    if (row < 0 || row >= shown->rowCount())
        return QVariant();
    return shown->index(row, column).data(role);
}

} // namespace

QString text(MainWindow &w, int row, int column)
{
    return cell(w, row, column, Qt::DisplayRole).toString();
}

QString status(MainWindow &w, int row)
{
    // Column 5 of the shown model holds the status text.
    return text(w, row, 5);
}

QString toolTip(MainWindow &w, int row, int column)
{
    return cell(w, row, column, Qt::ToolTipRole).toString();
}

QColor background(MainWindow &w, int row, int column)
{
    const QVariant role = cell(w, row, column, Qt::BackgroundRole);
    return role.userType() == QMetaType::QColor ? role.value<QColor>() : QColor();
}

void doubleClickRow(MainWindow &w, int row, int column)
{
    DeviceView *list = table(w);
    const QRect at = list->visualRect(list->model()->index(row, column));
    // A plain click comes first so the view gets the press and release that precede a double click
    // from a real mouse.
    QTest::mouseClick(list->viewport(), Qt::LeftButton, Qt::NoModifier, at.center());
    QTest::mouseDClick(list->viewport(), Qt::LeftButton, Qt::NoModifier, at.center());
}

int discoveryRequests(const SimBoard &sim, qint64 fromMs, qint64 toMs)
{
    int n = 0;
    for (const SimBoard::Datagram &d : sim.datagrams()) {
        // The interval is open at fromMs and closed at toMs, so with the default fromMs of -1 a
        // request stamped at 0 ms is counted.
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
    QTRY_COMPARE_WITH_TIMEOUT(rowCount(w), 1, 5000);
    QTRY_COMPARE_WITH_TIMEOUT(boardwindow::status(w), status, statusTimeoutMs);
}

SendLog::SendLog(MainWindow &w)
{
    // A UDP socket reports every datagram it wrote at once, from inside
    // writeDatagram.
    connection = QObject::connect(w.udpSocket, &QIODevice::bytesWritten, [this](qint64 n) {
        log << (n == SimBoard::discoveryRequest().size() ? QStringLiteral("request")
                                                         : QStringLiteral("sent %1").arg(n));
    });
}

SendLog::~SendLog()
{
    // The lambda captures this, so the connection must end before the log it appends to does.
    QObject::disconnect(connection);
}

void SendLog::mark(const QString &name)
{
    log << QStringLiteral("mark ") + name;
}

int SendLog::requests(const QString &from, const QString &to) const
{
    int first = 0;
    if (!from.isEmpty()) {
        first = log.indexOf(QStringLiteral("mark ") + from);
        if (first < 0)
            return -1;
    }
    int end = log.size();
    if (!to.isEmpty()) {
        // The to mark is searched from the from mark onward, so it must come after it. E.g. the
        // log request, mark a, request, request, mark b gives requests("a", "b") = 2. A missing
        // mark gives -1.
        end = log.indexOf(QStringLiteral("mark ") + to, first);
        if (end < 0)
            return -1;
    }
    int n = 0;
    for (int i = first; i < end; ++i)
        n += log.at(i) == QLatin1String("request");
    return n;
}

} // namespace boardwindow
