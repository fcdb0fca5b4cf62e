#pragma once

#include <QElapsedTimer>
#include <QObject>
#include <QString>
#include <QStringList>
#include <QTimer>
#include <QWidget>

#include <functional>

class QFileDialog;

// Answers the modal dialogs and message boxes that a test makes the program
// open, one after the other, in the order the test expects them: each step
// waits for the active modal widget to be of its class and then acts on it.
// Polls on a timer, so it works inside the nested event loops of exec().
class ModalScript : public QObject
{
    Q_OBJECT
public:
    // After deadlineMs the script gives up: it rejects whatever modal
    // dialog is open, so that a test fails instead of hanging.
    explicit ModalScript(QObject *parent = nullptr, int deadlineMs = 10000);

    // Adds a step for the next modal widget of class T. The answer must
    // close it, unless stays is set (a step that only looks at a dialog or
    // starts something in it). An answer that opens a further modal dialog
    // must do so from a zero timer, so that this script can answer it.
    template<class T>
    void expect(const QString &what, std::function<void(T *)> act, bool stays = false)
    {
        steps.append({ what, stays, [act](QWidget *w) {
                          T *t = qobject_cast<T *>(w);
                          if (!t)
                              return false;
                          act(t);
                          return true;
                      } });
        timer.start();
    }

    bool finished() const { return steps.isEmpty(); }
    // True when a step timed out or its dialog stayed open after its answer.
    bool gaveUp() const { return timedOut; }
    // What is still expected, for failure messages.
    QStringList pending() const;
    // Runs the event loop until every step ran or timeoutMs passed.
    bool waitFinished(int timeoutMs);

private:
    struct Step
    {
        QString what;
        bool stays;
        std::function<bool(QWidget *)> act;
    };
    void poll();

    QList<Step> steps;
    QTimer timer;
    QElapsedTimer clock;
    int deadline;
    bool timedOut = false;
};

// Helpers for the usual answers.
namespace modal {

// Picks path in a file dialog (or cancels when path is empty).
void chooseFile(QFileDialog *dialog, const QString &path);

} // namespace modal
