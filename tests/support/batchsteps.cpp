/*
 * Drives the batch window's buttons from a test and reads its jobs table back as text. Each step
 * that opens dialogs first sets up a ModalScript to answer them, then presses the button, then
 * checks with VERIFY_ANSWERED that every scripted dialog was answered.
 */
#include "support/batchsteps.h"

#include "batch/batchtext.h"
#include "batch/batchwindow.h"
#include "settings/ftppass.h"
#include "support/modalscript.h"
#include "ui_batchwindow.h"

#include <QAbstractItemModel>
#include <QFileDialog>
#include <QLineEdit>
#include <QMessageBox>
#include <QPushButton>
#include <QTableView>
#include <QtTest>

namespace batchsteps {

void typePassword(ftpPass *prompt, const QString &password)
{
    // The prompt's "pass" field gets the keystrokes one by one, and only then is its "ok" button
    // clicked.
    QTest::keyClicks(prompt->findChild<QLineEdit *>(QStringLiteral("pass")), password);
    prompt->findChild<QPushButton *>(QStringLiteral("ok"))->click();
}

void chooseArchive(BatchWindow &w, const QString &path)
{
    ModalScript script;
    script.expect<QFileDialog>("file dialog",
                               [&](QFileDialog *fd) { modal::chooseFile(fd, path); });
    w.ui->chooseFile->click();
    VERIFY_ANSWERED(script);
}

void start(BatchWindow &w, const QString &password, bool modelsQuestion)
{
    ModalScript script;
    // The mixed-model box is scripted only when the caller expects it. Its "Загрузить" button is
    // found by its text, so a box without that text is left unanswered.
    if (modelsQuestion) {
        script.expect<QMessageBox>("models question", [](QMessageBox *box) {
            for (QAbstractButton *b : box->buttons()) {
                if (b->text() == QStringLiteral("Загрузить"))
                    b->click();
            }
        });
    }
    script.expect<ftpPass>("password", [&](ftpPass *p) { typePassword(p, password); });
    // On failure QVERIFY returns from start, so a disabled button is reported and never clicked.
    QVERIFY(w.ui->start->isEnabled());
    w.ui->start->click();
    VERIFY_ANSWERED(script);
}

void retry(BatchWindow &w, const QString &password)
{
    ModalScript script;
    script.expect<ftpPass>("password", [&](ftpPass *p) { typePassword(p, password); });
    QVERIFY(w.ui->retry->isEnabled());
    w.ui->retry->click();
    VERIFY_ANSWERED(script);
}

QString cell(BatchWindow &w, int row, int column)
{
    return w.ui->jobs->model()->index(row, column).data().toString();
}

QStringList states(BatchWindow &w)
{
    QStringList out;
    for (int r = 0; r < w.ui->jobs->model()->rowCount(); ++r)
        out << cell(w, r, batchtext::StateColumn);
    return out;
}

} // namespace batchsteps
