#include "app/eventdispatcher.h"
#include "app/startup.h"

#include <QApplication>
#include <QPointer>
#include <QSocketNotifier>
#include <QThread>
#include <QTimer>
#include <QWidget>
#include <QtCore/private/qeventdispatcher_unix_p.h> // the reference
#include <QtTest>
#include <qpa/qwindowsysteminterface.h>

#include <glib.h>

#include <QAtomicInt>
#include <QScopeGuard>

#include <fcntl.h>
#include <memory>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>
#include <vector>

// The program's event dispatcher, installed before the application as the
// program does, around what the platform makes: Qt's Unix dispatcher (no
// argument, QT_NO_GLIB set), its GLib one (argument "glib"), or without a
// platform (argument "core", a QCoreApplication). Qt's own Unix dispatcher,
// on a thread of its own, is the reference for what notifiers do.
namespace {

enum class Variant { Unix, Glib, Core };
Variant variant = Variant::Unix;
QStringList startupWarnings; // what Qt said while the dispatcher and the application were made

void noteWarning(QtMsgType type, const QMessageLogContext &, const QString &msg)
{
    if (type != QtDebugMsg && type != QtInfoMsg)
        startupWarnings << msg;
}

// A connected pair of local stream sockets; closes both at the end.
struct Pair
{
    int fd[2] = { -1, -1 };
    Pair() { socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0, fd); }
    ~Pair()
    {
        for (int f : fd) {
            if (f >= 0)
                ::close(f);
        }
    }
    bool valid() const { return fd[0] >= 0 && fd[1] >= 0; }
    void send(const char *bytes = "x") const
    {
        if (::write(fd[1], bytes, qstrlen(bytes)) < 0)
            qWarning("write failed");
    }
    // Reads what is waiting on the first end, so it is no longer readable.
    QByteArray drain() const
    {
        QByteArray out;
        char buf[256];
        ssize_t n;
        while ((n = ::read(fd[0], buf, sizeof buf)) > 0)
            out.append(buf, int(n));
        return out;
    }
};

// Runs f on a thread of its own that waits in Qt's Unix dispatcher.
template<typename F> auto onQtUnixDispatcher(F f) -> decltype(f())
{
    decltype(f()) result {};
    std::unique_ptr<QThread> thread(QThread::create([&] { result = f(); }));
    thread->setEventDispatcher(new QEventDispatcherUNIX);
    thread->start();
    thread->wait();
    return result;
}

// Runs the loop until a marker made ready now is seen: whatever was ready
// before it has been seen in the same wait. False if it never came.
bool markerRound()
{
    Pair marker;
    QSocketNotifier seen(marker.fd[0], QSocketNotifier::Read);
    QEventLoop loop;
    bool markerSeen = false;
    QObject::connect(&seen, &QSocketNotifier::activated, &loop, [&] {
        markerSeen = true;
        loop.quit();
    });
    QTimer::singleShot(5000, &loop, &QEventLoop::quit);
    marker.send();
    loop.exec();
    return markerSeen;
}

// Which of a read, a write and an exception notifier on fd (bits 1, 2, 4)
// fire, on whatever dispatcher serves the calling thread: they are set up
// together, before the marker.
int firingNotifiers(int fd)
{
    int fired = 0;
    std::vector<std::unique_ptr<QSocketNotifier>> notifiers;
    for (auto type :
         { QSocketNotifier::Read, QSocketNotifier::Write, QSocketNotifier::Exception }) {
        notifiers.push_back(std::make_unique<QSocketNotifier>(fd, type));
        QSocketNotifier *n = notifiers.back().get();
        QObject::connect(n, &QSocketNotifier::activated, n, [&fired, n, type] {
            fired |= 1 << int(type);
            n->setEnabled(false); // most conditions here stay
        });
    }
    return markerRound() ? fired : -1;
}

