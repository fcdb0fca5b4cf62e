/*
 * Keeps one Row per board in the vector rows, finds it by MAC through rowIndex, and serves it to
 * views through the QAbstractTableModel calls. update() adds or rewrites a row from a reply and,
 * after any text change, rebuilds the row's cached keys with rekey() before telling views through
 * changed(). setStatus(), setRowToolTip() and highlight() touch only their own fields. byAddress
 * groups MACs by their IP text, and joinAddress(), leaveAddress() and markConflicts() keep each
 * row's sameIp list in step with it; data() turns that list into the conflict colour and tool tip.
 * clear() empties all three containers in one model reset.
 */
#include "table/devicemodel.h"

#include <QFont>

namespace {

const int cellAlignment = Qt::AlignLeft | Qt::AlignVCenter; // 129
const QColor plainColor(255, 255, 255, 255);
const QColor litColor(200, 200, 200, 255);

// Dotted IPv4 text to a number: four decimal parts of 0 to 255, nothing else.
bool parseIpv4(const QString &text, quint32 *address)
{
    quint32 value = 0;
    int parts = 0;
    int digits = 0;
    quint32 part = 0;
    for (const QChar c : text) {
        if (c == QLatin1Char('.')) {
            if (digits == 0 || ++parts > 3)
                return false;
            value = (value << 8) | part;
            part = 0;
            digits = 0;
        } else if (c >= QLatin1Char('0') && c <= QLatin1Char('9')) {
            part = part * 10 + quint32(c.unicode() - '0');
            if (++digits > 3 || part > 255)
                return false;
        } else {
            return false;
        }
    }
    // Exactly three dots and a non-empty last part are required, so a trailing dot fails here and
    // an empty text fails because parts is 0.
    if (parts != 3 || digits == 0)
        return false;
    *address = (value << 8) | part;
    return true;
}

QString conflictLine(const QStringList &others)
{
    // The other boards' MAC texts, comma-separated after the caption; data() shows this line in
    // the address cell's tool tip.
    return QStringLiteral("Тот же IP-адрес у: ") + others.join(QStringLiteral(", "));
}

} // namespace

const QColor DeviceModel::conflictColor(255, 200, 90, 255);

DeviceModel::DeviceModel(QObject *parent)
    : QAbstractTableModel(parent)
{
}

QStringList DeviceModel::headerTexts()
{
    return { QStringLiteral("Имя"),      QStringLiteral("Тип прибора"), QStringLiteral("MAC-адрес"),
             QStringLiteral("IP-адрес"), QStringLiteral("Версия ПО"),   QStringLiteral("Статус") };
}

int DeviceModel::rowCount(const QModelIndex &parent) const
{
    // A flat table: only the invisible root has children.
    return parent.isValid() ? 0 : rows.size();
}

int DeviceModel::columnCount(const QModelIndex &parent) const
{
    return parent.isValid() ? 0 : int(ColumnCount);
}

QVariant DeviceModel::data(const QModelIndex &index, int role) const
{
    // Rows and columns past the data give an empty QVariant rather than reading outside rows or
    // texts.
    if (!index.isValid() || index.row() >= rows.size() || index.column() >= ColumnCount)
        return QVariant();
    const Row &row = rows.at(index.row());
    const int column = index.column();
    switch (role) {
    case Qt::DisplayRole:
        return row.texts[column];
    case Qt::TextAlignmentRole:
        return cellAlignment;
    // The status cell always shows its state colour and a shared address shows conflictColor.
    // After that, once a highlight is on, the lit board's row is grey and every other row white;
    // before any highlight the view's own background stays.
    case Qt::BackgroundRole:
        if (column == Status)
            return row.statusColor;
        if (column == Ip && !row.sameIp.isEmpty())
            return conflictColor;
        if (lit)
            return litAny && row.mac == litMac ? litColor : plainColor;
        return QVariant();
    case Qt::ToolTipRole:
        // On the address cell the conflict line goes below any row tool tip; the other cells show
        // the row tool tip alone, and an empty one gives no tip at all.
        if (column == Ip && !row.sameIp.isEmpty())
            return row.toolTip.isEmpty()
                ? conflictLine(row.sameIp)
                : row.toolTip + QLatin1Char('\n') + conflictLine(row.sameIp);
        return row.toolTip.isEmpty() ? QVariant() : QVariant(row.toolTip);
    default:
        return QVariant();
    }
}

