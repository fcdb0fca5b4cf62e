// Qt's own texts in the program's one language: the firmware file dialog and
// an input field's context menu come in Russian, like the program's own.
#include "app/startup.h"
#include "board/deviceinfo.h"
#include "settings/editor.h"
#include "support/debugcapture.h"
#include "support/findchild.h"
#include "support/modalscript.h"
#include "support/programmain.h"

#include <QAbstractButton>
#include <QAction>
#include <QContextMenuEvent>
#include <QDialogButtonBox>
#include <QFileDialog>
#include <QLabel>
#include <QLineEdit>
#include <QMenu>
#include <QPushButton>
#include <QTabWidget>
#include <QTemporaryDir>
#include <QTreeView>
#include <QtTest>

#include <memory>

namespace {

// A text as the user reads it: without its shortcut mark and the key shown
// beside it.
QString shown(QString text)
{
    text = text.section(QLatin1Char('\t'), 0, 0);
    return text.remove(QRegularExpression(QStringLiteral("&(?!&)")));
}

std::unique_ptr<editor> openEditor()
{
    DeviceInfo board;
    board.valid = true;
    board.state = Reachable;
    board.ip = QStringLiteral("10.77.0.11");
    auto dialog = std::make_unique<editor>();
    dialog->setDevice(board);
    dialog->show();
    return dialog;
}

} // namespace

class tst_Language : public QObject
{
    Q_OBJECT
private slots:
    void fileDialog();
    void inputFieldMenu();
    void missingTranslation();
};

// The dialog that the firmware page's "choose file" button opens.
void tst_Language::fileDialog()
{
    const auto dialog = openEditor();
    child<QTabWidget>(dialog.get(), "tabWidget")->setCurrentIndex(1);

    QStringList texts;
    ModalScript script;
    script.expect<QFileDialog>("file dialog", [&texts](QFileDialog *fd) {
        auto *buttons = child<QDialogButtonBox>(fd, "buttonBox");
        for (QAbstractButton *b : buttons->buttons())
            texts << shown(b->text());
        texts
            << shown(child<QLabel>(fd, "lookInLabel")->text())
            << shown(child<QLabel>(fd, "fileNameLabel")->text())
            << shown(child<QLabel>(fd, "fileTypeLabel")->text())
            << child<QWidget>(fd, "backButton")->toolTip()
            << child<QWidget>(fd, "newFolderButton")->toolTip()
            << child<QTreeView>(fd, "treeView")->model()->headerData(0, Qt::Horizontal).toString();
        modal::chooseFile(fd, QString());
    });
    child<QPushButton>(dialog.get(), "chooseFile")->click();
    VERIFY_ANSWERED(script);
    const QStringList russian { "Открыть",      "Отмена", "Перейти к:",    "Имя файла:",
                                "Типы файлов:", "Назад",  "Создать папку", "Имя" };
    QCOMPARE(texts, russian);
}

// The menu a right click on a field of the settings page opens.
void tst_Language::inputFieldMenu()
{
    const auto dialog = openEditor();
    QVERIFY(QTest::qWaitForWindowExposed(dialog.get()));
    auto *field = child<QLineEdit>(dialog.get(), "ip");
    const QPoint at(5, 5);
    QContextMenuEvent click(QContextMenuEvent::Mouse, at, field->mapToGlobal(at));
    QCoreApplication::sendEvent(field, &click);
    QTRY_VERIFY(qobject_cast<QMenu *>(QApplication::activePopupWidget()));
    auto *menu = qobject_cast<QMenu *>(QApplication::activePopupWidget());
    QStringList texts;
    for (const QAction *a : menu->actions()) {
        if (!a->isSeparator())
            texts << shown(a->text());
    }
    menu->close();
    const QStringList russian { "Отменить действие", "Повторить действие", "Вырезать",
                                "Копировать",        "Вставить",           "Удалить",
                                "Выделить всё" };
    QCOMPARE(texts, russian);
}

// Without the file the program runs on in Qt's English texts, and the debug
// output says why.
void tst_Language::missingTranslation()
{
    QTemporaryDir empty;
    QVERIFY(empty.isValid());
    DebugCapture capture;
    QVERIFY(!installQtTranslation(empty.path()));
    capture.stop();
    const QStringList lines = capture.containing(QStringLiteral("qtbase_ru"));
    QCOMPARE(lines.size(), 1);
    QVERIFY2(lines.first().contains(empty.path()), qPrintable(lines.first()));
}

LT_PROGRAM_TEST_MAIN(tst_Language)
#include "tst_language.moc"