// Two sockets ready at once; the slot of the first to fire runs a nested
// loop until the other has fired. Counts the activations of each and those
// that found nothing to read.
struct NestedRun
{
    int activations[2] = { 0, 0 };
    int emptyReads = 0;
};

NestedRun nestedRun()
{
    NestedRun run;
    Pair pairs[2];
    std::unique_ptr<QSocketNotifier> notifiers[2];
    bool nested = false, nesting = false;
    for (int i = 0; i < 2; ++i) {
        notifiers[i] = std::make_unique<QSocketNotifier>(pairs[i].fd[0], QSocketNotifier::Read);
        QObject::connect(notifiers[i].get(), &QSocketNotifier::activated, notifiers[i].get(),
                         [&, i] {
                             ++run.activations[i];
                             if (pairs[i].drain().isEmpty())
                                 ++run.emptyReads;
                             if (nested)
                                 return;
                             nested = nesting = true;
                             QEventLoop inner;
                             QTimer poll;
                             QObject::connect(&poll, &QTimer::timeout, &inner, [&] {
                                 if (run.activations[1 - i] > 0)
                                     inner.quit();
                             });
                             poll.start(5);
                             QTimer::singleShot(5000, &inner, &QEventLoop::quit);
                             inner.exec();
                             nesting = false;
                         });
    }
    // Ends with a marker sent once both have fired and the nested loop is
    // over, so whatever the outer activation still does has been done.
    Pair marker;
    QSocketNotifier seen(marker.fd[0], QSocketNotifier::Read);
    QEventLoop loop;
    QObject::connect(&seen, &QSocketNotifier::activated, &loop, &QEventLoop::quit);
    QTimer poll;
    QObject::connect(&poll, &QTimer::timeout, &loop, [&] {
        if (run.activations[0] > 0 && run.activations[1] > 0 && !nesting)
            marker.send();
    });
    poll.start(5);
    QTimer::singleShot(10000, &loop, &QEventLoop::quit);
    pairs[0].send();
    pairs[1].send();
    loop.exec();
    return run;
}

// How often the loop of the calling thread wakes up within ms, and how often
// f's notifiers fire meanwhile; f sets them up and returns them.
struct Wakeups
{
    int wakeups = 0;
    int fired = 0;
};

template<typename F> Wakeups countWakeups(int ms, F setUp)
{
    Wakeups w;
    QAbstractEventDispatcher *d = QAbstractEventDispatcher::instance();
    const auto kept = setUp(&w.fired); // alive while the loop runs
    Q_UNUSED(kept)
    QEventLoop loop;
    QTimer::singleShot(ms, &loop, &QEventLoop::quit);
    const auto c =
        QObject::connect(d, &QAbstractEventDispatcher::awake, &loop, [&] { ++w.wakeups; });
    loop.exec();
    QObject::disconnect(c);
    return w;
}

// Far more than a loop that waits for something wakes up in the counting
// time, and far fewer than one that spins.
constexpr int CountMs = 300;
constexpr int FewWakeups = 100;

// Warnings about descriptors closed while watched, counted on every thread.
QAtomicInt closedWarnings;
QtMessageHandler testHandler = nullptr;

void countClosedWarnings(QtMsgType type, const QMessageLogContext &context, const QString &msg)
{
    if (msg.contains(QLatin1String("closed while watched")))
        closedWarnings.ref();
    testHandler(type, context, msg);
}

// The descriptors open in this process, lowest first.
std::vector<int> openDescriptors()
{
    std::vector<int> fds;
    rlimit files {};
    getrlimit(RLIMIT_NOFILE, &files);
    const int end = int(qMin<rlim_t>(files.rlim_cur, 1 << 16));
    for (int fd = 0; fd < end; ++fd) {
        if (::fcntl(fd, F_GETFD) != -1)
            fds.push_back(fd);
    }
    return fds;
}

