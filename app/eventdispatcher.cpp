#include "app/eventdispatcher.h"

#include <QCoreApplication>
#include <QEvent>
#include <QSocketNotifier>
#include <QtCore/private/qeventdispatcher_unix_p.h>
#include <QtGui/private/qguiapplication_p.h>
#include <qpa/qplatformintegration.h>

#include <cerrno>
#include <sys/epoll.h>
#include <unistd.h>

namespace {

// What a ready descriptor means for each kind of notifier, as for poll().
const quint32 readEvents = EPOLLIN | EPOLLHUP | EPOLLERR;
const quint32 writeEvents = EPOLLOUT | EPOLLERR;
const quint32 exceptionEvents = EPOLLPRI;

const int batch = 256;

} // namespace

EpollEventDispatcher::EpollEventDispatcher(QObject *parent)
    : QAbstractEventDispatcher(parent)
    , epollFd(epoll_create1(EPOLL_CLOEXEC))
{
}

EpollEventDispatcher::~EpollEventDispatcher()
{
    // Deleted while this object is whole: its destructor unregisters it.
    delete epollNotifier;
    if (epollFd >= 0)
        ::close(epollFd);
}

QAbstractEventDispatcher *EpollEventDispatcher::platform() const
{
    QAbstractEventDispatcher *d = inner.loadAcquire();
    if (d)
        return d;
    // The platform integration reads the window system's events in its own
    // dispatcher, so that is the one to wait in. Without a platform (no GUI
    // application) Qt's Unix dispatcher serves.
    const QPlatformIntegration *integration = QGuiApplicationPrivate::platformIntegration();
    d = integration ? integration->createEventDispatcher() : nullptr;
    if (!d)
        d = new QEventDispatcherUNIX;
    auto *self = const_cast<EpollEventDispatcher *>(this);
    d->setParent(self);
    connect(d, &QAbstractEventDispatcher::aboutToBlock, self,
            &QAbstractEventDispatcher::aboutToBlock);
    connect(d, &QAbstractEventDispatcher::awake, self, &QAbstractEventDispatcher::awake);
    inner.storeRelease(d);
    // A wake-up from another thread before this point found no one to wake.
    d->wakeUp();
    return d;
}

bool EpollEventDispatcher::processEvents(QEventLoop::ProcessEventsFlags flags)
{
    return platform()->processEvents(flags);
}

bool EpollEventDispatcher::hasPendingEvents()
{
    return platform()->hasPendingEvents();
}

void EpollEventDispatcher::registerSocketNotifier(QSocketNotifier *notifier)
{
    if (notifier == epollNotifier || makingNotifier) {
        platform()->registerSocketNotifier(notifier);
        return;
    }
    if (!epollNotifier) {
        // The set's own notifier is made once this dispatcher serves the
        // thread; it registers itself (with Qt's dispatcher) as it is made.
        makingNotifier = true;
        epollNotifier = new QSocketNotifier(epollFd, QSocketNotifier::Read);
        makingNotifier = false;
        connect(epollNotifier, &QSocketNotifier::activated, this,
                &EpollEventDispatcher::activateReady);
    }
    const int fd = int(notifier->socket());
    const int type = int(notifier->type());
    auto it = watched.find(fd);
    const bool added = it == watched.end();
    if (added)
        it = watched.insert(fd, Watched());
    if (it->notifiers[type] && it->notifiers[type] != notifier)
        qWarning("EpollEventDispatcher: several notifiers of one type for socket %d", fd);
    it->notifiers[type] = notifier;
    if (!update(fd, *it, added) && added) {
        // epoll refuses what poll() takes (a regular file, say): Qt's own
        // dispatcher watches that one.
        watched.erase(it);
        platform()->registerSocketNotifier(notifier);
    }
}

