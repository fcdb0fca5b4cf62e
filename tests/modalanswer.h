#pragma once

#include <QAbstractButton>
#include <QApplication>
#include <QDialog>
#include <QElapsedTimer>
#include <QMessageBox>
#include <QPointer>
#include <QTimer>
#include <QWidget>

#include <functional>

// Answers the next modal window other than `except` from inside its nested
// event loop, as a person would. The handler returns true once it has
// answered; a window nobody answers within timeoutMs is rejected, so a test
// never hangs.
class ModalAnswer : public QObject
{
public:
    using Handler = std::function<bool(QWidget *)>;

    explicit ModalAnswer(Handler answer, QWidget *skip = nullptr, int limitMs = 5000)
        : handler(std::move(answer))
        , except(skip)
        , timeoutMs(limitMs)
    {
        clock.start();
        timer.setInterval(5);
        connect(&timer, &QTimer::timeout, this, &ModalAnswer::poll);
        timer.start();
    }

    bool answered = false;
    bool timedOut = false;

private:
    void poll()
    {
        QWidget *w = QApplication::activeModalWidget();
        const bool candidate = w && w != except && w->isVisible();
        if (candidate && handler(w)) {
            answered = true;
            timer.stop();
            return;
        }
        if (clock.elapsed() > timeoutMs) {
            timedOut = true;
            timer.stop();
            if (auto *d = qobject_cast<QDialog *>(candidate ? w : nullptr))
                d->reject();
        }
    }

    Handler handler;
    QPointer<QWidget> except;
    int timeoutMs;
    QElapsedTimer clock;
    QTimer timer;
};

// What a message box showed when it was answered.
struct BoxSeen
{
    bool shown = false;
    QString title;
    QString text;
    QMessageBox::Icon icon = QMessageBox::NoIcon;
    QMessageBox::StandardButtons buttons;
};

// Handler that records a message box and presses its OK button.
inline ModalAnswer::Handler pressOk(BoxSeen *seen)
{
    return [seen](QWidget *w) {
        auto *box = qobject_cast<QMessageBox *>(w);
        if (!box)
            return false;
        seen->shown = true;
        seen->title = box->windowTitle();
        seen->text = box->text();
        seen->icon = box->icon();
        seen->buttons = box->standardButtons();
        box->button(QMessageBox::Ok)->click();
        return true;
    };
}
