/*
 * Answers a test's modal dialogs from a 10 ms timer. On each tick, ModalScript::poll looks at the
 * application's active modal widget and runs the first queued step on it when the widget's class
 * matches; once the steps run out and answerEveryBox was called, it presses OK on each new message
 * box instead. Because the timer also fires inside the nested event loop a modal dialog runs, the
 * script can answer dialogs that the code under test opens and waits on. The modal helpers build
 * the usual answers, and startUpload queues the steps of a firmware upload in the order its
 * dialogs appear.
 */
#include "support/modalscript.h"

#include "settings/editor.h"
#include "settings/ftppass.h"
#include "settings/pass.h"
#include "support/findchild.h"

#include <QAbstractButton>
#include <QApplication>
#include <QDialog>
#include <QFileDialog>
#include <QLineEdit>
#include <QPointer>
#include <QPushButton>
#include <QTabWidget>
#include <QTest>

// The deadline clock starts here and is never restarted, so deadlineMs bounds the whole script,
// not each step.
ModalScript::ModalScript(int deadlineMs, QObject *parent)
    : QObject(parent)
    , deadline(deadlineMs)
{
    clock.start();
    timer.setInterval(10);
    connect(&timer, &QTimer::timeout, this, &ModalScript::poll);
}

void ModalScript::expectBox(const QString &what, BoxSeen *seen,
                            std::function<void(QMessageBox *)> before)
{
    // before sees the box while it is still open; pressOk then records it into seen and closes it.
    expect<QMessageBox>(what, [seen, before](QMessageBox *box) {
        if (before)
            before(box);
        *seen = modal::pressOk(box);
    });
}

void ModalScript::answerEveryBox()
{
    everyBox = true;
    timer.start();
}

QStringList ModalScript::pending() const
{
    QStringList out;
    for (const Step &s : steps)
        out << s.what;
    return out;
}

bool ModalScript::waitFinished(int timeoutMs)
{
    QElapsedTimer waited;
    waited.start();
    // QTest::qWait spins the event loop, which is what lets the timer run the steps.
    while (!steps.isEmpty() && waited.elapsed() < timeoutMs)
        QTest::qWait(10);
    return steps.isEmpty();
}

void ModalScript::giveUp(QWidget *active)
{
    // The warning is printed once; each later tick past the deadline only rejects the active
    // dialog again.
    if (!timedOut)
        qWarning("ModalScript: gave up waiting for %s (active: %s)",
                 qPrintable(pending().join(", ")),
                 active ? active->metaObject()->className() : "none");
    timedOut = true;
    // Only a QDialog can be rejected; any other modal widget is left open.
    if (auto *d = qobject_cast<QDialog *>(active))
        d->reject();
}

void ModalScript::poll()
{
    QWidget *w = QApplication::activeModalWidget();
    // With no steps left the timer stops, unless answerEveryBox keeps it running for message boxes
    // that turn up later.
    if (steps.isEmpty()) {
        if (!everyBox) {
            timer.stop();
            return;
        }
        auto *box = qobject_cast<QMessageBox *>(w);
        // lastBox stops a box still closing from being recorded twice; once it is deleted the
        // QPointer turns null, so the next box is answered.
        if (!box || box == lastBox || !box->isVisible())
            return;
        lastBox = box;
        seenBoxes.append(modal::pressOk(box));
        return;
    }
    if (clock.elapsed() > deadline) {
        giveUp(w);
        return;
    }
    // Before the deadline, a missing or hidden modal widget means the expected dialog is not up
    // yet, so poll waits for the next tick.
    if (!w || !w->isVisible())
        return;
    const Step step = steps.first();
    // Act on the widget after taking the step off: the action may open the
    // next modal widget and so run a nested event loop of its own.
    steps.removeFirst();
    // Held by QPointer because the answer may close and delete the widget.
    QPointer<QWidget> answered = w;
    if (step.act(w)) {
        // An answer that should close its dialog but did not would hang the test.
        if (!step.stays && answered && answered->isVisible()) {
            timedOut = true;
            qWarning("ModalScript: %s stayed open after its answer", qPrintable(step.what));
            if (auto *d = qobject_cast<QDialog *>(answered.data()))
                d->reject();
        }
        return;
    }
    // A modal widget of another class puts the step back at the front, to be tried again on the
    // next tick until the deadline passes.
    steps.prepend(step);
}

namespace modal {

BoxSeen seen(const QMessageBox *box)
{
    BoxSeen s;
    s.shown = true;
    s.title = box->windowTitle();
    s.text = box->text();
    s.icon = box->icon();
    s.buttons = box->standardButtons();
    s.parent = box->parentWidget();
    return s;
}

BoxSeen pressOk(QMessageBox *box)
{
    const BoxSeen s = seen(box);
    // A box without an OK button is rejected instead.
    if (QAbstractButton *ok = box->button(QMessageBox::Ok))
        ok->click();
    else
        box->reject();
    return s;
}

void chooseFile(QFileDialog *dialog, const QString &path)
{
    if (path.isEmpty()) {
        dialog->reject();
        return;
    }
    dialog->selectFile(path);
    // The file name field decides what accept() takes; the view's selection
    // may not have caught up with selectFile yet.
    if (auto *name = dialog->findChild<QLineEdit *>(QStringLiteral("fileNameEdit")))
        name->setText(path);
    static_cast<QDialog *>(dialog)->accept(); // QFileDialog::accept checks the choice
}

void authorise(pass *dialog, const QString &login, const QString &password, const char *button)
{
    // Typed as key clicks, so the dialog reacts to the text as it would to a person's typing.
    QTest::keyClicks(dialog->findChild<QWidget *>(QStringLiteral("user")), login);
    QTest::keyClicks(dialog->findChild<QWidget *>(QStringLiteral("pass_2")), password);
    QTest::mouseClick(dialog->findChild<QWidget *>(QLatin1String(button)), Qt::LeftButton);
}

void clickLater(QWidget *dialog, const char *button)
{
    QPointer<QPushButton> b = child<QPushButton>(dialog, button);
    // The zero timer lets the current step return before the click; a modal dialog the click opens
    // then runs under the script's timer, and the QPointer skips the click if the button has been
    // deleted by then.
    QTimer::singleShot(0, dialog, [b] {
        if (b)
            b->click();
    });
}

void startUpload(ModalScript &script, const QString &path, const QString &password,
                 const std::function<void(editor *)> &opened)
{
    // The first step stays: it switches to the tab at index 1 and only schedules the chooseFile
    // click, so the settings dialog is still open afterwards.
    script.expect<editor>(
        QStringLiteral("settings dialog"),
        [opened](editor *e) {
            if (opened)
                opened(e);
            child<QTabWidget>(e, "tabWidget")->setCurrentIndex(1);
            clickLater(e, "chooseFile");
        },
        true);
    script.expect<QFileDialog>(QStringLiteral("file dialog"),
                               [path](QFileDialog *fd) { chooseFile(fd, path); });
    // The settings dialog comes back once the file dialog closes; this step stays as well and only
    // schedules the refresh click.
    script.expect<editor>(
        QStringLiteral("settings dialog with the archive"),
        [](editor *e) { clickLater(e, "refresh"); }, true);
    // The last step: the prompt has to close when its OK button is clicked, or the script records
    // a failure.
    script.expect<ftpPass>(QStringLiteral("FTP password"), [password](ftpPass *p) {
        QTest::keyClicks(p->findChild<QLineEdit *>(QStringLiteral("pass")), password);
        p->findChild<QPushButton *>(QStringLiteral("ok"))->click();
    });
}

} // namespace modal
