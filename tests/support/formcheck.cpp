/*
 * Measures a form's widgets against the fonts and screen the test runs with, and turns each
 * mismatch into one line of text. textsCut, tabsCut and tableCut compare the font-metric width and
 * height of label, button, group box, tab, header and cell texts with the room their widget gives.
 * outside maps the part of each shown widget that has to show into every ancestor up to the form
 * and checks that it is contained. frameLinesMissing grabs the window from its screen and looks
 * for dark pixels along the frame's edges. The checks share only the helpers in the anonymous
 * namespace and do not depend on one another's calls.
 */
#include "support/formcheck.h"

#include <QAbstractButton>
#include <QAbstractItemModel>
#include <QFontMetrics>
#include <QGroupBox>
#include <QGuiApplication>
#include <QHeaderView>
#include <QImage>
#include <QLabel>
#include <QPixmap>
#include <QScreen>
#include <QStackedWidget>
#include <QStyle>
#include <QTabBar>
#include <QTabWidget>
#include <QTableView>
#include <QTextDocument>
#include <QWindow>

#include <cmath>

namespace formcheck {

namespace {

// Formats one fault as object name, class, quoted text, then the pixels needed and the pixels
// available; a button named save holding "OK" that needs 40 px of 32 gives save (QPushButton):
// "OK" needs 40 px of 32.
QString needs(const QWidget *w, const QString &text, int need, int room)
{
    return QStringLiteral("%1 (%2): \"%3\" needs %4 px of %5")
        .arg(w->objectName(), QLatin1String(w->metaObject()->className()), text)
        .arg(need)
        .arg(room);
}

// Rich when the format is set to rich text explicitly, or when Qt's heuristic takes the text for
// markup; textsCut skips such labels, because the width of the raw markup characters says nothing
// about the drawn width.
bool isRich(const QLabel *label)
{
    return label->textFormat() == Qt::RichText || Qt::mightBeRichText(label->text());
}

// True for tab widgets, stacked widgets and the direct children of a stacked widget, such as the
// pages inside a tab widget; only these may extend past an ancestor's right edge in outside().
bool mayReachRight(const QWidget *w)
{
    return qobject_cast<const QTabWidget *>(w) || qobject_cast<const QStackedWidget *>(w) ||
        qobject_cast<const QStackedWidget *>(w->parentWidget());
}

// The part of w that has to show: the text of a label (the forms draw some
// a few pixels wider than their window, the text centred inside), any other
// widget as a whole.
QRect shownPart(const QWidget *w)
{
    // A widget that is not a label, or a label with no text, counts by its whole rectangle.
    const auto *label = qobject_cast<const QLabel *>(w);
    if (!label || label->text().isEmpty())
        return w->rect();
    QSize text;
    if (isRich(label)) {
        // Rich text is laid out by a document with the label's font and no margin, so the size is
        // that of the rendered text rather than of the markup.
        QTextDocument doc;
        doc.setDefaultFont(label->font());
        doc.setDocumentMargin(0);
        doc.setHtml(label->text());
        text = doc.size().toSize();
    } else {
        // Flags of 0 keep newlines as line breaks, so a multi-line text gives the size of all its
        // lines.
        text = QFontMetrics(label->font()).size(0, label->text());
    }
    // The area the label draws into: its contents rectangle shrunk by its margin on every side.
    const QRect inside = label->contentsRect().adjusted(label->margin(), label->margin(),
                                                        -label->margin(), -label->margin());
    // Places the text size, clipped to that area, by the label's alignment mirrored for
    // right-to-left layouts; a 60 px text centred in a 100 px area starts 20 px in, so a label
    // wider than its window still passes when those middle 60 px lie inside.
    return QStyle::alignedRect(
        label->layoutDirection(),
        QStyle::visualAlignment(label->layoutDirection(), label->alignment()),
        text.boundedTo(inside.size()), inside);
}

} // namespace

QStringList textsCut(QWidget *form)
{
    QStringList faults;
    const auto widgets = form->findChildren<QWidget *>();
    for (QWidget *w : widgets) {
        QString text;
        // Labels get their full width; buttons and group boxes lose 8 px to their frame below, so
        // a 100 px button leaves 92 px for its text.
        int room = w->width();
        if (auto *label = qobject_cast<QLabel *>(w)) {
            // Rich labels are not measured here; outside() checks them by their laid-out size.
            if (isRich(label))
                continue;
            text = label->text();
        } else if (auto *button = qobject_cast<QAbstractButton *>(w)) {
            text = button->text();
            room -= 8;
        } else if (auto *box = qobject_cast<QGroupBox *>(w)) {
            text = box->title();
            room -= 8;
        }
        if (text.isEmpty())
            continue;
        const QFontMetrics fm(w->font());
        // Each line is checked by its own width, because a multi-line text is only as wide as its
        // widest line.
        const QStringList lines = text.split(QLatin1Char('\n'));
        for (const QString &line : lines) {
            if (fm.horizontalAdvance(line) > room)
                faults << needs(w, line, fm.horizontalAdvance(line), room);
        }
        // The height gets 2 px of slack: at 16 px line spacing two lines need 32 px, which passes
        // in a widget 30 px tall or more.
        if (lines.size() * fm.lineSpacing() > w->height() + 2)
            faults << needs(w, text, lines.size() * fm.lineSpacing(), w->height() + 2) +
                    QStringLiteral(" in height");
    }
    return faults;
}

QStringList outside(QWidget *form)
{
    QStringList faults;
    const auto widgets = form->findChildren<QWidget *>();
    for (const QWidget *w : widgets) {
        // Hidden widgets, including the pages behind a tab widget's current tab, are skipped.
        if (!w->isVisibleTo(form))
            continue;
        // Walks up the parent chain, mapping the shown part into each ancestor in turn, so a
        // widget that fits its parent but sticks out of a grandparent is still caught.
        for (const QWidget *above = w->parentWidget(); above; above = above->parentWidget()) {
            const QRect part = shownPart(w);
            const QRect r(w->mapTo(above, part.topLeft()), part.size());
            QRect room = above->rect();
            // For tab widgets, stacked widgets and pages, the room is stretched to the widget's
            // own right edge, so only overflow to the left, top or bottom counts.
            if (mayReachRight(w))
                room.setRight(qMax(room.right(), r.right()));
            if (!room.contains(r)) {
                faults << QStringLiteral("%1 (%2) sticks out of %3: %4,%5 %6x%7 in %8x%9")
                              .arg(w->objectName(), QLatin1String(w->metaObject()->className()),
                                   above->objectName())
                              .arg(r.x())
                              .arg(r.y())
                              .arg(r.width())
                              .arg(r.height())
                              .arg(above->width())
                              .arg(above->height());
                // One fault per widget: the walk stops at the first ancestor the widget leaves.
                break;
            }
            // The walk ends at form itself; whatever lies above the form is not checked.
            if (above == form)
                break;
        }
    }
    return faults;
}

QStringList tabsCut(QWidget *form)
{
    QStringList faults;
    const auto bars = form->findChildren<QTabBar *>();
    for (const QTabBar *bar : bars) {
        const QFontMetrics fm(bar->font());
        for (int i = 0; i < bar->count(); ++i) {
            const QRect tab = bar->tabRect(i);
            const int need = fm.horizontalAdvance(bar->tabText(i));
            // A tab fails when its text is wider than the tab, or when the tab's rectangle leaves
            // the bar, as happens when the bar scrolls its tabs; no padding is added to the text
            // width here.
            if (need > tab.width() || !bar->rect().contains(tab))
                faults << needs(bar, bar->tabText(i), need, tab.width()) +
                        QStringLiteral(", tab at %1..%2 of %3")
                            .arg(tab.left())
                            .arg(tab.right())
                            .arg(bar->width());
        }
    }
    return faults;
}

QStringList tableCut(QTableView *table)
{
    QStringList faults;
    // table must have a model set; every header section and cell of it is measured.
    const QAbstractItemModel *model = table->model();
    QHeaderView *header = table->horizontalHeader();
    // A title needs the style's header margin on each side: with a 4 px margin, a 50 px title
    // needs a 58 px section.
    const int headerMargin = header->style()->pixelMetric(QStyle::PM_HeaderMargin, nullptr, header);
    for (int c = 0; c < model->columnCount(); ++c) {
        const QString title = model->headerData(c, Qt::Horizontal).toString();
        QFont font = header->font();
        // A font the model gives for the header replaces the header's own font, since the view
        // draws the title with it.
        const QVariant own = model->headerData(c, Qt::Horizontal, Qt::FontRole);
        if (own.isValid())
            font = own.value<QFont>();
        const QFontMetrics fm(font);
        const int need = fm.horizontalAdvance(title) + 2 * headerMargin;
        if (need > header->sectionSize(c))
            faults << needs(header, title, need, header->sectionSize(c));
        if (fm.height() > header->height())
            faults << needs(header, title, fm.height(), header->height()) +
                    QStringLiteral(" in height");
    }
    // The item view draws a cell's text inside the focus frame's margin
    // plus one pixel on each side, and elides what does not fit.
    const int cellMargin =
        table->style()->pixelMetric(QStyle::PM_FocusFrameHMargin, nullptr, table) + 1;
    for (int r = 0; r < model->rowCount(); ++r) {
        for (int c = 0; c < model->columnCount(); ++c) {
            const QModelIndex index = model->index(r, c);
            const QString text = index.data().toString();
            if (text.isEmpty())
                continue;
            QFont font = table->font();
            const QVariant own = index.data(Qt::FontRole);
            if (own.isValid())
                font = own.value<QFont>();
            const QFontMetrics fm(font);
            const QRect cell = table->visualRect(index);
            // With a 2 px focus frame margin the cell margin is 3, so a 100 px text needs a 106 px
            // cell.
            const int need = fm.horizontalAdvance(text) + 2 * cellMargin;
            if (need > cell.width())
                faults << needs(table, text, need, cell.width()) +
                        QStringLiteral(" (row %1, column %2)").arg(r).arg(c);
            if (fm.height() > cell.height())
                faults << needs(table, text, fm.height(), cell.height()) +
                        QStringLiteral(" in height (row %1, column %2)").arg(r).arg(c);
        }
    }
    return faults;
}

QStringList frameLinesMissing(QWidget *frame)
{
    QWidget *window = frame->window();
    QScreen *screen = window->windowHandle() ? window->windowHandle()->screen() : nullptr;
    // Without a native window on a screen nothing can be grabbed; this is reported as a single
    // fault.
    if (!screen)
        return { frame->objectName() + QStringLiteral(": not on a screen") };
    // The grab is in device pixels, so the frame's widget coordinates are scaled by the window's
    // device pixel ratio below.
    const QImage shot = screen->grabWindow(window->winId()).toImage();
    const qreal ratio = window->devicePixelRatioF();
    const QRect r(frame->mapTo(window, QPoint(0, 0)), frame->size());
    // Device pixels of the frame's outermost rows and columns.
    const int left = int(std::floor(r.left() * ratio));
    const int top = int(std::floor(r.top() * ratio));
    // QRect's right and bottom are inclusive, so the edge after the last pixel is scaled and one
    // subtracted; at ratio 1.5 a frame at x 10..19 covers device pixels 15..29.
    const int right = int(std::ceil((r.right() + 1) * ratio)) - 1;
    const int bottom = int(std::ceil((r.bottom() + 1) * ratio)) - 1;
    // A pixel is dark when it is more than 24 below the lightness of both the window and the base
    // colour; lightnesses of 240 and 255 give a threshold of 216.
    const int lightest = qMin(window->palette().color(QPalette::Window).lightness(),
                              frame->palette().color(QPalette::Base).lightness()) -
        24;
    // A line along a side: at three points of its length, one of the two
    // outermost device pixels across it is dark.
    auto dark = [&](int x, int y) {
        // Points outside the grab count as not dark, so a frame partly off the screen fails rather
        // than reading outside the image.
        return shot.rect().contains(x, y) && QColor(shot.pixel(x, y)).lightness() < lightest;
    };
    QStringList faults;
    auto side = [&](const QString &name, bool vertical, int across, int inward) {
        const int from = vertical ? top : left;
        const int to = vertical ? bottom : right;
        for (int k = 1; k <= 3; ++k) {
            // Samples at a quarter, half and three quarters of the side; from 15 to 29 that gives
            // 18, 22 and 25.
            const int along = from + (to - from) * k / 4;
            bool seen = false;
            // Checks the outermost pixel and the one next to it inward; inward is +1 for the left
            // and top sides and -1 for the right and bottom.
            for (int d = 0; d < 2 && !seen; ++d) {
                const int at = across + d * inward;
                seen = vertical ? dark(at, along) : dark(along, at);
            }
            if (!seen) {
                faults << QStringLiteral("%1: no %2 frame line at %3 (device pixels %4 of %5x%6)")
                              .arg(frame->objectName(), name)
                              .arg(along)
                              .arg(across)
                              .arg(shot.width())
                              .arg(shot.height());
                // One fault per side: the first sample without a dark pixel ends that side.
                return;
            }
        }
    };
    side(QStringLiteral("left"), true, left, 1);
    side(QStringLiteral("right"), true, right, -1);
    side(QStringLiteral("top"), false, top, 1);
    side(QStringLiteral("bottom"), false, bottom, -1);
    return faults;
}

} // namespace formcheck
