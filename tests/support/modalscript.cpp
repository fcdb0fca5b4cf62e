#include "support/modalscript.h"

#include <QApplication>
#include <QElapsedTimer>
#include <QFileDialog>
#include <QTest>

ModalScript::ModalScript(QObject *parent)
    : QObject(parent)
{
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
    QElapsedTimer clock;
    clock.start();
    while (!steps.isEmpty() && clock.elapsed() < timeoutMs)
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
    if (!w || !w->isVisible() || w == lastHandled)
        return;
    const Step step = steps.first();
    // Act on the widget after taking the step off: the action may open the
    // next modal widget and so run a nested event loop of its own.
    steps.removeFirst();
    if (step.act(w)) {
        lastHandled = w;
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
    static_cast<QDialog *>(dialog)->accept(); // QFileDialog::accept checks the choice
}

} // namespace modal
