#pragma once

#include <QList>
#include <QStringList>
#include <QTableView>

class DeviceModel;
class DeviceProxy;

// The main window's table of boards: a view over a DeviceModel through a
// DeviceProxy, both its own. Rows are selected whole (Ctrl and Shift
// clicks, Ctrl+A); Ctrl+C copies the selected ones. A click on a header
// sorts by its column, the next one reverses the order, and a third returns
// to the order of first replies.
class DeviceView : public QTableView
{
    Q_OBJECT

public:
    explicit DeviceView(QWidget *parent = nullptr);

    DeviceModel *devices() const { return boards; }
    DeviceProxy *shown() const { return proxy; }

    // The MAC of the board in the row as shown; 0 for no such row.
    quint64 macAt(int shownRow) const;
    // The selected boards, in the order shown: a snapshot that later sorting
    // or filtering does not change.
    QList<quint64> selectedMacs() const;

    // The sort column (-1: first replies) and its order.
    int sortColumn() const;
    Qt::SortOrder sortOrder() const;
    void sortBy(int column, Qt::SortOrder order);

    // The selected rows as tab-separated text with a header line, onto the
    // clipboard; nothing without a selection.
    void copySelection();
    // The rows shown, as text: the six columns, with heard also the time each
    // board last replied.
    QList<QStringList> shownRows(const QList<int> &rows, bool heard) const;
    static QStringList csvHeader();
    // Asks for a file and saves the rows shown to it as CSV.
    void exportShown();
    // The rows shown as a CSV file at path; false with the reason in error.
    bool saveCsv(const QString &path, QString *error) const;

protected:
    void keyPressEvent(QKeyEvent *event) override;

private:
    void headerClicked(int column);

    DeviceModel *boards = nullptr;
    DeviceProxy *proxy = nullptr;
    int column = -1;
    Qt::SortOrder direction = Qt::AscendingOrder;
};
