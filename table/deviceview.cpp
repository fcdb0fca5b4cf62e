/*
 * Wires a DeviceModel and a DeviceProxy into a read-only table view, keeps the three-click sort
 * state in column and direction, and turns shown rows into text for the clipboard and CSV export.
 * Every shown row number goes through proxy->sourceRow() before the model is read, so the output
 * follows the current sort and filter. copySelection() and saveCsv() share shownRows(), which
 * gives the six model texts and, for CSV, the last reply time; tabletext builds the final text.
 */
#include "table/deviceview.h"

#include "table/devicemodel.h"
#include "table/deviceproxy.h"
#include "table/tabletext.h"

#include <QApplication>
#include <QClipboard>
#include <QDateTime>
#include <QDir>
#include <QFileDialog>
#include <QHeaderView>
#include <QKeyEvent>
#include <QMessageBox>
#include <QSaveFile>
#include <algorithm>

namespace {
const int rowPixels = 30;
}

DeviceView::DeviceView(QWidget *parent)
    : QTableView(parent)
    , boards(new DeviceModel(this))
    , proxy(new DeviceProxy(this))
{
    // The proxy gets its model before the view gets the proxy, since filterAcceptsRow() reads
    // source as soon as rows are counted.
    proxy->setDevices(boards);
    setModel(proxy);
    setSelectionMode(QAbstractItemView::ExtendedSelection);
    setSelectionBehavior(QAbstractItemView::SelectRows);
    setEditTriggers(QAbstractItemView::NoEditTriggers);
    setWordWrap(false);
    verticalHeader()->setSectionResizeMode(QHeaderView::Fixed);
    verticalHeader()->setDefaultSectionSize(rowPixels);
    // The view's own sorting would sort at once by whatever indicator is set
    // and knows no third click: the clicks are handled here. (Turning it off
    // also hides the indicator, so nothing may turn it off again later.)
    setSortingEnabled(false);
    QHeaderView *header = horizontalHeader();
    header->setSectionsClickable(true);
    header->setSortIndicatorShown(true);
    // Section -1 shows no arrow at the start, which matches column -1.
    header->setSortIndicator(-1, Qt::AscendingOrder);
    header->setHighlightSections(false);
    connect(header, &QHeaderView::sectionClicked, this, &DeviceView::headerClicked);
}

quint64 DeviceView::macAt(int shownRow) const
{
    const int row = proxy->sourceRow(shownRow);
    return row >= 0 ? boards->macAt(row) : 0;
}

QList<quint64> DeviceView::selectedMacs() const
{
    QList<int> shownRows;
    // selectedRows() gives one index per fully selected row, in shown row numbers.
    const QModelIndexList selected = selectionModel()->selectedRows();
    shownRows.reserve(selected.size());
    for (const QModelIndex &index : selected)
        shownRows << index.row();
    // In the order the user selected them otherwise.
    std::sort(shownRows.begin(), shownRows.end());
    QList<quint64> macs;
    macs.reserve(shownRows.size());
    for (int row : qAsConst(shownRows))
        macs << macAt(row);
    return macs;
}

int DeviceView::sortColumn() const
{
    return column;
}

Qt::SortOrder DeviceView::sortOrder() const
{
    return direction;
}

void DeviceView::sortBy(int sortColumn, Qt::SortOrder order)
{
    // Any column out of range, -1 included, means the unsorted ascending state, so a stale
    // direction never survives.
    if (sortColumn < 0 || sortColumn >= DeviceModel::ColumnCount) {
        sortColumn = -1;
        order = Qt::AscendingOrder;
    }
    column = sortColumn;
    direction = order;
    horizontalHeader()->setSortIndicator(column, direction);
    // Column -1 gives the order of the model's rows back.
    proxy->sort(column, direction);
}