void EpollEventDispatcher::unregisterSocketNotifier(QSocketNotifier *notifier)
{
    for (QVector<QSocketNotifier *> *pending : qAsConst(activating)) {
        for (QSocketNotifier *&n : *pending) {
            if (n == notifier)
                n = nullptr;
        }
    }
    const int fd = int(notifier->socket());
    auto it = watched.find(fd);
    const int type = int(notifier->type());
    if (it == watched.end() || it->notifiers[type] != notifier) {
        platform()->unregisterSocketNotifier(notifier);
        return;
    }
    it->notifiers[type] = nullptr;
    if (!it->notifiers[0] && !it->notifiers[1] && !it->notifiers[2]) {
        // A descriptor already closed has left the set by itself.
        epoll_ctl(epollFd, EPOLL_CTL_DEL, fd, nullptr);
        watched.erase(it);
        return;
    }
    update(fd, *it, false);
}

bool EpollEventDispatcher::update(int fd, const Watched &w, bool added)
{
    epoll_event ev {};
    ev.data.fd = fd;
    if (w.notifiers[0])
        ev.events |= EPOLLIN;
    if (w.notifiers[1])
        ev.events |= EPOLLOUT;
    if (w.notifiers[2])
        ev.events |= EPOLLPRI;
    if (epoll_ctl(epollFd, added ? EPOLL_CTL_ADD : EPOLL_CTL_MOD, fd, &ev) == 0)
        return true;
    // The descriptor number was closed and reused behind our back.
    if (errno == EEXIST)
        return epoll_ctl(epollFd, EPOLL_CTL_MOD, fd, &ev) == 0;
    if (errno == ENOENT)
        return epoll_ctl(epollFd, EPOLL_CTL_ADD, fd, &ev) == 0;
    return false;
}

// Level-triggered: what is left ready beyond one batch wakes the loop again,
// so timers and posted events get their turn in between.
void EpollEventDispatcher::activateReady()
{
    epoll_event events[batch];
    const int n = epoll_wait(epollFd, events, batch, 0);
    if (n <= 0)
        return;
    QVector<QSocketNotifier *> pending;
    pending.reserve(n * 2);
    for (int i = 0; i < n; ++i) {
        const auto it = watched.constFind(events[i].data.fd);
        if (it == watched.constEnd())
            continue;
        const quint32 e = events[i].events;
        if ((e & readEvents) && it->notifiers[0])
            pending.append(it->notifiers[0]);
        if ((e & writeEvents) && it->notifiers[1])
            pending.append(it->notifiers[1]);
        if ((e & exceptionEvents) && it->notifiers[2])
            pending.append(it->notifiers[2]);
    }
    activating.append(&pending);
    for (int i = 0; i < pending.size(); ++i) {
        if (QSocketNotifier *notifier = pending.at(i)) {
            pending[i] = nullptr;
            QEvent event(QEvent::SockAct);
            QCoreApplication::sendEvent(notifier, &event);
        }
    }
    activating.removeOne(&pending);
}

void EpollEventDispatcher::registerTimer(int timerId, int interval, Qt::TimerType timerType,
                                         QObject *object)
{
    platform()->registerTimer(timerId, interval, timerType, object);
}

bool EpollEventDispatcher::unregisterTimer(int timerId)
{
    return platform()->unregisterTimer(timerId);
}

bool EpollEventDispatcher::unregisterTimers(QObject *object)
{
    return platform()->unregisterTimers(object);
}

QList<QAbstractEventDispatcher::TimerInfo>
EpollEventDispatcher::registeredTimers(QObject *object) const
{
    return platform()->registeredTimers(object);
}

int EpollEventDispatcher::remainingTime(int timerId)
{
    return platform()->remainingTime(timerId);
}

// These two may come from any thread, and before the platform is up; the
// loop cannot be waiting then.
void EpollEventDispatcher::wakeUp()
{
    if (QAbstractEventDispatcher *d = inner.loadAcquire())
        d->wakeUp();
}

void EpollEventDispatcher::interrupt()
{
    if (QAbstractEventDispatcher *d = inner.loadAcquire())
        d->interrupt();
}

void EpollEventDispatcher::flush()
{
    platform()->flush();
}

void EpollEventDispatcher::startingUp()
{
    platform()->startingUp();
}

void EpollEventDispatcher::closingDown()
{
    if (QAbstractEventDispatcher *d = inner.loadAcquire())
        d->closingDown();
}