// The lowest descriptor that is an epoll set: the dispatcher's (Qt's own
// dispatchers and GLib use poll).
int epollSetDescriptor()
{
    for (int fd : openDescriptors()) {
        char target[64] = {};
        const QByteArray link = "/proc/self/fd/" + QByteArray::number(fd);
        if (::readlink(link.constData(), target, sizeof target - 1) > 0 &&
            QByteArray(target).endsWith("[eventpoll]"))
            return fd;
    }
    return -1;
}

enum class Limit {
    None,
    Full, // every descriptor the open-files limit allows is taken
    BelowSet, // the limit lowered to the epoll set's own descriptor, all below it taken
};

// While it lives, the process can open no descriptor; the limit and the
// descriptors come back at the end.
struct FilesFull
{
    rlimit saved {};
    std::vector<int> taken;
    bool ok = false;
    explicit FilesFull(Limit limit)
    {
        if (limit == Limit::None) {
            ok = true;
            return;
        }
        const int base = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
        if (base < 0)
            return;
        taken.push_back(base);
        const int below =
            limit == Limit::Full ? openDescriptors().back() + 8 : epollSetDescriptor();
        if (below < 0 || getrlimit(RLIMIT_NOFILE, &saved) != 0)
            return;
        // The sanitizers check an object's type through a pipe, which a full
        // table refuses: they see a notifier's here first.
        {
            QSocketNotifier probe(base, QSocketNotifier::Read);
            QObject *object = &probe;
            object->blockSignals(false);
            Q_UNUSED(probe.isEnabled())
        }
        rlimit lowered = saved;
        lowered.rlim_cur = rlim_t(below);
        if (setrlimit(RLIMIT_NOFILE, &lowered) != 0)
            return;
        for (int i = 0; i <= below; ++i) {
            const int fd = ::fcntl(base, F_DUPFD_CLOEXEC, 0);
            if (fd < 0) {
                ok = errno == EMFILE;
                return;
            }
            taken.push_back(fd);
        }
    }
    ~FilesFull()
    {
        for (int fd : taken)
            ::close(fd);
        if (saved.rlim_max != 0)
            setrlimit(RLIMIT_NOFILE, &saved);
    }
};

// A socket's descriptor closed while a read notifier watches it, a duplicate
// keeping the socket open, and what follows before the socket gets data.
enum class Closed {
    Deleted, // the notifier is deleted
    Reused, // the number goes to a new socket with a read notifier of its own;
            // the old one is deleted
    WriteDeleted, // a write notifier on it too is deleted, the read notifier
                  // stays; the socket gets no data, it is only writable
};

struct StaleRun
{
    int wakeups = -1; // while the old socket's data waits
    int fired = 0; // by the read notifier left on the number meanwhile
    bool enabled = false; // that notifier afterwards
    int closedWarnings = 0;
    bool served = false; // the new socket's data, and a socket watched afterwards, are seen
};

StaleRun staleRun(Closed how, Limit limit)
{
    StaleRun r;
    Pair p, q;
    if (!p.valid() || !q.valid())
        return r;
    const int n = p.fd[0];
    p.fd[0] = ::dup(n); // closed with the pair
    auto old = std::make_unique<QSocketNotifier>(n, QSocketNotifier::Read);
    std::unique_ptr<QSocketNotifier> write;
    if (how == Closed::WriteDeleted)
        write = std::make_unique<QSocketNotifier>(n, QSocketNotifier::Write);
    QCoreApplication::processEvents();
    if (how == Closed::Reused) {
        ::dup2(q.fd[0], n); // closes n, which is q's from now on
        ::close(q.fd[0]);
        q.fd[0] = n;
    } else {
        ::close(n);
    }
    std::unique_ptr<QSocketNotifier> left;
    if (how == Closed::Reused)
        left = std::make_unique<QSocketNotifier>(n, QSocketNotifier::Read);
    else if (how == Closed::WriteDeleted)
        left = std::move(old);
    old.reset();
    write.reset();
    if (left) {
        QObject::connect(left.get(), &QSocketNotifier::activated, left.get(), [&] {
            ++r.fired;
            q.drain();
        });
    }
    const int warningsBefore = closedWarnings.loadAcquire();
    {
        FilesFull full(limit);
        if (!full.ok)
            return r;
        r.wakeups = countWakeups(CountMs, [&](int *) {
                        if (how != Closed::WriteDeleted)
                            p.send();
                        return 0;
                    }).wakeups;
    }
    r.closedWarnings = closedWarnings.loadAcquire() - warningsBefore;
    const int falseFirings = r.fired;
    r.enabled = left && left->isEnabled();
    bool seen = true;
    if (how == Closed::Reused) {
        q.send();
        seen = QTest::qWaitFor([&] { return r.fired > falseFirings; }, 5000);
    }
    r.fired = falseFirings;
    Pair other;
    QSocketNotifier n2(other.fd[0], QSocketNotifier::Read);
    bool otherSeen = false;
    QObject::connect(&n2, &QSocketNotifier::activated, &n2, [&] {
        otherSeen = true;
        other.drain();
    });
    other.send();
    r.served = QTest::qWaitFor([&] { return otherSeen; }, 5000) && seen;
    return r;
}

