#pragma once

#include <QStyledItemDelegate>

// Draws a cell's BatchModel::ProgressRole as a progress bar with its
// percentage; cells without one (-1 or none) as usual.
class ProgressDelegate : public QStyledItemDelegate
{
    Q_OBJECT
public:
    using QStyledItemDelegate::QStyledItemDelegate;

    void paint(QPainter *painter, const QStyleOptionViewItem &option,
               const QModelIndex &index) const override;
};
