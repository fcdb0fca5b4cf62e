#pragma once

#include <QAbstractEventDispatcher>
#include <QHash>
#include <QList>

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
// sockets. Socket notifiers keep the meaning they have with Qt's Unix
// dispatcher: a hang-up or an error wakes every kind of notifier, and one
// readiness activates a notifier once even when a slot runs a nested loop.
// What the set cannot watch (a regular file, a number no longer open, or
// everything while no set can be made) the wrapped dispatcher watches.
// Without a platform (a QCoreApplication) Qt's Unix dispatcher is the one
// wrapped. The private Qt headers in the .cpp are for making those two.
class EpollEventDispatcher : public QAbstractEventDispatcher
{
    Q_OBJECT

public:
    // Installed before the application exists, which then takes it; the
    // wrapped dispatcher is made at first use, once the platform is up.
    explicit EpollEventDispatcher(QObject *parent = nullptr);
    ~EpollEventDispatcher() override;

    // False when the kernel gives no epoll set; start-up then installs Qt's
    // own dispatcher instead.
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
        quint8 pendingTypes = 0; // bit per type: queued in pending
        quint32 generation = 0; // tells this registration's events from an earlier one's
    };

    // The platform's dispatcher, made on first use (on the GUI thread).
    QAbstractEventDispatcher *platform() const;
    void activateReady();
    void makeSetNotifier();
    bool update(int fd, Watched &w, bool added);
    void handOver(QHash<int, Watched>::iterator it);
    void unqueue(Watched &w, int type);
    bool dropEntry(int fd);
    void remakeSet(int fd);

    mutable QAtomicPointer<QAbstractEventDispatcher> inner;
    int epollFd = -1;
    QSocketNotifier *epollNotifier = nullptr;
    bool makingNotifier = false;
    QHash<int, Watched> watched;
    quint32 generations = 0;
    // Ready notifiers not yet activated, shared by every activateReady() on
    // the stack (a slot may run a nested event loop): whichever runs first
    // takes a notifier, and nobody takes it again for the same readiness.
    QList<QSocketNotifier *> pending;
};
