/*
 * Shows a BatchQueue's jobs as a table with one row per job, in the queue's order, and takes each
 * row's texts from batchtext. The constructor maps each job's MAC to its row once. A jobChanged
 * from the queue repaints that whole row at once. A jobProgressed only marks the MAC, and a 100 ms
 * timer then repaints the progress and state cells of every marked row in one pass. The timer
 * starts on the first progress after an idle spell and stops itself on a tick that finds nothing
 * marked.
 */
#include "batch/batchmodel.h"

#include "batch/batchqueue.h"
#include "batch/batchtext.h"

BatchModel::BatchModel(BatchQueue *q, QObject *parent)
    : QAbstractTableModel(parent)
    , queue(q)
{
    // Row numbers are the jobs' positions in the queue's list. The queue builds that list only in
    // its constructor and skips repeated MACs, so each MAC gets one row.
    const QList<BatchJob *> &jobs = queue->jobs();
    for (int r = 0; r < jobs.size(); ++r)
        rows.insert(jobs.at(r)->mac(), r);
    progressTimer.setInterval(ProgressIntervalMs);
    connect(&progressTimer, &QTimer::timeout, this, &BatchModel::flushProgress);
    connect(queue, &BatchQueue::jobChanged, this, &BatchModel::onChanged);
    connect(queue, &BatchQueue::jobProgressed, this, &BatchModel::onProgressed);
}

int BatchModel::rowCount(const QModelIndex &parent) const
{
    return parent.isValid() ? 0 : queue->jobs().size();
}

int BatchModel::columnCount(const QModelIndex &parent) const
{
    return parent.isValid() ? 0 : batchtext::header().size();
}

QVariant BatchModel::data(const QModelIndex &index, int role) const
{
    // Guards against a row past the end of the job list as well as against an invalid index.
    if (!index.isValid() || index.row() >= queue->jobs().size())
        return QVariant();
    const BatchJob &job = *queue->jobs().at(index.row());
    if (role == Qt::DisplayRole || role == Qt::ToolTipRole) {
        // Only the state column has a tool tip, and it repeats the cell's text.
        if (role == Qt::ToolTipRole && index.column() != batchtext::StateColumn)
            return QVariant();
        // value() gives an empty string for a column past the six texts instead of failing.
        return batchtext::rowTexts(job).value(index.column());
    }
    if (role == ProgressRole && index.column() == batchtext::ProgressColumn)
        return batchtext::showsProgress(job) ? job.progress() : -1;
    return QVariant();
}

QVariant BatchModel::headerData(int section, Qt::Orientation orientation, int role) const
{
    if (orientation == Qt::Horizontal && role == Qt::DisplayRole)
        return batchtext::header().value(section);
    return QAbstractTableModel::headerData(section, orientation, role);
}

quint64 BatchModel::macAt(int row) const
{
    const QList<BatchJob *> &jobs = queue->jobs();
    // An out-of-range row gives 0, which retryFailed then matches against no job's MAC.
    return row >= 0 && row < jobs.size() ? jobs.at(row)->mac() : 0;
}

QList<QStringList> BatchModel::texts() const
{
    QList<QStringList> out;
    for (const BatchJob *job : queue->jobs())
        out << batchtext::rowTexts(*job);
    return out;
}

void BatchModel::onChanged(quint64 mac)
{
    const int row = rowOf(mac);
    if (row < 0)
        return;
    // The full-row repaint below already covers the progress cells, so this MAC need not wait for
    // the next flush.
    progressed.remove(mac); // repainted whole now
    emit dataChanged(index(row, 0), index(row, columnCount() - 1));
}

void BatchModel::onProgressed(quint64 mac)
{
    progressed.insert(mac);
    if (!progressTimer.isActive())
        progressTimer.start();
}

void BatchModel::flushProgress()
{
    if (progressed.isEmpty()) {
        progressTimer.stop(); // idle until the next progress
        return;
    }
    // The loop walks a copy, and the set is emptied before any signal goes out.
    const QSet<quint64> due = progressed;
    progressed.clear();
    for (quint64 mac : due) {
        const int row = rowOf(mac);
        if (row >= 0)
            emit dataChanged(index(row, batchtext::ProgressColumn),
                             index(row, batchtext::StateColumn));
    }
}
