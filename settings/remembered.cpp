/*
 * Stores a few user choices through QSettings and reads them back. Readers accept a value only
 * when it has the expected type and lies in range; otherwise they fall back to an empty value or a
 * default. Every writer except setParallelUploads skips a value equal to the stored one.
 */
#include "settings/remembered.h"

#include <QDir>
#include <QFileInfo>
#include <QSettings>
#include <QStringList>
#include <QVariant>

namespace {
const QString firmwareFolderKey = QStringLiteral("firmware/folder");
const QString parallelUploadsKey = QStringLiteral("batch/parallelUploads");
const QString geometryKey = QStringLiteral("window/geometry");
// Plain texts, read back field by field; a new layout gets a new version.
const QString widthsKey = QStringLiteral("table.v1/widths");
const QString sortKey = QStringLiteral("table.v1/sort");

// The stored value is compared first, so an unchanged value leaves the settings untouched.
void writeIfChanged(const QString &key, const QVariant &value)
{
    QSettings settings;
    if (settings.value(key) != value)
        settings.setValue(key, value);
}

// A value of any other stored type reads as an empty text.
QString text(const QString &key)
{
    const QVariant value = QSettings().value(key);
    return value.userType() == QMetaType::QString ? value.toString() : QString();
}

} // namespace

namespace remembered {

QString firmwareFolder()
{
    const QString folder = text(firmwareFolderKey);
    return !folder.isEmpty() && QFileInfo(folder).isDir() ? folder : QString();
}

void setFirmwareFolder(const QString &archivePath)
{
    // Stores the archive's folder: for example, an archive at /data/fw/a.bin stores /data/fw.
    writeIfChanged(firmwareFolderKey, QFileInfo(archivePath).absolutePath());
}

int parallelUploads()
{
    bool ok = false;
    const int n = QSettings().value(parallelUploadsKey).toInt(&ok);
    // Out-of-range values fall back to the default, not to the nearest bound, so a stored 20 reads
    // as 4.
    return ok && n >= minParallelUploads && n <= maxParallelUploads ? n : defaultParallelUploads;
}

void setParallelUploads(int count)
{
    // The count is clamped before writing, so 20 is kept as 16 and 0 as 1.
    QSettings().setValue(parallelUploadsKey, qBound(minParallelUploads, count, maxParallelUploads));
}

QByteArray windowGeometry()
{
    const QVariant value = QSettings().value(geometryKey);
    return value.userType() == QMetaType::QByteArray ? value.toByteArray() : QByteArray();
}

void setWindowGeometry(const QByteArray &geometry)
{
    writeIfChanged(geometryKey, geometry);
}

TableLayout tableLayout(int columns)
{
    TableLayout layout;
    const QStringList widths = text(widthsKey).split(QLatin1Char(' '), Qt::SkipEmptyParts);
    // Widths are taken only as a complete set. For three columns, "120 80 300" gives those widths,
    // while "120 10 300" or a two-value list gives none.
    if (widths.size() == columns) {
        for (const QString &w : widths) {
            bool ok = false;
            const int width = w.toInt(&ok);
            if (!ok || width < minColumnWidth || width > maxColumnWidth) {
                layout.widths.clear();
                break;
            }
            layout.widths << width;
        }
    }
    const QStringList sort = text(sortKey).split(QLatin1Char(' '), Qt::SkipEmptyParts);
    // With five columns, "2 descending" sorts column 2 descending. "none" is a single token, so
    // sortColumn stays -1.
    if (sort.size() == 2) {
        bool ok = false;
        const int column = sort[0].toInt(&ok);
        const bool known =
            sort[1] == QLatin1String("ascending") || sort[1] == QLatin1String("descending");
        if (ok && known && column >= 0 && column < columns) {
            layout.sortColumn = column;
            layout.descending = sort[1] == QLatin1String("descending");
        }
    }
    return layout;
}

void setTableLayout(const TableLayout &layout)
{
    QStringList widths;
    for (int w : layout.widths)
        widths << QString::number(w);
    writeIfChanged(widthsKey, widths.join(QLatin1Char(' ')));
    writeIfChanged(sortKey,
                   layout.sortColumn < 0
                       ? QStringLiteral("none")
                       : QStringLiteral("%1 %2")
                             .arg(layout.sortColumn)
                             .arg(layout.descending ? QStringLiteral("descending")
                                                    : QStringLiteral("ascending")));
}

} // namespace remembered
