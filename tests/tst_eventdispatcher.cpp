#include "app/eventdispatcher.h"

#include <QApplication>
#include <QPointer>
#include <QSocketNotifier>
#include <QThread>
#include <QTimer>
#include <QWidget>
#include <QtTest>
#include <qpa/qwindowsysteminterface.h>

#include <glib.h>

#include <memory>
#include <sys/socket.h>
#include <unistd.h>
#include <vector>

// The program's event dispatcher around the platform's Unix one or (argument
// "glib") its GLib one, installed before the application as the program does.
namespace {

bool glibLoop = false;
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

} // namespace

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
        QCOMPARE(QByteArray(inner.first()->metaObject()->className()).contains("Glib"), glibLoop);
        QVERIFY2(startupWarnings.isEmpty(), qPrintable(startupWarnings.join('\n')));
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
        if (!glibLoop)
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
    auto it = std::find_if(args.begin() + 1, args.end(),
                           [](const char *a) { return qstrcmp(a, "glib") == 0; });
    if (it != args.end()) {
        glibLoop = true;
        args.erase(it);
    }
    int n = int(args.size());
    // Only the warnings of start-up (and not the platform's own) count.
    QTemporaryDir runtime; // private, as the platform wants it
    qputenv("XDG_RUNTIME_DIR", runtime.path().toLocal8Bit());
    const QtMessageHandler previous = qInstallMessageHandler(noteWarning);
    if (glibLoop)
        qunsetenv("QT_NO_GLIB");
    else
        qputenv("QT_NO_GLIB", "1");
    QCoreApplication::setEventDispatcher(new EpollEventDispatcher);
    QApplication app(n, args.data());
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