void DeviceView::headerClicked(int clicked)
{
    // The header has already flipped its indicator on its own; it is set
    // anew here.
    if (clicked != column)
        sortBy(clicked, Qt::AscendingOrder);
    else if (direction == Qt::AscendingOrder)
        sortBy(clicked, Qt::DescendingOrder);
    else
        sortBy(-1, Qt::AscendingOrder);
}

QStringList DeviceView::csvHeader()
{
    return DeviceModel::headerTexts() << QStringLiteral("Последний ответ");
}

QList<QStringList> DeviceView::shownRows(const QList<int> &rows, bool heard) const
{
    QList<QStringList> out;
    out.reserve(rows.size());
    for (int shownRow : rows) {
        const int row = proxy->sourceRow(shownRow);
        // Rows the proxy no longer maps are skipped rather than written empty.
        if (row < 0)
            continue;
        QStringList fields;
        for (int c = 0; c < DeviceModel::ColumnCount; ++c)
            fields << boards->text(row, c);
        if (heard) {
            const qint64 ms = boards->heardMs(row);
            // A heardMs of 0 or less gives an empty field, so the field count stays the same.
            fields << (ms > 0 ? QDateTime::fromMSecsSinceEpoch(ms).toString(
                                    QStringLiteral("dd.MM.yyyy HH:mm:ss"))
                              : QString());
        }
        out << fields;
    }
    return out;
}

void DeviceView::copySelection()
{
    QList<int> rows;
    const QModelIndexList selected = selectionModel()->selectedRows();
    for (const QModelIndex &index : selected)
        rows << index.row();
    // With no selection the clipboard is left untouched.
    if (rows.isEmpty())
        return;
    // Sorting puts the rows in shown order whatever order they were selected in.
    std::sort(rows.begin(), rows.end());
    QApplication::clipboard()->setText(
        tabletext::toTsv(DeviceModel::headerTexts(), shownRows(rows, false)));
}

bool DeviceView::saveCsv(const QString &path, QString *error) const
{
    QList<int> rows;
    // Every row the proxy shows, in shown order, so a filter also limits the export.
    for (int r = 0; r < proxy->rowCount(); ++r)
        rows << r;
    // Written aside and renamed into place: a failed write leaves no half
    // file and an earlier file as it was.
    QSaveFile file(path);
    // A failure in open, write or commit reports errorString(); only commit() replaces the target
    // file.
    if (!file.open(QIODevice::WriteOnly) ||
        file.write(tabletext::toCsv(csvHeader(), shownRows(rows, true))) < 0 || !file.commit()) {
        *error = file.errorString();
        return false;
    }
    return true;
}

void DeviceView::exportShown()
{
    // The suggested name in the home folder carries the time to the minute, so exports a minute
    // apart get different names.
    const QString suggested = QDir::home().filePath(
        QStringLiteral("linktune-%1.csv")
            .arg(QDateTime::currentDateTime().toString(QStringLiteral("yyyy-MM-dd-HHmm"))));
    QFileDialog dialog(this, QStringLiteral("Экспорт в CSV"), suggested,
                       QStringLiteral("CSV (*.csv)"));
    dialog.setAcceptMode(QFileDialog::AcceptSave);
    // Added before the dialog asks whether to replace a file of that name.
    dialog.setDefaultSuffix(QStringLiteral("csv"));
    // A cancelled dialog or no chosen file saves nothing.
    if (dialog.exec() != QDialog::Accepted || dialog.selectedFiles().isEmpty())
        return;
    const QString path = dialog.selectedFiles().first();
    QString error;
    if (!saveCsv(path, &error))
        QMessageBox::critical(this, QStringLiteral("Ошибка!"),
                              QStringLiteral("Не удалось сохранить файл %1: %2").arg(path, error),
                              QMessageBox::Ok);
}

void DeviceView::keyPressEvent(QKeyEvent *event)
{
    // The platform's copy shortcut is handled here and accepted, and the method returns before
    // QTableView's own key handling runs.
    if (event == QKeySequence::Copy) {
        copySelection();
        event->accept();
        return;
    }
    QTableView::keyPressEvent(event);
}
