#include "app/formfonts.h"
#include "settings/editor.h"
#include "settings/ftppass.h"
#include "settings/pass.h"
#include "support/programmain.h"
#include "ui_mainwindow.h"

#include <QAbstractButton>
#include <QFontDatabase>
#include <QGroupBox>
#include <QLabel>
#include <QMainWindow>
#include <QStackedWidget>
#include <QStyle>
#include <QTabWidget>
#include <QTableWidget>
#include <QTextDocument>
#include <QtTest>

// With the fonts the program picks, every fixed-size text of every form
// shows whole: no label, button or status text is cut short, and no widget
// is cut off by its window or by the page it sits on.
class TestFormFonts : public QObject
{
    Q_OBJECT

    // Texts are drawn with a few pixels of frame or indent on each side.
    static void checkFits(QWidget *form)
    {
        const auto widgets = form->findChildren<QWidget *>();
        for (QWidget *w : widgets) {
            QString text;
            int room = w->width();
            if (auto *label = qobject_cast<QLabel *>(w)) {
                if (label->textFormat() == Qt::RichText || Qt::mightBeRichText(label->text()))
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
            const QStringList lines = text.split(QLatin1Char('\n'));
            for (const QString &line : lines)
                QVERIFY2(fm.horizontalAdvance(line) <= room,
                         qPrintable(w->objectName() + ": \"" + line + "\" needs " +
                                    QString::number(fm.horizontalAdvance(line)) + " px of " +
                                    QString::number(room)));
            QVERIFY2(lines.size() * fm.lineSpacing() <= w->height() + 2,
                     qPrintable(w->objectName() + ": too many lines for its height"));
        }
    }

    // The tab widget and its pages are wider than the settings dialog by
    // design, so their right edge lies past the window's: they may reach out
    // to the right. What they hold may not.
    static bool mayReachRight(const QWidget *w)
    {
        return qobject_cast<const QTabWidget *>(w) || qobject_cast<const QStackedWidget *>(w) ||
            qobject_cast<const QStackedWidget *>(w->parentWidget());
    }

    // The part of w that has to show: a label counts by the text it holds
    // (the forms draw some a few pixels wider than their window, the text
    // centred inside); any other widget as a whole.
    static QRect shownPart(const QWidget *w)
    {
        const auto *label = qobject_cast<const QLabel *>(w);
        if (!label || label->text().isEmpty())
            return w->rect();
        QSize text;
        if (label->textFormat() == Qt::RichText || Qt::mightBeRichText(label->text())) {
            QTextDocument doc;
            doc.setDefaultFont(label->font());
            doc.setDocumentMargin(0);
            doc.setHtml(label->text());
            text = doc.size().toSize();
        } else {
            text = QFontMetrics(label->font()).size(0, label->text());
        }
        const QRect inside = label->contentsRect().adjusted(label->margin(), label->margin(),
                                                            -label->margin(), -label->margin());
        return QStyle::alignedRect(
            label->layoutDirection(),
            QStyle::visualAlignment(label->layoutDirection(), label->alignment()),
            text.boundedTo(inside.size()), inside);
    }

    // Shown, so that the style lays the pages out; every widget that shows
    // lies wholly inside each widget above it up to the window. Each page
    // of a tab widget is checked as the current one.
    static void checkInsideWindow(QWidget *form)
    {
        form->show();
        QVERIFY(QTest::qWaitForWindowExposed(form));
        QList<QTabWidget *> tabWidgets = form->findChildren<QTabWidget *>();
        const int pages = tabWidgets.isEmpty() ? 1 : tabWidgets.first()->count();
        QVERIFY2(tabWidgets.size() <= 1, "one tab widget at most");
        for (int page = 0; page < pages; ++page) {
            if (!tabWidgets.isEmpty()) {
                tabWidgets.first()->setCurrentIndex(page);
                QCoreApplication::processEvents();
            }
            const auto widgets = form->findChildren<QWidget *>();
            for (const QWidget *w : widgets) {
                if (!w->isVisibleTo(form))
                    continue;
                for (const QWidget *above = w->parentWidget(); above;
                     above = above->parentWidget()) {
                    const QRect part = shownPart(w);
                    const QRect r(w->mapTo(above, part.topLeft()), part.size());
                    QRect room = above->rect();
                    if (mayReachRight(w))
                        room.setRight(qMax(room.right(), r.right()));
                    QVERIFY2(room.contains(r),
                             qPrintable(w->objectName() + " (" + w->metaObject()->className() +
                                        ") sticks out of " + above->objectName() + ": " +
                                        QString("%1,%2 %3x%4 in %5x%6")
                                            .arg(r.x())
                                            .arg(r.y())
                                            .arg(r.width())
                                            .arg(r.height())
                                            .arg(above->width())
                                            .arg(above->height())));
                    if (above == form)
                        break;
                }
            }
        }
        form->hide();
    }

private slots:
    void initTestCase()
    {
        if (!QFontDatabase().families().contains(QStringLiteral("Liberation Sans Narrow")))
            QSKIP("the narrow face is not installed (scripts/deps.sh installs it)");
        useFormFonts();
    }

    void dialogsShowTheirTextsWhole()
    {
        editor settings;
        checkFits(&settings);
        checkInsideWindow(&settings);
        pass authorisation;
        checkFits(&authorisation);
        checkInsideWindow(&authorisation);
        ftpPass ftp;
        checkFits(&ftp);
        checkInsideWindow(&ftp);
    }

    void mainWindowTextsAndStatusFit()
    {
        QMainWindow window;
        Ui_MainWindow form;
        form.setupUi(&window);
        checkFits(&window);
        checkInsideWindow(&window);

        const int widths[6] = { 205, 120, 140, 130, 135, 130 };
        const QFontMetrics header(form.list->horizontalHeaderItem(0)->font());
        for (int c = 0; c < 6; ++c) {
            const QString title = form.list->horizontalHeaderItem(c)->text();
            QVERIFY2(header.horizontalAdvance(title) <= widths[c] - 8, qPrintable(title));
        }
        const QFontMetrics cell(form.list->font());
        const QStringList statuses { QStringLiteral("Недоступен по IP"),
                                     QStringLiteral("Доступен по IP"),
                                     QStringLiteral("Идет перезагрузка....") };
        for (const QString &s : statuses)
            QVERIFY2(cell.horizontalAdvance(s) <= widths[5] - 8, qPrintable(s));
    }
};

LT_PROGRAM_TEST_MAIN(TestFormFonts)
#include "tst_formfonts.moc"
