#pragma once

#include <QElapsedTimer>
#include <QList>
#include <QMessageBox>
#include <QObject>
#include <QPointer>
#include <QString>
#include <QStringList>
#include <QTimer>
#include <QWidget>

#include <functional>

class QFileDialog;
class editor;
class pass;

// What a message box showed when it was answered.
struct BoxSeen
{
    bool shown = false;
    QString title;
    QString text;
    QMessageBox::Icon icon = QMessageBox::NoIcon;
    QMessageBox::StandardButtons buttons;
    QWidget *parent = nullptr;
};

// Answers the modal dialogs and message boxes that a test makes the program
// open, as a person would, from inside their nested event loops (it polls on
// a timer):
//  - steps, one after the other in the order the test expects them: each
//    waits for the active modal widget to be of its class and acts on it;
//  - with answerEveryBox(), once the steps ran out, every message box that
//    opens: noted in boxes() and closed with OK.
// A step still waiting after deadlineMs makes the script give up: it rejects
// the open modal dialog, so that a test fails instead of hanging.
class ModalScript : public QObject
{
    Q_OBJECT
public:
    explicit ModalScript(int deadlineMs = 10000, QObject *parent = nullptr);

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
    // A step for the next message box: notes it in seen (after before, if
    // given, had a look at it) and presses OK.
    void expectBox(const QString &what, BoxSeen *seen,
                   std::function<void(QMessageBox *)> before = {});
    // After the steps: answers every message box that opens while the
    // script lives.
    void answerEveryBox();

    bool finished() const { return steps.isEmpty(); }
    // True when a step timed out or its dialog stayed open after its answer.
    bool gaveUp() const { return timedOut; }
    // What is still expected, for failure messages.
    QStringList pending() const;
    // Runs the event loop until every step ran or timeoutMs passed.
    bool waitFinished(int timeoutMs);
    // The boxes that answerEveryBox() closed, in order.
    const QList<BoxSeen> &boxes() const { return seenBoxes; }

private:
    struct Step
    {
        QString what;
        bool stays;
        std::function<bool(QWidget *)> act;
    };
    void poll();
    void giveUp(QWidget *active);

    QList<Step> steps;
    QTimer timer;
    QElapsedTimer clock;
    int deadline;
    bool timedOut = false;
    bool everyBox = false;
    QList<BoxSeen> seenBoxes;
    QPointer<QMessageBox> lastBox;
};

// Fails the test unless every step of script ran, each closing its dialog.
#define VERIFY_ANSWERED(script)                                                                    \
    QVERIFY2((script).finished() && !(script).gaveUp(), qPrintable((script).pending().join(", ")))

// Helpers for the usual answers.
namespace modal {

// What box shows.
BoxSeen seen(const QMessageBox *box);
// Notes what box shows, then presses its OK button (or rejects a box
// without one).
BoxSeen pressOk(QMessageBox *box);
// Picks path in a file dialog (or cancels when path is empty).
void chooseFile(QFileDialog *dialog, const QString &path);
// Types login and password into the authorisation dialog and clicks button
// ("ok" or "cancel").
void authorise(pass *dialog, const QString &login, const QString &password, const char *button);
// Clicks the named button of dialog from a zero timer, so that the modal
// dialog the click opens can be answered by the script.
void clickLater(QWidget *dialog, const char *button);
// The steps of a firmware upload from the settings dialog: its firmware
// page, the archive at path chosen, "Обновить", password typed into the FTP
// password prompt. opened looks at the dialog first.
void startUpload(ModalScript &script, const QString &path, const QString &password,
                 const std::function<void(editor *)> &opened = {});

} // namespace modal