// A socket's number closed and taken by a regular file while a write
// notifier still watches it, then a read notifier on the file: which of the
// two fire (bits 1, 2) by the second marker (Qt's GLib dispatcher may leave
// the second notifier on one descriptor to its next pass).
int reusedByFile()
{
    Pair p;
    QTemporaryFile file;
    if (!p.valid() || !file.open())
        return -2;
    int fired = 0;
    QSocketNotifier write(p.fd[0], QSocketNotifier::Write);
    if (::dup2(file.handle(), p.fd[0]) != p.fd[0]) // the socket's last descriptor goes
        return -2;
    QSocketNotifier read(p.fd[0], QSocketNotifier::Read);
    QObject::connect(&write, &QSocketNotifier::activated, &write, [&] {
        fired |= 1;
        write.setEnabled(false);
    });
    QObject::connect(&read, &QSocketNotifier::activated, &read, [&] {
        fired |= 2;
        read.setEnabled(false);
    });
    return markerRound() && markerRound() ? fired : -1;
}

// Descriptors in a state to watch, closed at the end.
struct Condition
{
    std::vector<int> fds;
    int watched = -1;
    ~Condition()
    {
        for (int f : fds)
            ::close(f);
    }
};

enum class State {
    Idle, // a connected socket, nothing sent
    Readable,
    PeerClosed,
    PipeEmpty,
    PipeWriterClosed, // hang-up
    PipeReaderClosed, // error
    PipeFull,
    Urgent, // out-of-band data
};

// False where this system cannot make the state.
bool makeCondition(State state, Condition &c)
{
    int fd[2];
    if (state == State::Idle || state == State::Readable || state == State::PeerClosed ||
        state == State::Urgent) {
        if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0, fd) != 0)
            return false;
    } else if (pipe2(fd, O_NONBLOCK | O_CLOEXEC) != 0) {
        return false;
    }
    c.fds = { fd[0], fd[1] };
    c.watched = fd[0];
    switch (state) {
    case State::Idle:
    case State::PipeEmpty:
        return true;
    case State::Readable:
        return ::write(fd[1], "x", 1) == 1;
    case State::PeerClosed:
    case State::PipeWriterClosed:
        ::close(fd[1]);
        c.fds.pop_back();
        return true;
    case State::PipeReaderClosed:
        ::close(fd[0]);
        c.fds.erase(c.fds.begin());
        c.watched = fd[1];
        return true;
    case State::PipeFull:
        c.watched = fd[1];
        while (::write(fd[1], "xxxxxxxxxxxxxxxx", 16) > 0) { }
        return true;
    case State::Urgent:
        return ::send(fd[1], "!", 1, MSG_OOB) == 1;
    }
    return false;
}

} // namespace

Q_DECLARE_METATYPE(State)
Q_DECLARE_METATYPE(Closed)
Q_DECLARE_METATYPE(Limit)

