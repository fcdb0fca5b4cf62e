#pragma once

#include <QAbstractTableModel>
#include <QHash>
#include <QSet>
#include <QTimer>

class BatchQueue;

// The rows of a firmware batch, one per job in the queue's order, found by
// MAC. A state change repaints its row at once; progress at most ten times
// a second per row.
class BatchModel : public QAbstractTableModel
{
    Q_OBJECT
public:
    // The progress column's percentage, 0 to 100, or -1 where it shows no bar.
    static constexpr int ProgressRole = Qt::UserRole + 1;
    static constexpr int ProgressIntervalMs = 100;

    explicit BatchModel(BatchQueue *queue, QObject *parent = nullptr);

    int rowCount(const QModelIndex &parent = QModelIndex()) const override;
    int columnCount(const QModelIndex &parent = QModelIndex()) const override;
    QVariant data(const QModelIndex &index, int role = Qt::DisplayRole) const override;
    QVariant headerData(int section, Qt::Orientation orientation,
                        int role = Qt::DisplayRole) const override;

    int rowOf(quint64 mac) const { return rows.value(mac, -1); }
    quint64 macAt(int row) const;
    // Every row as text, for the clipboard and CSV.
    QList<QStringList> texts() const;

private:
    void onChanged(quint64 mac);
    void onProgressed(quint64 mac);
    void flushProgress();

    BatchQueue *queue;
    QHash<quint64, int> rows;
    QSet<quint64> progressed; // waiting for the next flush
    QTimer progressTimer;
};