QVariant DeviceModel::headerData(int section, Qt::Orientation orientation, int role) const
{
    // Vertical sections keep the base behaviour; DeviceProxy answers their display role itself.
    if (orientation == Qt::Vertical)
        return QAbstractTableModel::headerData(section, orientation, role);
    if (section < 0 || section >= ColumnCount)
        return QVariant();
    switch (role) {
    case Qt::DisplayRole:
        return headerTexts().at(section);
    case Qt::FontRole: {
        QFont font;
        font.setPointSize(12);
        font.setBold(true);
        return font;
    }
    case Qt::TextAlignmentRole:
        // The model column keeps the header's own alignment.
        return section == Model ? QVariant() : QVariant(cellAlignment);
    default:
        return QVariant();
    }
}

Qt::ItemFlags DeviceModel::flags(const QModelIndex &index) const
{
    // Selectable and enabled, never edited in place.
    return QAbstractTableModel::flags(index) & ~Qt::ItemIsEditable;
}

bool DeviceModel::ipKey(int row, quint32 *address) const
{
    // The number comes from the parse made when the address text last changed, so sorting never
    // parses; *address is set even when the return is false.
    const Row &r = rows.at(row);
    *address = r.ipNumber;
    return r.ipValid;
}

void DeviceModel::rekey(Row &row)
{
    // All six texts, status included, are joined by newlines and lowered once, so the filter does
    // one contains() per row. The newline keeps a filter from matching across two neighbouring
    // cells. rekey() must follow every text change.
    QString search;
    for (int c = 0; c < ColumnCount; ++c) {
        if (c)
            search += QLatin1Char('\n');
        search += row.texts[c];
    }
    row.search = search.toLower();
}

// The roles name what changed, so that a change of colour or tool tip alone
// costs the proxy no new sort.
void DeviceModel::changed(int row, int firstColumn, int lastColumn, const QVector<int> &roles)
{
    // An empty roles vector means every role changed.
    emit dataChanged(index(row, firstColumn), index(row, lastColumn), roles);
}

int DeviceModel::update(const DeviceInfo &record, qint64 heardMs)
{
    // Only the first five columns come from the reply; the Status text belongs to the model and is
    // set by setStatus().
    const QString texts[Status] = { record.name, record.devicetype, record.macText, record.ip,
                                    record.version };
    auto known = rowIndex.constFind(record.macNum);
    // A new board goes at the end with status Unreachable and its keys already built, so views
    // never see a partial row. rows is only appended to or cleared whole, so the index stored in
    // rowIndex stays valid.
    if (known == rowIndex.constEnd()) {
        Row row;
        row.mac = record.macNum;
        for (int c = 0; c < Status; ++c)
            row.texts[c] = texts[c];
        row.texts[Status] = statusText(Unreachable);
        row.statusColor = statusColor(Unreachable);
        row.state = Unreachable;
        row.heardMs = heardMs;
        row.ipValid = parseIpv4(row.texts[Ip], &row.ipNumber);
        row.versionNumber = QVersionNumber::fromString(row.texts[Version]);
        rekey(row);
        const int at = rows.size();
        beginInsertRows(QModelIndex(), at, at);
        rows.append(row);
        rowIndex.insert(record.macNum, at);
        endInsertRows();
        // This runs after endInsertRows() so that markConflicts() can find the row through
        // rowIndex and signal a row the views already know.
        joinAddress(record.macNum, record.ip);
        return at;
    }

    const int at = known.value();
    Row &row = rows[at];
    row.heardMs = heardMs;
    // first and last bound the changed columns: a new name and a new version give 0 and 4, and one
    // dataChanged covers the columns between them.
    int first = -1;
    int last = -1;
    const QString oldIp = row.texts[Ip];
    for (int c = 0; c < Status; ++c) {
        if (row.texts[c] == texts[c])
            continue;
        row.texts[c] = texts[c];
        if (first < 0)
            first = c;
        last = c;
    }
    // A reply identical to the row only refreshes heardMs and emits nothing, so the proxy does not
    // re-sort.
    if (first < 0)
        return at;
    // The address is reparsed only when its text changed, but the version is reparsed on any
    // change.
    if (row.texts[Ip] != oldIp)
        row.ipValid = parseIpv4(row.texts[Ip], &row.ipNumber);
    row.versionNumber = QVersionNumber::fromString(row.texts[Version]);
    rekey(row);
    changed(at, first, last);
    // The groups are moved after the row's own signal. Leaving clears this row's conflict and
    // recomputes the old group, and joining marks the new one.
    if (row.texts[Ip] != oldIp) {
        leaveAddress(record.macNum, oldIp);
        joinAddress(record.macNum, record.ip);
    }
    return at;
}

