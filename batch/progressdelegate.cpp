/*
 * Paints the progress cells of the batch table. Where the model gives a percentage under
 * BatchModel::ProgressRole, it draws the style's progress bar with the percentage centred.
 * Otherwise it leaves the cell to the default item painting.
 */
#include "batch/progressdelegate.h"

#include "batch/batchmodel.h"

#include <QApplication>
#include <QPainter>
#include <QStyle>
#include <QStyleOptionProgressBar>

void ProgressDelegate::paint(QPainter *painter, const QStyleOptionViewItem &option,
                             const QModelIndex &index) const
{
    const QVariant value = index.data(BatchModel::ProgressRole);
    // A missing value or -1 means there is no bar, and the default painting shows the cell's
    // display text.
    if (!value.isValid() || value.toInt() < 0) {
        QStyledItemDelegate::paint(painter, option, index);
        return;
    }
    QStyleOptionProgressBar bar;
    // The bar is inset 2 px from the sides and 3 px from the top and bottom of the cell.
    bar.rect = option.rect.adjusted(2, 3, -2, -3);
    bar.state = option.state | QStyle::State_Horizontal;
    bar.direction = option.direction;
    bar.fontMetrics = option.fontMetrics;
    bar.palette = option.palette;
    bar.minimum = 0;
    bar.maximum = 100;
    bar.progress = value.toInt();
    bar.text = QStringLiteral("%1%").arg(bar.progress);
    bar.textVisible = true;
    bar.textAlignment = Qt::AlignCenter;
    // The view's own style is used when there is one, so the bar matches the widget.
    QStyle *style = option.widget ? option.widget->style() : QApplication::style();
    style->drawControl(QStyle::CE_ProgressBar, &bar, painter, option.widget);
}