class TestEventDispatcher : public QObject
{
    Q_OBJECT

private slots:
    void installed()
    {
        auto *d = qobject_cast<EpollEventDispatcher *>(QAbstractEventDispatcher::instance());
        QVERIFY(d);
        // The platform's own dispatcher waits inside it.
        const auto inner = d->findChildren<QAbstractEventDispatcher *>();
        QCOMPARE(inner.size(), 1);
        const QByteArray name = inner.first()->metaObject()->className();
        QCOMPARE(name.contains("Glib"), variant == Variant::Glib);
        // Without a platform, Qt's Unix dispatcher itself.
        QCOMPARE(name == "QEventDispatcherUNIX", variant == Variant::Core);
        QVERIFY2(startupWarnings.isEmpty(), qPrintable(startupWarnings.join('\n')));
    }

    // Each kind of notifier fires where it would on Qt's Unix dispatcher: a
    // hang-up or an error wakes all three.
    void sameAsQtUnix_data()
    {
        QTest::addColumn<State>("state");
        QTest::newRow("idle socket") << State::Idle;
        QTest::newRow("readable socket") << State::Readable;
        QTest::newRow("peer closed") << State::PeerClosed;
        QTest::newRow("empty pipe") << State::PipeEmpty;
        QTest::newRow("pipe, writer closed") << State::PipeWriterClosed;
        QTest::newRow("pipe, reader closed") << State::PipeReaderClosed;
        QTest::newRow("full pipe") << State::PipeFull;
        QTest::newRow("urgent data") << State::Urgent;
    }

    void sameAsQtUnix()
    {
        QFETCH(State, state);
        const int reference = onQtUnixDispatcher([state] {
            Condition c;
            return makeCondition(state, c) ? firingNotifiers(c.watched) : -2;
        });
        if (reference == -2)
            QSKIP("this system cannot make that state");
        QVERIFY(reference >= 0);
        Condition c;
        QVERIFY(makeCondition(state, c));
        QCOMPARE(firingNotifiers(c.watched), reference);
    }

    // A socket whose peer has closed, watched by one notifier: it fires once
    // (its slot turns it off, as a socket's owner does at the end) and the
    // loop then waits, as on Qt's Unix dispatcher. A hang-up that no notifier
    // took would wake the loop again at once, forever.
    void hangUpDoesNotSpin_data()
    {
        QTest::addColumn<int>("type");
        QTest::newRow("read") << int(QSocketNotifier::Read);
        QTest::newRow("write") << int(QSocketNotifier::Write);
        QTest::newRow("exception") << int(QSocketNotifier::Exception);
    }
    void hangUpDoesNotSpin()
    {
        QFETCH(int, type);
        const auto run = [type] {
            Condition c;
            if (!makeCondition(State::PeerClosed, c))
                return Wakeups { -1, -1 };
            return countWakeups(CountMs, [&](int *fired) {
                auto n = std::make_shared<QSocketNotifier>(c.watched, QSocketNotifier::Type(type));
                QSocketNotifier *raw = n.get();
                QObject::connect(raw, &QSocketNotifier::activated, raw, [fired, raw] {
                    ++*fired;
                    raw->setEnabled(false);
                });
                return n;
            });
        };
        const Wakeups reference = onQtUnixDispatcher(run);
        QVERIFY(reference.fired >= 0);
        const Wakeups here = run();
        QCOMPARE(here.fired, reference.fired);
        QVERIFY2(reference.wakeups < FewWakeups, qPrintable(QString::number(reference.wakeups)));
        QVERIFY2(here.wakeups < FewWakeups, qPrintable(QString::number(here.wakeups)));
    }