QString DeviceModel::statusText(quint8 state, int dots)
{
    switch (state) {
    case Unreachable:
        return QStringLiteral("Недоступен по IP");
    case Reachable:
        return QStringLiteral("Доступен по IP");
    case Rebooting:
        // dots adds that many periods, so 3 gives the text followed by "..."; the other states
        // ignore it.
        return QStringLiteral("Идет перезагрузка") + QString(dots, QLatin1Char('.'));
    default:
        return QString();
    }
}

QColor DeviceModel::statusColor(quint8 state)
{
    switch (state) {
    case Unreachable:
        return QColor(255, 230, 230, 255);
    case Reachable:
        return QColor(230, 255, 230, 255);
    case Rebooting:
        return QColor(230, 230, 230, 255);
    default:
        return QColor();
    }
}

bool DeviceModel::setStatus(quint64 mac, quint8 state, int dots)
{
    const int at = rowOf(mac);
    if (at < 0)
        return false;
    const QString text = statusText(state, dots);
    // An unknown state leaves the row untouched but still reports the row as found.
    if (text.isNull())
        return true;
    Row &row = rows[at];
    // Both text and state are compared, so a repaint with the same dots emits nothing. The search
    // text is rebuilt because it includes the status.
    if (row.texts[Status] == text && row.state == state)
        return true;
    row.texts[Status] = text;
    row.statusColor = statusColor(state);
    row.state = state;
    rekey(row);
    changed(at, Status, Status);
    return true;
}

void DeviceModel::setRowToolTip(quint64 mac, const QString &text)
{
    const int at = rowOf(mac);
    if (at < 0 || rows.at(at).toolTip == text)
        return;
    rows[at].toolTip = text;
    // Every column is named because the tip shows on every cell.
    changed(at, 0, ColumnCount - 1, { Qt::ToolTipRole });
}

void DeviceModel::highlight(int row)
{
    // lit stays true until clear(), so from now on the non-status cells get an explicit white or
    // grey. The row is kept as its MAC, and an out-of-range row leaves no MAC lit, which turns
    // every row white.
    lit = true;
    litAny = row >= 0 && row < rows.size();
    litMac = litAny ? rows.at(row).mac : 0;
    if (!rows.isEmpty())
        emit dataChanged(index(0, Name), index(rows.size() - 1, Version), { Qt::BackgroundRole });
}

void DeviceModel::clear()
{
    // An empty model emits no reset.
    if (rows.isEmpty())
        return;
    beginResetModel();
    rows.clear();
    rowIndex.clear();
    // byAddress is cleared with the rows, so no group keeps a MAC without a row.
    byAddress.clear();
    lit = false;
    endResetModel();
}

// --- boards that share an address ---------------------------------------------

void DeviceModel::leaveAddress(quint64 mac, const QString &ip)
{
    // An empty address text is never grouped, so boards without an address never conflict.
    if (ip.isEmpty())
        return;
    auto group = byAddress.find(ip);
    if (group == byAddress.end())
        return;
    // removeOne() drops this MAC once, and an emptied group is erased so that byAddress holds only
    // non-empty groups.
    group->removeOne(mac);
    const bool empty = group->isEmpty();
    if (empty)
        byAddress.erase(group);
    // The board that left no longer names the others, nor they it.
    const int at = rowOf(mac);
    if (at >= 0 && !rows.at(at).sameIp.isEmpty()) {
        rows[at].sameIp.clear();
        changed(at, Ip, Ip, { Qt::BackgroundRole, Qt::ToolTipRole });
    }
    // The boards that remain are recomputed; if only one is left, its list becomes empty and its
    // cell loses the conflict colour.
    if (!empty)
        markConflicts(ip);
}

void DeviceModel::joinAddress(quint64 mac, const QString &ip)
{
    if (ip.isEmpty())
        return;
    // operator[] creates the group on first use; a second MAC makes its size 2 and marks both
    // rows.
    QVector<quint64> &group = byAddress[ip];
    group.append(mac);
    if (group.size() > 1)
        markConflicts(ip);
}

void DeviceModel::markConflicts(const QString &ip)
{
    // Each row's list names every other MAC in the group, in group order: boards A, B and C on one
    // address give A the list B, C. Only rows whose list actually changed emit a signal.
    const QVector<quint64> group = byAddress.value(ip);
    for (quint64 mac : group) {
        const int at = rowOf(mac);
        if (at < 0)
            continue;
        QStringList others;
        for (quint64 other : group) {
            if (other != mac)
                others << rows.at(rowOf(other)).texts[Mac];
        }
        if (rows.at(at).sameIp != others) {
            rows[at].sameIp = others;
            changed(at, Ip, Ip, { Qt::BackgroundRole, Qt::ToolTipRole });
        }
    }
}
