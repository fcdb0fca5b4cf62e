#pragma once

#include <QCollator>
#include <QSortFilterProxyModel>
#include <QString>

class DeviceModel;

// The rows of a DeviceModel as the table shows them: only those whose text
// contains the filter, in any column and whatever the case, sorted as a
// technician reads them: addresses and MACs as numbers, versions by their
// numeric parts, names in Russian order with the numbers in them as numbers.
// Equal keys fall back on the MAC, so that rows never swap places on a
// refresh. Without a sort column the rows keep the order of first replies.
class DeviceProxy : public QSortFilterProxyModel
{
    Q_OBJECT

public:
    explicit DeviceProxy(QObject *parent = nullptr);

    // The model it shows; set once.
    void setDevices(DeviceModel *model);
    DeviceModel *devices() const { return source; }

    // Keeps the rows that contain text; refilters only when it changed.
    void setFilterText(const QString &text);
    QString filterText() const { return needle; }

    // The source row of a row as shown, -1 for none.
    int sourceRow(int shownRow) const;

    // Rows are numbered as shown, as the settings dialog's title numbers them.
    QVariant headerData(int section, Qt::Orientation orientation,
                        int role = Qt::DisplayRole) const override;

protected:
    bool filterAcceptsRow(int sourceRow, const QModelIndex &sourceParent) const override;
    bool lessThan(const QModelIndex &left, const QModelIndex &right) const override;

private:
    int compare(int column, int left, int right) const;

    DeviceModel *source = nullptr;
    QString needle;
    QCollator collator;
};
