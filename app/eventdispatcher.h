#pragma once

#include <QAbstractEventDispatcher>
#include <QHash>
#include <QVector>

class QSocketNotifier;

// The GUI thread's event dispatcher for thousands of sockets. Qt's own
// dispatchers poll every socket notifier each time the loop wakes up (and the
// GLib one also walks all its poll records whenever a notifier comes or goes);
// with one probe socket per board either costs the GUI thread in proportion to
// the number of boards at every wake-up. Here the socket notifiers live in one
// epoll set, so a wake-up costs only the sockets that are ready. Everything
// else (timers, posted events, window-system events, the waiting itself, the
// GLib main loop that GTK's native dialogs need) stays with the dispatcher
// that the platform makes as usual, which sees one descriptor for all the
// sockets.
class EpollEventDispatcher : public QAbstractEventDispatcher
{
    Q_OBJECT

public:
    // Installed before the QApplication exists, which then takes it; the
    // platform's own dispatcher is made once the platform is up.
    explicit EpollEventDispatcher(QObject *parent = nullptr);
    ~EpollEventDispatcher() override;

    // False when the kernel gave no epoll set; the dispatcher is then unusable.
    bool isValid() const { return epollFd >= 0; }

    bool processEvents(QEventLoop::ProcessEventsFlags flags) override;
    bool hasPendingEvents() override;

    void registerSocketNotifier(QSocketNotifier *notifier) override;
    void unregisterSocketNotifier(QSocketNotifier *notifier) override;

    void registerTimer(int timerId, int interval, Qt::TimerType timerType,
                       QObject *object) override;
    bool unregisterTimer(int timerId) override;
    bool unregisterTimers(QObject *object) override;
    QList<TimerInfo> registeredTimers(QObject *object) const override;
    int remainingTime(int timerId) override;

    void wakeUp() override;
    void interrupt() override;
    void flush() override;

    void startingUp() override;
    void closingDown() override;

private:
    struct Watched
    {
        QSocketNotifier *notifiers[3] = { nullptr, nullptr, nullptr }; // read, write, exception
    };

    // The platform's dispatcher, made on first use (on the GUI thread).
    QAbstractEventDispatcher *platform() const;
    void activateReady();
    bool update(int fd, const Watched &watched, bool added);

    mutable QAtomicPointer<QAbstractEventDispatcher> inner;
    int epollFd = -1;
    QSocketNotifier *epollNotifier = nullptr;
    bool makingNotifier = false;
    QHash<int, Watched> watched;
    // The notifiers still to be activated by each activateReady() on the
    // stack (a slot may run a nested event loop).
    QVector<QVector<QSocketNotifier *> *> activating;
};
