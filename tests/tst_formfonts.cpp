#include "app/formfonts.h"
#include "settings/editor.h"
#include "settings/ftppass.h"
#include "settings/pass.h"
#include "ui_mainwindow.h"

#include <QAbstractButton>
#include <QFontDatabase>
#include <QGroupBox>
#include <QLabel>
#include <QMainWindow>
#include <QTableWidget>
#include <QTextDocument>
#include <QtTest>

// With the fonts the program picks, every fixed-size text of every form
// shows whole: no label, button or status text is cut short.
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
        pass authorisation;
        checkFits(&authorisation);
        ftpPass ftp;
        checkFits(&ftp);
    }

    void mainWindowTextsAndStatusFit()
    {
        QMainWindow window;
        Ui_MainWindow form;
        form.setupUi(&window);
        checkFits(&window);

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

QTEST_MAIN(TestFormFonts)
#include "tst_formfonts.moc"
