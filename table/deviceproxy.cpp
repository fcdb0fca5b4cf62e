/*
 * Filters and sorts DeviceModel rows for the table, reading the model's cached keys directly
 * instead of going through data(). setDevices() must come before any filtering or sorting, because
 * filterAcceptsRow() and compare() dereference source. lessThan() asks compare() for a three-way
 * result by column and falls back on the MAC when that result is 0. Dynamic sorting makes the
 * proxy re-sort and re-filter rows whose data change.
 */
#include "table/deviceproxy.h"

#include "table/devicemodel.h"

#include <QLocale>

namespace {

template<class T> int order(const T &a, const T &b)
{
    // A three-way result from operator< alone: -1, 0 or 1.
    return a < b ? -1 : (b < a ? 1 : 0);
}

// The states in the order of their texts: reachable, rebooting, unreachable.
int statusRank(quint8 state)
{
    // Any state other than these two ranks last, together with Unreachable.
    switch (state) {
    case Reachable:
        return 0;
    case Rebooting:
        return 1;
    default:
        return 2;
    }
}

} // namespace

DeviceProxy::DeviceProxy(QObject *parent)
    : QSortFilterProxyModel(parent)
    , collator(QLocale(QLocale::Russian, QLocale::Russia))
{
    // Numeric mode puts a name ending in "10" after one ending in "9".
    collator.setNumericMode(true);
    collator.setCaseSensitivity(Qt::CaseInsensitive);
    setDynamicSortFilter(true);
}

void DeviceProxy::setDevices(DeviceModel *model)
{
    source = model;
    setSourceModel(model);
}

void DeviceProxy::setFilterText(const QString &text)
{
    const QString lower = text.toLower();
    // The comparison is made in lower case, so changing only the case of the filter does not
    // refilter.
    if (lower == needle)
        return;
    needle = lower;
    invalidateFilter();
}

int DeviceProxy::sourceRow(int shownRow) const
{
    // A shown row out of range gives an invalid index, whose row() is -1.
    return mapToSource(index(shownRow, 0)).row();
}

QVariant DeviceProxy::headerData(int section, Qt::Orientation orientation, int role) const
{
    if (orientation == Qt::Vertical && role == Qt::DisplayRole)
        return section + 1;
    return QSortFilterProxyModel::headerData(section, orientation, role);
}

bool DeviceProxy::filterAcceptsRow(int sourceRow, const QModelIndex &) const
{
    // An empty filter accepts every row.
    return needle.isEmpty() || source->searchText(sourceRow).contains(needle);
}

int DeviceProxy::compare(int column, int left, int right) const
{
    switch (column) {
    case DeviceModel::Mac:
        return 0; // the tie-breaker below
    case DeviceModel::Ip: {
        quint32 a = 0, b = 0;
        const bool va = source->ipKey(left, &a);
        const bool vb = source->ipKey(right, &b);
        if (va && vb)
            return order(a, b);
        if (va != vb)
            return va ? -1 : 1; // addresses before anything else
        return collator.compare(source->text(left, column), source->text(right, column));
    }
    case DeviceModel::Version: {
        const int byNumbers =
            QVersionNumber::compare(source->versionKey(left), source->versionKey(right));
        if (byNumbers)
            return byNumbers;
        return collator.compare(source->text(left, column), source->text(right, column));
    }
    case DeviceModel::Status:
        // Not by the text, whose dots change at every repaint.
        return order(statusRank(source->state(left)), statusRank(source->state(right)));
    default:
        return collator.compare(source->text(left, column), source->text(right, column));
    }
}

bool DeviceProxy::lessThan(const QModelIndex &left, const QModelIndex &right) const
{
    const int l = left.row();
    const int r = right.row();
    const int byKey = compare(left.column(), l, r);
    if (byKey)
        return byKey < 0;
    // Equal keys, and every comparison on the MAC column, fall to the MAC number. rowIndex holds
    // one row per MAC, so the order is total.
    return source->macKey(l) < source->macKey(r);
}
