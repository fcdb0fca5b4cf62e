#pragma once

#include "board/deviceinfo.h"

#include <QAbstractTableModel>
#include <QColor>
#include <QHash>
#include <QStringList>
#include <QVector>
#include <QVersionNumber>

// The boards of the main window's table, one row each, in the order of their
// first replies. Every update compares before it writes and tells the views
// only about the cells that really changed, so that a sorted or filtered view
// does no work for a reply that brings nothing new. The sort keys and the
// text the filter searches are made once per change, not per comparison.
class DeviceModel : public QAbstractTableModel
{
    Q_OBJECT

public:
    enum Column { Name, Model, Mac, Ip, Version, Status, ColumnCount };

    // Two or more boards that report the same address.
    static const QColor conflictColor;

    explicit DeviceModel(QObject *parent = nullptr);

    int rowCount(const QModelIndex &parent = QModelIndex()) const override;
    int columnCount(const QModelIndex &parent = QModelIndex()) const override;
    QVariant data(const QModelIndex &index, int role = Qt::DisplayRole) const override;
    QVariant headerData(int section, Qt::Orientation orientation,
                        int role = Qt::DisplayRole) const override;
    Qt::ItemFlags flags(const QModelIndex &index) const override;

    // The board's row from its record, added at the end on first sight with
    // the status "unreachable". heardMs: when the reply came. Returns the row.
    int update(const DeviceInfo &record, qint64 heardMs);
    // The status cell of the board's row, for its state (dots: those of a
    // rebooting board); false when it has no row.
    bool setStatus(quint64 mac, quint8 state, int dots = 0);
    // A tool tip on every cell of the board's row.
    void setRowToolTip(quint64 mac, const QString &text);
    // Columns 0 to 4 of every row white and those of row grey; a row outside
    // the table only whitens.
    void highlight(int row);
    void clear();

    int rowOf(quint64 mac) const { return rowIndex.value(mac, -1); }
    quint64 macAt(int row) const { return rows.at(row).mac; }

    // What the proxy compares and searches, without going through QVariant.
    quint64 macKey(int row) const { return rows.at(row).mac; }
    // The address as a number; false when the text is no dotted IPv4 address.
    bool ipKey(int row, quint32 *address) const;
    const QVersionNumber &versionKey(int row) const { return rows.at(row).versionNumber; }
    quint8 state(int row) const { return rows.at(row).state; }
    const QString &text(int row, int column) const { return rows.at(row).texts[column]; }
    // The six texts in lower case, for the filter.
    const QString &searchText(int row) const { return rows.at(row).search; }
    qint64 heardMs(int row) const { return rows.at(row).heardMs; }
    bool ipConflict(int row) const { return !rows.at(row).sameIp.isEmpty(); }

    static QStringList headerTexts();
    // What the status cell shows for a state, and on which colour; an
    // unknown state gives a null text.
    static QString statusText(quint8 state, int dots = 0);
    static QColor statusColor(quint8 state);

private:
    struct Row
    {
        quint64 mac = 0;
        QString texts[ColumnCount];
        QColor statusColor;
        quint8 state = Unreachable;
        QString toolTip;
        qint64 heardMs = 0;
        // Sort and filter keys, made when the texts change.
        quint32 ipNumber = 0;
        bool ipValid = false;
        QVersionNumber versionNumber;
        QString search;
        // MAC texts of the other boards with this row's address.
        QStringList sameIp;
    };

    void rekey(Row &row);
    void changed(int row, int firstColumn, int lastColumn, const QVector<int> &roles = {});
    void leaveAddress(quint64 mac, const QString &ip);
    void joinAddress(quint64 mac, const QString &ip);
    void markConflicts(const QString &ip);

    QVector<Row> rows;
    QHash<quint64, int> rowIndex;
    // The MACs of the boards that report each address, in row order.
    QHash<QString, QVector<quint64>> byAddress;
    // lightRow: whether a highlight is on, and the MAC of the grey row.
    bool lit = false;
    quint64 litMac = 0;
    bool litAny = false;
};
