#pragma once

#include <QByteArray>
#include <QColor>
#include <QMetaObject>
#include <QString>
#include <QStringList>

#include <climits>

class MainWindow;
class QHostAddress;
class DeviceView;
class SimBoard;

// The main window against simulated boards: what the end-to-end tests of
// its rows share.
namespace boardwindow {

inline const QString reachableText = QStringLiteral("Доступен по IP");
inline const QString unreachableText = QStringLiteral("Недоступен по IP");
inline const QString rebootingText = QStringLiteral("Идет перезагрузка");

DeviceView *table(MainWindow &w);
// The rows the table shows (rows below are always rows as shown).
int rowCount(MainWindow &w);
// The text of a cell; null while it has no item.
QString text(MainWindow &w, int row, int column);
// The status cell of row; empty while it has no item.
QString status(MainWindow &w, int row = 0);
// A cell's tool tip; empty while it has none.
QString toolTip(MainWindow &w, int row, int column);
// A cell's background role as stored: a QColor, or an invalid colour for
// anything else (or no item).
QColor background(MainWindow &w, int row, int column);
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

// The datagrams the window sends, seen in this process as they leave, in
// order with marks that the test sets: what was sent between two events of
// the test, whatever the other side's clock says.
class SendLog
{
public:
    explicit SendLog(MainWindow &w);
    ~SendLog();
    SendLog(const SendLog &) = delete;
    SendLog &operator=(const SendLog &) = delete;

    void mark(const QString &name);
    // Discovery requests sent after mark from (from the start when empty)
    // and before mark to (until now when empty).
    int requests(const QString &from = QString(), const QString &to = QString()) const;
    // "request", "sent N" (bytes) and "mark NAME", oldest first.
    QStringList entries() const { return log; }

private:
    QStringList log;
    QMetaObject::Connection connection;
};

} // namespace boardwindow
