/*
 * Checks the ftpPass password dialog in two ways. form() builds the dialog under a parent and pins
 * its fixed size, child names, geometry, fonts, texts, masked echo and focus order, then types a
 * word and tries a resize. answers() runs the dialog modally for each row of answers_data(). Its
 * ModalScript handler types the row's text and ends the dialog by one of four routes, and the test
 * compares exec()'s result with the row and, on acceptance, getPassword() with the typed text.
 */
#include "settings/ftppass.h"
#include "support/modalscript.h"
#include "support/programmain.h"

#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QtTest>

class tst_FtpPass : public QObject
{
    Q_OBJECT
private slots:
    void form();
    void answers_data();
    void answers();
};

void tst_FtpPass::form()
{
    QWidget parent;
    ftpPass dialog(&parent);
    QCOMPARE(dialog.objectName(), QStringLiteral("ftpPass"));
    QCOMPARE(dialog.windowTitle(), QStringLiteral("Введите пароль"));
    // Equal size, minimum and maximum are what make the later resize(400, 300) leave the dialog at
    // 245×130.
    QCOMPARE(dialog.size(), QSize(245, 130));
    QCOMPARE(dialog.minimumSize(), QSize(245, 130));
    QCOMPARE(dialog.maximumSize(), QSize(245, 130));
    QCOMPARE(dialog.parentWidget(), &parent);

    // A renamed child makes findChild return null, and the QVERIFY below fails before any of the
    // four pointers is dereferenced.
    auto *pass = dialog.findChild<QLineEdit *>("pass");
    auto *ok = dialog.findChild<QPushButton *>("ok");
    auto *cancel = dialog.findChild<QPushButton *>("cancel");
    auto *label = dialog.findChild<QLabel *>("label_2");
    QVERIFY(pass && ok && cancel && label);
    QCOMPARE(pass->echoMode(), QLineEdit::Password);
    QVERIFY(pass->text().isEmpty());
    QCOMPARE(pass->geometry(), QRect(20, 50, 201, 22));
    QCOMPARE(pass->font().pointSize(), 12);
    QCOMPARE(ok->text(), QStringLiteral("Ок"));
    QCOMPARE(ok->geometry(), QRect(25, 90, 93, 28));
    QCOMPARE(ok->font().pointSize(), 10);
    QCOMPARE(cancel->text(), QStringLiteral("Отмена"));
    QCOMPARE(cancel->geometry(), QRect(125, 90, 93, 28));
    QCOMPARE(label->text(), QStringLiteral("Пароль"));
    QCOMPARE(label->geometry(), QRect(0, 10, 251, 31));
    QCOMPARE(label->alignment(), Qt::AlignCenter);
    QCOMPARE(label->font().pointSize(), 12);
    // Focus moves in creation order.
    QCOMPARE(pass->nextInFocusChain(), static_cast<QWidget *>(ok));

    // Typing shows only mask characters.
    QTest::keyClicks(pass, "secret");
    QCOMPARE(pass->text(), QStringLiteral("secret"));
    // displayText() holds mask characters, one per typed character, so "secret" shows six of them
    // and never the word.
    QVERIFY(!pass->displayText().contains("secret"));
    QCOMPARE(pass->displayText().size(), 6);

    // Cannot be resized.
    dialog.resize(400, 300);
    QCOMPARE(dialog.size(), QSize(245, 130));
}

void tst_FtpPass::answers_data()
{
    QTest::addColumn<QString>("typed");
    QTest::addColumn<QString>("button"); // ok, cancel, escape, close
    QTest::addColumn<int>("result");
    QTest::newRow("typed, Ок") << "pw-1"
                               << "ok" << int(QDialog::Accepted);
    // OK accepts an empty field, so the password may be empty.
    QTest::newRow("empty, Ок") << ""
                               << "ok" << int(QDialog::Accepted);
    // Leading, inner and trailing blanks must come back from getPassword() unchanged, so nothing
    // trims the text.
    QTest::newRow("blanks kept") << "  a b  "
                                 << "ok" << int(QDialog::Accepted);
    QTest::newRow("Отмена") << "pw-1"
                            << "cancel" << int(QDialog::Rejected);
    QTest::newRow("Escape") << "pw-1"
                            << "escape" << int(QDialog::Rejected);
    QTest::newRow("close button") << "pw-1"
                                  << "close" << int(QDialog::Rejected);
}

void tst_FtpPass::answers()
{
    QFETCH(QString, typed);
    QFETCH(QString, button);
    QFETCH(int, result);

    QWidget parent;
    // The dialog is deleted by hand at the end; a deleted child leaves its parent's child list, so
    // the parent's destructor does not delete it a second time.
    auto *dialog = new ftpPass(&parent);
    dialog->setModal(true);
    ModalScript script;
    // exec() blocks until the dialog closes, so the expectation is registered first, and this
    // handler is what closes the dialog for every row.
    script.expect<ftpPass>("password dialog", [&](ftpPass *d) {
        auto *pass = d->findChild<QLineEdit *>("pass");
        pass->setFocus();
        QTest::keyClicks(pass, typed);
        if (button == "ok")
            d->findChild<QPushButton *>("ok")->click();
        else if (button == "cancel")
            d->findChild<QPushButton *>("cancel")->click();
        else if (button == "escape")
            QTest::keyClick(pass, Qt::Key_Escape);
        else
            d->close();
    });
    QCOMPARE(dialog->exec(), result);
    // On failure the message lists the expectations never met, such as "password dialog" when the
    // dialog never showed.
    QVERIFY2(script.finished(), qPrintable(script.pending().join(", ")));
    // Only accepted rows check the password; after a rejection its value is left unchecked.
    if (result == QDialog::Accepted)
        QCOMPARE(dialog->getPassword(), typed);
    delete dialog;
}

LT_PROGRAM_TEST_MAIN(tst_FtpPass)
#include "tst_ftppass.moc"
