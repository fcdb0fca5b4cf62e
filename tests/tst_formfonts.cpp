#include "app/formfonts.h"
#include "settings/editor.h"
#include "settings/ftppass.h"
#include "settings/pass.h"
#include "support/formcheck.h"
#include "support/programmain.h"
#include "table/deviceview.h"
#include "ui_mainwindow.h"

#include <QFontDatabase>
#include <QHeaderView>
#include <QLabel>
#include <QLineEdit>
#include <QMainWindow>
#include <QTabWidget>
#include <QtTest>

// With the fonts the program picks, every fixed-size text of every form
// shows whole: no label, button or status text is cut short, and no widget
// is cut off by its window or by the page it sits on.
class TestFormFonts : public QObject
{
    Q_OBJECT

    static void checkFits(QWidget *form)
    {
        const QStringList faults = formcheck::textsCut(form);
        QVERIFY2(faults.isEmpty(), qPrintable(faults.join(QLatin1Char('\n'))));
    }

    // Shown, so that the style lays the pages out. Each page of a tab widget
    // is checked as the current one.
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
            const QStringList faults = formcheck::outside(form);
            QVERIFY2(faults.isEmpty(), qPrintable(faults.join(QLatin1Char('\n'))));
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
        const QAbstractItemModel *rows = form.list->model();
        const QFontMetrics header(rows->headerData(0, Qt::Horizontal, Qt::FontRole).value<QFont>());
        for (int c = 0; c < 6; ++c) {
            const QString title = rows->headerData(c, Qt::Horizontal).toString();
            QVERIFY2(header.horizontalAdvance(title) <= widths[c] - 8, qPrintable(title));
        }
        const QFontMetrics cell(form.list->font());
        const QStringList statuses { QStringLiteral("Недоступен по IP"),
                                     QStringLiteral("Доступен по IP"),
                                     QStringLiteral("Идет перезагрузка....") };
        for (const QString &s : statuses)
            QVERIFY2(cell.horizontalAdvance(s) <= widths[5] - 8, qPrintable(s));

        // Each title beside the sort arrow, as the header sizes a section.
        form.list->sortBy(1, Qt::AscendingOrder);
        for (int c = 0; c < 6; ++c) {
            const int need = form.list->horizontalHeader()->sectionSizeHint(c);
            QVERIFY2(need <= widths[c],
                     qPrintable(QStringLiteral("%1: %2 of %3")
                                    .arg(rows->headerData(c, Qt::Horizontal).toString())
                                    .arg(need)
                                    .arg(widths[c])));
        }

        // The count of a large site, and the field's hint beside its clear
        // button.
        form.shown->setText(QStringLiteral("Показано 99999 из 99999"));
        checkFits(&window);
        QLineEdit *filter = form.filter;
        const QFontMetrics typed(filter->font());
        const int hint = typed.horizontalAdvance(filter->placeholderText());
        const int room = filter->width() - filter->height() - 8;
        QVERIFY2(hint <= room, qPrintable(QStringLiteral("%1 of %2").arg(hint).arg(room)));
        QVERIFY(typed.height() <= filter->height() - 4);
    }
};

LT_PROGRAM_TEST_MAIN(TestFormFonts)
#include "tst_formfonts.moc"
