#include "app/eventdispatcher.h"

#include <QCoreApplication>
#include <QEvent>
#include <QSocketNotifier>
#include <QtCore/private/qeventdispatcher_unix_p.h>
#include <QtGui/private/qguiapplication_p.h>
#include <qpa/qplatformintegration.h>

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/epoll.h>
#include <unistd.h>

namespace {

// What wakes each kind of notifier, as with Qt's Unix dispatcher: a hang-up or
// an error wakes them all (epoll reports those two whatever it was asked for).
const quint32 notifierEvents[3] = { EPOLLIN | EPOLLHUP | EPOLLERR, // read
                                    EPOLLOUT | EPOLLHUP | EPOLLERR, // write
                                    EPOLLPRI | EPOLLHUP | EPOLLERR }; // exception
const quint32 interest[3] = { EPOLLIN, EPOLLOUT, EPOLLPRI };

const int batch = 256;

// The dispatcher this one waits in. A GUI application's platform reads the
// window system's events in its own dispatcher (Qt makes the platform as soon
// as the application takes its dispatcher, before any timer or notifier);
// without a platform it is Qt's Unix one, whatever QT_NO_GLIB says.
QAbstractEventDispatcher *makeInner()
{
    if (!QCoreApplication::instance())
        qFatal("EpollEventDispatcher: used before the application exists");
    if (const QPlatformIntegration *integration = QGuiApplicationPrivate::platformIntegration()) {
        QAbstractEventDispatcher *d = integration->createEventDispatcher();
        if (!d)
            qFatal("EpollEventDispatcher: the platform made no event dispatcher");
        return d;
    }
    if (qobject_cast<QGuiApplication *>(QCoreApplication::instance()))
        qFatal("EpollEventDispatcher: used before the platform is up");
    return new QEventDispatcherUNIX;
}

} // namespace

EpollEventDispatcher::EpollEventDispatcher(QObject *parent)
    : QAbstractEventDispatcher(parent)
    , epollFd(epoll_create1(EPOLL_CLOEXEC))
{
}

EpollEventDispatcher::~EpollEventDispatcher()
{
    // Deleted before the wrapped dispatcher, a child of this object, goes.
    delete epollNotifier;
    if (epollFd >= 0)
        ::close(epollFd);
}

QAbstractEventDispatcher *EpollEventDispatcher::platform() const
{
    QAbstractEventDispatcher *d = inner.loadAcquire();
    if (d)
        return d;
    d = makeInner();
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
    // A set that was lost is made again once there is a descriptor for it.
    if (epollFd < 0)
        epollFd = epoll_create1(EPOLL_CLOEXEC);
    if (epollFd < 0) {
        platform()->registerSocketNotifier(notifier);
        return;
    }
    if (!epollNotifier)
        makeSetNotifier();
    const int fd = int(notifier->socket());
    const int type = int(notifier->type());
    auto it = watched.find(fd);
    const bool added = it == watched.end();
    if (added) {
        Watched w;
        w.generation = ++generations;
        it = watched.insert(fd, w);
    }
    if (it->notifiers[type] && it->notifiers[type] != notifier) {
        qWarning("EpollEventDispatcher: several notifiers of one type for socket %d", fd);
        unqueue(*it, type); // the one replaced is no longer watched
    }
    it->notifiers[type] = notifier;
    if (!update(fd, *it, added))
        handOver(it);
}

// The set's own notifier, made once this dispatcher serves the thread; it
// registers itself (with Qt's dispatcher) as it is made.
void EpollEventDispatcher::makeSetNotifier()
{
    makingNotifier = true;
    epollNotifier = new QSocketNotifier(epollFd, QSocketNotifier::Read, this);
    makingNotifier = false;
    connect(epollNotifier, &QSocketNotifier::activated, this, &EpollEventDispatcher::activateReady);
}

void EpollEventDispatcher::unregisterSocketNotifier(QSocketNotifier *notifier)
{
    const int fd = int(notifier->socket());
    auto it = watched.find(fd);
    const int type = int(notifier->type());
    if (it == watched.end() || it->notifiers[type] != notifier) {
        platform()->unregisterSocketNotifier(notifier);
        return;
    }
    unqueue(*it, type);
    it->notifiers[type] = nullptr;
    if (!it->notifiers[0] && !it->notifiers[1] && !it->notifiers[2]) {
        // Where the number was closed while a duplicate keeps the descriptor
        // open, this fails and the entry stays; it leaves the set when it is
        // next ready (dropEntry).
        epoll_ctl(epollFd, EPOLL_CTL_DEL, fd, nullptr);
        watched.erase(it);
        return;
    }
    if (!update(fd, *it, false))
        handOver(it);
}

void EpollEventDispatcher::unqueue(Watched &w, int type)
{
    if (w.pendingTypes & (1u << type)) {
        w.pendingTypes &= ~(1u << type);
        pending.removeOne(w.notifiers[type]);
    }
}