    // A descriptor closed while its notifier still watched it, with a
    // duplicate keeping the socket open: the kernel keeps its entry in the
    // set, under a number the dispatcher may already use for another socket.
    // The loop waits as on Qt's Unix dispatcher while that socket is ready,
    // nothing fires for it, a warning says once what happened, and what is
    // watched afterwards is watched as before. At the open-files limit a
    // fresh set has no descriptor to take.
    void closedUnderLiveNotifier_data()
    {
        QTest::addColumn<Closed>("how");
        QTest::addColumn<Limit>("limit");
        QTest::newRow("notifier deleted") << Closed::Deleted << Limit::None;
        QTest::newRow("number reused by a socket") << Closed::Reused << Limit::None;
        QTest::newRow("write notifier deleted") << Closed::WriteDeleted << Limit::None;
        QTest::newRow("open files full") << Closed::Deleted << Limit::Full;
        QTest::newRow("open files full below the set") << Closed::Deleted << Limit::BelowSet;
    }

    void closedUnderLiveNotifier()
    {
        QFETCH(Closed, how);
        QFETCH(Limit, limit);
        testHandler = qInstallMessageHandler(countClosedWarnings);
        const auto restore = qScopeGuard([] { qInstallMessageHandler(testHandler); });
        const StaleRun reference =
            onQtUnixDispatcher([how, limit] { return staleRun(how, limit); });
        QVERIFY(reference.wakeups >= 0);
        QVERIFY(reference.served);
        const StaleRun here = staleRun(how, limit);
        QVERIFY(here.wakeups >= 0);
        qDebug("wake-ups in %d ms: %d here, %d on Qt's", CountMs, here.wakeups, reference.wakeups);
        QVERIFY2(reference.wakeups < FewWakeups, qPrintable(QString::number(reference.wakeups)));
        QVERIFY2(here.wakeups < FewWakeups, qPrintable(QString::number(here.wakeups)));
        QCOMPARE(here.fired, reference.fired);
        QCOMPARE(here.enabled, reference.enabled);
        QCOMPARE(here.closedWarnings, 1);
        QVERIFY(here.served);
    }

    // A notifier that joins a record epoll cannot watch (its number is a
    // regular file's now) is watched as Qt's Unix dispatcher would, with the
    // one already there.
    void reusedByRegularFile()
    {
        const int reference = onQtUnixDispatcher(reusedByFile);
        QCOMPARE(reference, 3);
        QCOMPARE(reusedByFile(), reference);
    }

    // A notifier ready in one wait fires once, whether the nested loop of
    // another's slot or the outer activation gets to it, as on Qt's Unix
    // dispatcher.
    void oneActivationWithNestedLoop()
    {
        const NestedRun reference = onQtUnixDispatcher(nestedRun);
        QCOMPARE(reference.activations[0], 1);
        QCOMPARE(reference.activations[1], 1);
        QCOMPARE(reference.emptyReads, 0);
        const NestedRun run = nestedRun();
        QCOMPARE(run.activations[0], 1);
        QCOMPARE(run.activations[1], 1);
        QCOMPARE(run.emptyReads, 0);
    }

    // Read and write notifiers on one socket each fire for their own
    // readiness; a disabled one stays quiet while the other goes on.
    void readAndWriteOnOneSocket()
    {
        Pair p;
        QVERIFY(p.valid());
        QSocketNotifier read(p.fd[0], QSocketNotifier::Read);
        QSocketNotifier write(p.fd[0], QSocketNotifier::Write);
        int reads = 0, writes = 0;
        connect(&read, &QSocketNotifier::activated, this, [&] {
            ++reads;
            p.drain();
        });
        connect(&write, &QSocketNotifier::activated, this, [&] {
            ++writes;
            write.setEnabled(false);
        });
        QTRY_COMPARE_WITH_TIMEOUT(writes, 1, 5000);
        QCOMPARE(reads, 0);
        p.send();
        QTRY_COMPARE_WITH_TIMEOUT(reads, 1, 5000);
        p.send();
        QTRY_COMPARE_WITH_TIMEOUT(reads, 2, 5000);
        // Still writable all along, but disabled.
        QCOMPARE(writes, 1);
        write.setEnabled(true);
        QTRY_COMPARE_WITH_TIMEOUT(writes, 2, 5000);
        // Without its write notifier the socket still reports reads.
        write.setEnabled(false);
        p.send();
        QTRY_COMPARE_WITH_TIMEOUT(reads, 3, 5000);
    }

