#pragma once

#include <QByteArray>
#include <QString>

#include <climits>

class MainWindow;
class QHostAddress;
class QTableWidget;
class SimBoard;

// The main window against simulated boards: what the end-to-end tests of
// its rows share.
namespace boardwindow {

QTableWidget *table(MainWindow &w);
// The status cell of row; empty while it has no item.
QString status(MainWindow &w, int row = 0);
// What a mouse delivers on a cell: press, release, double click, release.
void doubleClickRow(MainWindow &w, int row, int column);
// Discovery requests that reached the boards in (fromMs, toMs].
int discoveryRequests(const SimBoard &sim, qint64 fromMs = -1, qint64 toMs = LLONG_MAX);
// The reply payload of a board "Board" at address with the web interface on,
// firmware 1.50 and the given model code.
QByteArray payload(const QHostAddress &address, const QByteArray &model);
// Shows w with a discovery every cycleMs and waits for its one row with
// status shown. Fails the running test (see QTest::currentTestFailed())
// when they do not come.
void showWithOneRow(MainWindow &w, int cycleMs, const QString &status, int statusTimeoutMs);

} // namespace boardwindow
