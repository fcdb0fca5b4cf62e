#pragma once

#include <QAbstractButton>
#include <QApplication>
#include <QMessageBox>
#include <QPointer>
#include <QTimer>

// Answers every message box that opens while it lives: notes what the box
// showed, then presses its OK button. Polls on a timer, so it also works
// inside the nested event loop of the box.
class BoxWatch : public QObject
{
public:
    struct Seen
    {
        QString title;
        QString text;
        QMessageBox::Icon icon = QMessageBox::NoIcon;
        QMessageBox::StandardButtons buttons;
        QWidget *parent = nullptr;
    };

    explicit BoxWatch(QObject *parent = nullptr)
        : QObject(parent)
    {
        timer.setInterval(10);
        connect(&timer, &QTimer::timeout, this, &BoxWatch::poll);
        timer.start();
    }

    QList<Seen> seen;

private:
    void poll()
    {
        auto *box = qobject_cast<QMessageBox *>(QApplication::activeModalWidget());
        if (!box || box == last)
            return;
        last = box;
        seen.append({ box->windowTitle(), box->text(), box->icon(), box->standardButtons(),
                      box->parentWidget() });
        if (QAbstractButton *ok = box->button(QMessageBox::Ok))
            ok->click();
        else
            box->reject();
    }

    QTimer timer;
    QPointer<QMessageBox> last;
};