    // A descriptor that epoll does not take (a regular file) is still
    // watched, as poll() would: always readable.
    void regularFile()
    {
        QTemporaryFile file;
        QVERIFY(file.open());
        QSocketNotifier notifier(file.handle(), QSocketNotifier::Read);
        int hits = 0;
        connect(&notifier, &QSocketNotifier::activated, this, [&] {
            if (++hits == 2)
                notifier.setEnabled(false);
        });
        QTRY_COMPARE_WITH_TIMEOUT(hits, 2, 5000);
    }

    // Far more ready sockets than one wait returns: each is activated once.
    void manyReadySockets()
    {
        const int count = 700;
        std::vector<std::unique_ptr<Pair>> pairs;
        std::vector<std::unique_ptr<QSocketNotifier>> notifiers;
        std::vector<int> hits(count, 0);
        for (int i = 0; i < count; ++i) {
            pairs.push_back(std::make_unique<Pair>());
            QVERIFY(pairs.back()->valid());
            notifiers.push_back(
                std::make_unique<QSocketNotifier>(pairs.back()->fd[0], QSocketNotifier::Read));
            Pair *pair = pairs.back().get();
            connect(notifiers.back().get(), &QSocketNotifier::activated, this, [&hits, i, pair] {
                ++hits[size_t(i)];
                pair->drain();
            });
        }
        for (auto &pair : pairs)
            pair->send();
        QTRY_VERIFY_WITH_TIMEOUT(std::count(hits.begin(), hits.end(), 0) == 0, 10000);
        // One more round trip through the loop: nobody fires twice.
        Pair marker;
        QSocketNotifier last(marker.fd[0], QSocketNotifier::Read);
        bool seen = false;
        connect(&last, &QSocketNotifier::activated, this, [&] {
            seen = true;
            marker.drain();
        });
        marker.send();
        QTRY_VERIFY_WITH_TIMEOUT(seen, 5000);
        QCOMPARE(*std::max_element(hits.begin(), hits.end()), 1);
    }

    // A notifier deleted by the slot of another that was ready at the same
    // time is not activated afterwards.
    void deletedWhileReady()
    {
        Pair a, b;
        QVERIFY(a.valid() && b.valid());
        auto *na = new QSocketNotifier(a.fd[0], QSocketNotifier::Read);
        auto *nb = new QSocketNotifier(b.fd[0], QSocketNotifier::Read);
        QPointer<QSocketNotifier> pa(na), pb(nb);
        int fired = 0;
        auto first = [&](QSocketNotifier *self, QPointer<QSocketNotifier> &other) {
            ++fired;
            delete other.data();
            delete self;
        };
        connect(na, &QSocketNotifier::activated, this, [&] { first(pa.data(), pb); });
        connect(nb, &QSocketNotifier::activated, this, [&] { first(pb.data(), pa); });
        a.send();
        b.send();
        QTRY_VERIFY_WITH_TIMEOUT(pa.isNull() && pb.isNull(), 5000);
        QCOMPARE(fired, 1);
    }

