#pragma once

#include <QMutex>
#include <QString>
#include <QStringList>

// Keeps the messages written to Qt's message output from construction until
// stop() or destruction, and passes each on to the handler before it, e.g.
// to prove that no password ever goes there. Captures nest: the newest one
// gets the messages.
class DebugCapture
{
public:
    enum Kinds { AllMessages, DebugOnly };

    explicit DebugCapture(Kinds kinds = AllMessages);
    ~DebugCapture();
    DebugCapture(const DebugCapture &) = delete;
    DebugCapture &operator=(const DebugCapture &) = delete;

    void stop();
    void clear();
    QStringList lines() const;
    // The lines, one string.
    QString joined() const;
    // The captured lines that contain needle.
    QStringList containing(const QString &needle) const;

private:
    static void handle(QtMsgType type, const QMessageLogContext &context, const QString &msg);

    Kinds kinds;
    bool running = true;
    QtMessageHandler previous = nullptr;
    DebugCapture *outer = nullptr;
    mutable QMutex mutex;
    QStringList captured;
};