bool EpollEventDispatcher::update(int fd, Watched &w, bool added)
{
    epoll_event ev {};
    for (int type = 0; type < 3; ++type) {
        if (w.notifiers[type])
            ev.events |= interest[type];
    }
    ev.data.u64 = (quint64(w.generation) << 32) | quint32(fd);
    if (epoll_ctl(epollFd, added ? EPOLL_CTL_ADD : EPOLL_CTL_MOD, fd, &ev) == 0)
        return true;
    // Still in the set: the number was closed while a duplicate kept the
    // descriptor (and its entry), and names it again.
    if (errno == EEXIST)
        return epoll_ctl(epollFd, EPOLL_CTL_MOD, fd, &ev) == 0;
    // Not in the set: the number was closed and names another descriptor
    // now, while the one it named may still be in the set, kept by a
    // duplicate. A generation of its own tells this one's events from that
    // one's.
    if (errno == ENOENT) {
        w.generation = ++generations;
        ev.data.u64 = (quint64(w.generation) << 32) | quint32(fd);
        return epoll_ctl(epollFd, EPOLL_CTL_ADD, fd, &ev) == 0;
    }
    return false;
}

// What the set cannot watch (epoll refuses a regular file, which poll()
// takes; the number may no longer be open) Qt's own dispatcher watches, as
// it would without this one: all the notifiers of the number go there.
void EpollEventDispatcher::handOver(QHash<int, Watched>::iterator it)
{
    epoll_ctl(epollFd, EPOLL_CTL_DEL, it.key(), nullptr);
    Watched w = *it;
    for (int type = 0; type < 3; ++type)
        unqueue(*it, type);
    watched.erase(it);
    for (QSocketNotifier *notifier : w.notifiers) {
        if (notifier)
            platform()->registerSocketNotifier(notifier);
    }
}

// An entry that wakes no notifier would wake the loop again and again (the
// set is level-triggered): it leaves the set. Where its number was closed
// while the descriptor lives on in a duplicate, the number no longer names
// the entry; the set is then made anew from what is watched. True when the
// set was made anew or lost: the events in hand are then stale.
bool EpollEventDispatcher::dropEntry(int fd)
{
    // A number watched again names the new registration's entry, not this one.
    if (!watched.contains(fd) && epoll_ctl(epollFd, EPOLL_CTL_DEL, fd, nullptr) == 0)
        return false;
    remakeSet(fd);
    return true;
}

// The new set takes the old one's number, which Qt's dispatcher watches. At
// the open-files limit there is no descriptor for it while the old one is
// open: the old set goes first, and the new one gets a notifier of its own.
// Without a new set Qt's own dispatcher watches everything until a
// registration finds a descriptor for one.
void EpollEventDispatcher::remakeSet(int fd)
{
    const int fresh = epoll_create1(EPOLL_CLOEXEC);
    const bool moved = fresh >= 0 && dup3(fresh, epollFd, O_CLOEXEC) == epollFd;
    if (fresh >= 0)
        ::close(fresh);
    if (!moved) {
        // Called from the set's own notifier, which Qt's dispatcher may
        // still be delivering to.
        epollNotifier->setEnabled(false);
        epollNotifier->deleteLater();
        epollNotifier = nullptr;
        ::close(epollFd);
        epollFd = epoll_create1(EPOLL_CLOEXEC);
    }
    if (epollFd < 0) {
        qWarning("EpollEventDispatcher: descriptor %d was closed while watched, and no set can "
                 "be made anew (%s); Qt's dispatcher watches the sockets",
                 fd, std::strerror(errno));
        while (!watched.isEmpty())
            handOver(watched.begin());
        return;
    }
    qWarning("EpollEventDispatcher: descriptor %d was closed while watched; watching anew", fd);
    QList<int> refused;
    for (auto it = watched.begin(); it != watched.end(); ++it) {
        if (!update(it.key(), *it, true))
            refused.append(it.key());
    }
    for (int number : qAsConst(refused))
        handOver(watched.find(number));
    // Last, so that it wins should a notifier handed over have the number.
    if (!epollNotifier)
        makeSetNotifier();
}

// Level-triggered: what is left ready beyond one batch wakes the loop again,
// so timers and posted events get their turn in between. A nested loop run by
// a slot takes over the notifiers still queued (they stay ready), and this one
// finds them gone when it goes on.
void EpollEventDispatcher::activateReady()
{
    epoll_event events[batch];
    const int n = epoll_wait(epollFd, events, batch, 0);
    for (int i = 0; i < n; ++i) {
        const int fd = int(quint32(events[i].data.u64));
        const quint32 generation = quint32(events[i].data.u64 >> 32);
        const auto it = watched.find(fd);
        // An earlier registration's entry, or one whose interest is not what
        // the notifiers ask for, wakes none of them.
        quint8 woken = 0;
        if (it != watched.end() && it->generation == generation) {
            for (int type = 0; type < 3; ++type) {
                if (it->notifiers[type] && (events[i].events & notifierEvents[type]))
                    woken |= 1u << type;
            }
        }
        if (!woken) {
            // A set made anew reports afresh what is still ready.
            if (dropEntry(fd))
                break;
            continue;
        }
        for (int type = 0; type < 3; ++type) {
            if ((woken & ~it->pendingTypes) & (1u << type)) {
                it->pendingTypes |= 1u << type;
                pending.append(it->notifiers[type]);
            }
        }
    }
    while (!pending.isEmpty()) {
        QSocketNotifier *notifier = pending.takeFirst();
        const auto it = watched.find(int(notifier->socket()));
        it->pendingTypes &= ~(1u << int(notifier->type()));
        QEvent event(QEvent::SockAct);
        QCoreApplication::sendEvent(notifier, &event);
    }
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