    // A slot that runs a nested event loop (a modal box in readyRead) still
    // gets the other sockets and the timers served meanwhile.
    void nestedLoopInsideActivation()
    {
        Pair a, b;
        QSocketNotifier na(a.fd[0], QSocketNotifier::Read);
        QSocketNotifier nb(b.fd[0], QSocketNotifier::Read);
        bool bSeen = false, timerSeen = false, nestedDone = false;
        connect(&nb, &QSocketNotifier::activated, this, [&] {
            bSeen = true;
            b.drain();
        });
        connect(&na, &QSocketNotifier::activated, this, [&] {
            a.drain();
            if (nestedDone)
                return;
            QEventLoop loop;
            QTimer::singleShot(20, this, [&] {
                timerSeen = true;
                b.send();
            });
            QTimer guard;
            connect(&guard, &QTimer::timeout, &loop, &QEventLoop::quit);
            guard.start(5000);
            QTimer poll;
            connect(&poll, &QTimer::timeout, &loop, [&] {
                if (bSeen)
                    loop.quit();
            });
            poll.start(5);
            loop.exec();
            nestedDone = true;
        });
        a.send();
        QTRY_VERIFY_WITH_TIMEOUT(nestedDone, 10000);
        QVERIFY(timerSeen);
        QVERIFY(bSeen);
        // The outer activation goes on working afterwards.
        bSeen = false;
        b.send();
        QTRY_VERIFY_WITH_TIMEOUT(bSeen, 5000);
    }

    // Events posted from another thread wake the waiting loop.
    void wakeUpFromAnotherThread()
    {
        bool called = false;
        QThread *thread = QThread::create([this, &called] {
            QMetaObject::invokeMethod(
                this, [&called] { called = true; }, Qt::QueuedConnection);
        });
        thread->start();
        QTRY_VERIFY_WITH_TIMEOUT(called, 5000);
        thread->wait(5000);
        delete thread;
    }

    // Window-system events queued for later reach their windows.
    void windowSystemEvents()
    {
        if (variant == Variant::Core)
            QSKIP("no window system without a platform");
        QWidget widget;
        widget.resize(100, 100);
        widget.show();
        QVERIFY(QTest::qWaitForWindowExposed(&widget));
        QWindowSystemInterface::handleCloseEvent<QWindowSystemInterface::AsynchronousDelivery>(
            widget.windowHandle());
        QTRY_VERIFY_WITH_TIMEOUT(!widget.isVisible(), 5000);
    }

    // On the GLib loop the default main context is served, where GTK keeps
    // its sources (its native file dialog runs on them).
    void glibSourcesServed()
    {
        if (variant != Variant::Glib)
            QSKIP("runs on the GLib loop only");
        bool ran = false;
        g_timeout_add(
            10,
            [](gpointer flag) -> gboolean {
                *static_cast<bool *>(flag) = true;
                return G_SOURCE_REMOVE;
            },
            &ran);
        QTRY_VERIFY_WITH_TIMEOUT(ran, 5000);
    }
};

int main(int argc, char *argv[])
{
    std::vector<char *> args(argv, argv + argc);
    if (args.size() > 1 && qstrcmp(args[1], "glib") == 0)
        variant = Variant::Glib;
    else if (args.size() > 1 && qstrcmp(args[1], "core") == 0)
        variant = Variant::Core;
    if (variant != Variant::Unix)
        args.erase(args.begin() + 1);
    int n = int(args.size());
    // Only the warnings of start-up (and not the platform's own) count.
    QTemporaryDir runtime; // private, as the platform wants it
    qputenv("XDG_RUNTIME_DIR", runtime.path().toLocal8Bit());
    const QtMessageHandler previous = qInstallMessageHandler(noteWarning);
    // What the platform makes; a user may set QT_NO_GLIB, too.
    if (variant == Variant::Unix)
        qputenv("QT_NO_GLIB", "1");
    else
        qunsetenv("QT_NO_GLIB");
    installEventDispatcher();
    std::unique_ptr<QCoreApplication> app;
    if (variant == Variant::Core)
        app = std::make_unique<QCoreApplication>(n, args.data());
    else
        app = std::make_unique<QApplication>(n, args.data());
    // The first socket notifier makes the dispatcher set up its own.
    {
        QSocketNotifier first(0, QSocketNotifier::Read);
    }
    qInstallMessageHandler(previous);
    TestEventDispatcher test;
    QTEST_SET_MAIN_SOURCE_PATH
    return QTest::qExec(&test, n, args.data());
}

#include "tst_eventdispatcher.moc"
