#pragma once

#include <QByteArray>
#include <QList>
#include <QString>

// What the program keeps between runs, in QSettings under the organisation
// and application names that start-up sets. Every reader checks what it
// reads: a missing, unreadable or garbled file gives the defaults. Every
// writer writes only what changed.
namespace remembered {

// The folder of the last firmware archive chosen, where the next file
// dialog opens; empty when none was chosen or it is no folder any more.
QString firmwareFolder();
// Keeps the folder of the archive at path.
void setFirmwareFolder(const QString &archivePath);

// Parallel uploads of a batch: 1 to 16, by default 4.
constexpr int minParallelUploads = 1;
constexpr int maxParallelUploads = 16;
constexpr int defaultParallelUploads = 4;
int parallelUploads();
void setParallelUploads(int count);

// The main window's geometry as QWidget::saveGeometry gives it; empty when
// none is kept (QWidget::restoreGeometry checks the rest).
QByteArray windowGeometry();
void setWindowGeometry(const QByteArray &geometry);

// The device table's column widths and sort. widths is empty when none are
// kept or they are not one plausible width per column; sortColumn -1 means
// the order of first replies.
struct TableLayout
{
    QList<int> widths;
    int sortColumn = -1;
    bool descending = false;
};
constexpr int minColumnWidth = 20;
constexpr int maxColumnWidth = 4000;
TableLayout tableLayout(int columns);
void setTableLayout(const TableLayout &layout);

} // namespace remembered
