#include "support/modalscript.h"

#include <QApplication>
#include <QDialog>
#include <QElapsedTimer>
#include <QFileDialog>
#include <QLineEdit>
#include <QPointer>
#include <QTest>

ModalScript::ModalScript(QObject *parent, int deadlineMs)
    : QObject(parent)
    , deadline(deadlineMs)
{
    clock.start();
    timer.setInterval(10);
    connect(&timer, &QTimer::timeout, this, &ModalScript::poll);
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
    while (!steps.isEmpty() && waited.elapsed() < timeoutMs)
        QTest::qWait(10);
    return steps.isEmpty();
}

void ModalScript::poll()
{
    if (steps.isEmpty()) {
        timer.stop();
        return;
    }
    QWidget *w = QApplication::activeModalWidget();
    if (clock.elapsed() > deadline) {
        timedOut = true;
        qWarning("ModalScript: gave up waiting for %s (active: %s)",
                 qPrintable(pending().join(", ")), w ? w->metaObject()->className() : "none");
        if (auto *d = qobject_cast<QDialog *>(w))
            d->reject();
        return;
    }
    if (!w || !w->isVisible())
        return;
    const Step step = steps.first();
    // Act on the widget after taking the step off: the action may open the
    // next modal widget and so run a nested event loop of its own.
    steps.removeFirst();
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
    steps.prepend(step);
}

namespace modal {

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

} // namespace modal
