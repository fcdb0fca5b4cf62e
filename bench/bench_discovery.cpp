// Cost of discovery on the GUI thread: decoding one reply, and one discovery
// cycle (readData over one queued reply per board, then pingDevice over every
// board socket) with many known boards. Run inside the private test network:
//   scripts/netns.sh build/bench/bench_discovery [BOARDS...] 2>/dev/null
//
// Burst mode goes through the real socket and the real 2000 ms cycle: the
// simulated boards (bulk mode) answer every request back to back from the
// board side, and port 21 of all of them accepts, refuses or stays silent.
// The program's own start-up steps run as this build has them: with
// LINKTUNE_EPOLL the open-files limit is raised and the epoll dispatcher wraps
// the platform's own (GLib's unless QT_NO_GLIB is set); without it neither
// happens, so past the soft limit boards go unprobed (column "unprobed").
// --glib leaves Qt's own GLib dispatcher alone instead, to compare:
//   scripts/netns.sh build/bench/bench_discovery --burst [--glib]
//       [accept|refuse|silent...] [BOARDS...] 2>/dev/null
// --rcvbuf BYTES sets the window's receive buffer to BYTES after it asked for
// its own: 212992 gives what the kernel grants that request under Debian's
// stock net.core.rmem_max.
// --ports spreads the boards over the three ports of `netns.sh --ports`, a
// third behind each:
//   scripts/netns.sh --ports build/bench/bench_discovery --burst --ports
//       [accept|refuse|silent...] [BOARDS...] 2>/dev/null
// --sort COLUMN sorts the table by that column (0 to 5) and --filter TEXT
// types TEXT into the filter field before the first cycle, as a technician
// at a large site would:
//   scripts/netns.sh build/bench/bench_discovery --burst --sort 3 --filter "board 1"
//       accept 2000 2>/dev/null
#include "app/mainwindow.h"
#include "app/startup.h"
#include "board/boardprotocol.h"
#include "board/ports.h"
#include "table/devicemodel.h"
#include "table/deviceview.h"
#include "tests/support/privatenet.h"
#include "tests/support/simboard.h"

#include <QApplication>
#include <QElapsedTimer>
#include <QFile>
#include <QLineEdit>
#include <QStringList>
#include <QTcpSocket>
#include <QTemporaryDir>
#include <QThread>
#include <QTimer>
#include <QUdpSocket>

#include <QAbstractEventDispatcher>

#include <algorithm>
#include <cstdio>
#include <ctime>
#include <memory>
#include <sys/resource.h>
#include <sys/socket.h>
#include <vector>

namespace {

qint64 threadCpuNs()
{
    timespec ts {};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
    return qint64(ts.tv_sec) * 1000000000LL + ts.tv_nsec;
}

// Where the boards' port 21 sits: "dropped" swallows the SYN, so every
// attempt is still pending at the next cycle (the costly case for Qt's socket
// bookkeeping); "refused" answers with a reset, so every attempt has failed by
// then.
enum class Port21 { Dropped, Refused };
Port21 port21 = Port21::Dropped;

QString addressOf(int i)
{
    if (port21 == Port21::Dropped)
        return QString("10.99.0.%1").arg(1 + i % 250);
    return QString("10.77.0.%1").arg(10 + i % 20);
}

QByteArray replyOf(int i)
{
    const quint64 mac = 0x001a0b000000ull + quint64(i);
    QByteArray d = QByteArray::fromHex("030406030406030406ffffffffffff");
    for (int k = 0; k < 6; ++k)
        d.append(char((mac >> (40 - 8 * k)) & 0xFF));
    d.append(char(0));
    d.append(QString("lantrname=Board %1&ip=%2&devicetype=RB&sub=255.255.255.0"
                     "&gw=10.77.0.254&port=80&modaddr=1&gui=1&ver=1.3.%3")
                 .arg(i)
                 .arg(addressOf(i))
                 .arg(i % 7)
                 .toUtf8());
    return d;
}

int debugLines = 0;

// Counts the lines (to check that every reply was read) and writes them as
// Qt's default handler would.
void countingHandler(QtMsgType, const QMessageLogContext &, const QString &msg)
{
    ++debugLines;
    std::fprintf(stderr, "%s\n", msg.toLocal8Bit().constData());
}

double decodeNs()
{
    const QByteArray reply = replyOf(42);
    const int rounds = 200000;
    int valid = 0;
    for (int i = 0; i < 1000; ++i)
        valid += decodeReply(reply).record.valid;
    const qint64 start = threadCpuNs();
    for (int i = 0; i < rounds; ++i)
        valid += decodeReply(reply).record.valid;
    const qint64 spent = threadCpuNs() - start;
    if (valid != rounds + 1000)
        std::fprintf(stdout, "decode failed\n");
    return double(spent) / rounds;
}

// What every cycle spends reading the ports of this moment.
double portsUs()
{
    const int rounds = 2000;
    BoardPorts book;
    const qint64 start = threadCpuNs();
    for (int i = 0; i < rounds; ++i)
        book.setPorts(searchPorts(), nullptr);
    return double(threadCpuNs() - start) / rounds / 1000;
}

void sendAll(int n)
{
    QUdpSocket out;
    for (int i = 0; i < n; ++i)
        out.writeDatagram(replyOf(i), QHostAddress::LocalHost, programPort);
    QThread::msleep(50);
}

struct Cycle
{
    double readMs;
    double pingMs;
    double settleMs; // handling the attempts' outcomes afterwards
};

bool allFailed(const MainWindow &w)
{
    for (const QTcpSocket *s : w.tcpSockets) {
        if (s->state() != QAbstractSocket::UnconnectedState)
            return false;
    }
    return true;
}

// Runs the event loop as the program would between two cycles: until every
// refused attempt has failed, or briefly for attempts that stay pending.
double settle(MainWindow &w)
{
    const qint64 t0 = threadCpuNs();
    QElapsedTimer wall;
    wall.start();
    do {
        QApplication::processEvents(QEventLoop::AllEvents, 50);
    } while (port21 == Port21::Refused && !allFailed(w) && wall.elapsed() < 10000);
    return double(threadCpuNs() - t0) / 1e6;
}

bool cycle(MainWindow &w, int n, Cycle *out)
{
    sendAll(n);
    debugLines = 0;
    const qint64 t0 = threadCpuNs();
    w.readData();
    const qint64 t1 = threadCpuNs();
    const int read = debugLines - 1; // "got data!!!" plus one line per reply
    w.pingDevice();
    const qint64 t2 = threadCpuNs();
    out->readMs = double(t1 - t0) / 1e6;
    out->pingMs = double(t2 - t1) / 1e6;
    out->settleMs = settle(w);
    return read == n;
}

bool measure(int n)
{
    MainWindow w;
    w.timer.stop();
    w.show();
    // Room for every queued reply of one cycle.
    const int buffer = 64 << 20;
    setsockopt(int(w.udpSocket->socketDescriptor()), SOL_SOCKET, SO_RCVBUFFORCE, &buffer,
               sizeof buffer);
    QApplication::processEvents();

    // First sight of every board: rows and sockets are made.
    sendAll(n);
    w.readData();
    w.pingDevice();
    settle(w);
    if (w.findChild<DeviceView *>("list")->model()->rowCount() != n || w.tcpSockets.size() != n) {
        std::printf("setup failed for %d boards\n", n);
        return false;
    }

    std::vector<Cycle> runs;
    for (int r = 0; r < 9; ++r) {
        Cycle c {};
        if (!cycle(w, n, &c)) {
            std::printf("lost replies with %d boards\n", n);
            return false;
        }
        runs.push_back(c);
    }
    std::sort(runs.begin(), runs.end(), [](const Cycle &a, const Cycle &b) {
        return a.readMs + a.pingMs < b.readMs + b.pingMs;
    });
    const Cycle &m = runs[runs.size() / 2];
    std::printf("%-8s %6d %10.2f %10.2f %10.2f %12.2f\n",
                port21 == Port21::Dropped ? "dropped" : "refused", n, m.readMs, m.pingMs,
                m.readMs + m.pingMs, m.settleMs);
    std::fflush(stdout);
    return true;
}

int statusCount(MainWindow &w, const QString &text)
{
    const QAbstractItemModel *rows = w.findChild<DeviceView *>(QStringLiteral("list"))->devices();
    int n = 0;
    for (int r = 0; r < rows->rowCount(); ++r) {
        if (rows->index(r, 5).data().toString() == text)
            ++n;
    }
    return n;
}

struct BurstCycle
{
    double readMs = 0;
    double pingMs = 0;
    double restMs = 0; // the attempts' outcomes and everything else
    double userMs = 0; // of the whole cycle, in user space
    int waits = 0; // times the event loop went to sleep
    int unprobed = 0; // boards the cycle had no socket for
    double total() const { return readMs + pingMs + restMs; }
};

double threadUserMs()
{
    rusage u {};
    getrusage(RUSAGE_THREAD, &u);
    return u.ru_utime.tv_sec * 1e3 + u.ru_utime.tv_usec / 1e3;
}

// "not probed" lines of the window since the cycle began.
int notProbed = 0;

const int burstCycles = 8;
quint64 nextMac = 0x02bb00000000ull;
int rcvbuf = 0; // --rcvbuf; 0: the buffer the window got
int sortColumn = -1; // --sort; -1: first replies
QString filterText; // --filter

// --- boards over several ports ----------------------------------------------
// sim serves the first port's share; one more simulated board process on the
// far side of each other port serves its own. Column "bursts" counts the
// first port's.
bool overPorts = false;
std::vector<std::unique_ptr<SimBoard>> otherPorts;

// Runs sim, and one process for each further port, on the far sides.
bool startPorts(SimBoard &sim)
{
    const QList<privatenet::Port> ports = privatenet::ports();
    if (ports.isEmpty())
        return false;
    for (int i = 0; i < ports.size(); ++i) {
        SimBoard *side = &sim;
        if (i > 0) {
            otherPorts.push_back(std::make_unique<SimBoard>());
            side = otherPorts.back().get();
        }
        side->setSide(ports[i].netns,
                      { "LT_BULK_NET=" + ports[i].bulkNet, "LT_SILENT_NET=" + ports[i].silentNet });
        if (!side->start())
            return false;
    }
    return true;
}

// n boards from firstMac on, over every port when asked to.
bool setBulk(SimBoard &sim, int n, quint64 firstMac, SimBoard::Port21 state)
{
    const int sides = 1 + int(otherPorts.size());
    int first = 0;
    for (int i = 0; i < sides; ++i) {
        const int share = n * (i + 1) / sides - first;
        SimBoard &side = i == 0 ? sim : *otherPorts[size_t(i - 1)];
        if (!side.setBulk(share, firstMac + quint64(first), state))
            return false;
        first += share;
    }
    return true;
}
// ------------------------------------------------------------------------------

bool burst(SimBoard &sim, int n, SimBoard::Port21 state)
{
    nextMac += 0x100000; // fresh boards for every run
    if (!setBulk(sim, n, nextMac, state)) {
        std::printf("simboard refused %d boards\n", n);
        return false;
    }
    const qint64 dropsBefore = privatenet::receiveBufferDrops();
    const int burstsBefore = sim.bulkBursts();
    std::vector<BurstCycle> cycles;
    int listed1 = 0, listed2 = 0;
    {
        // Cycles are run by the bench instead of the window's timer, at the
        // same 2000 ms, so that each part can be timed.
        auto w = std::make_unique<MainWindow>();
        w->timer.stop();
        if (rcvbuf > 0)
            setsockopt(int(w->udpSocket->socketDescriptor()), SOL_SOCKET, SO_RCVBUF, &rcvbuf,
                       sizeof rcvbuf);
        QObject::disconnect(w->udpSocket, &QUdpSocket::readyRead, w.get(), &MainWindow::readData);
        BurstCycle current;
        QObject::connect(QAbstractEventDispatcher::instance(),
                         &QAbstractEventDispatcher::aboutToBlock, w.get(),
                         [&] { ++current.waits; });
        QObject::connect(w->udpSocket, &QUdpSocket::readyRead, w.get(), [&] {
            const qint64 t0 = threadCpuNs();
            w->readData();
            current.readMs += double(threadCpuNs() - t0) / 1e6;
        });
        w->show();
        auto *view = w->findChild<DeviceView *>(QStringLiteral("list"));
        view->sortBy(sortColumn, Qt::AscendingOrder);
        // Typed: it applies once the field's pause is over, in the first cycle.
        w->findChild<QLineEdit *>(QStringLiteral("filter"))->setText(filterText);
        // Every row, shown or not.
        const QAbstractItemModel *list = view->devices();
        qint64 cycleStart = threadCpuNs();
        double userStart = threadUserMs();
        QTimer timer;
        timer.setInterval(seekIntervalMs);
        QEventLoop loop;
        int done = 0;
        notProbed = 0;
        QObject::connect(&timer, &QTimer::timeout, &loop, [&] {
            const qint64 now = threadCpuNs();
            current.restMs = double(now - cycleStart) / 1e6 - current.readMs - current.pingMs;
            current.userMs = threadUserMs() - userStart;
            current.unprobed = notProbed;
            notProbed = 0;
            cycles.push_back(current);
            if (++done == 1)
                listed1 = list->rowCount();
            else if (done == 2)
                listed2 = list->rowCount();
            if (done == burstCycles) {
                loop.quit();
                return;
            }
            current = BurstCycle();
            cycleStart = threadCpuNs();
            userStart = threadUserMs();
            w->seek();
            current.pingMs = double(threadCpuNs() - cycleStart) / 1e6;
        });
        timer.start();
        loop.exec();
        const int reachable = statusCount(*w, QStringLiteral("Доступен по IP"));
        // Past the open-files limit the window's sockets hold every
        // descriptor: let them go before the kernel's counters are read.
        w.reset();
        const qint64 drops = privatenet::receiveBufferDrops() - dropsBefore;
        // The first two cycles make the rows and sockets; the rest are the
        // steady state.
        std::vector<BurstCycle> steady(cycles.begin() + 2, cycles.end());
        std::sort(steady.begin(), steady.end(),
                  [](const BurstCycle &a, const BurstCycle &b) { return a.total() < b.total(); });
        const BurstCycle &m = steady[steady.size() / 2];
        int unprobed = 0;
        for (const BurstCycle &c : cycles)
            unprobed = std::max(unprobed, c.unprobed);
        const char *name = state == SimBoard::Port21::Accept ? "accepts"
            : state == SimBoard::Port21::Refuse              ? "refuses"
                                                             : "silent";
        std::printf(
            "%-8s %6d %7d %7d %9d %8d %7lld %8d %8.1f %8.1f %8.1f %8.1f %8.1f %7.1f%% %8.1f %6d\n",
            name, n, listed1, listed2, reachable, unprobed, (long long)drops,
            sim.bulkBursts() - burstsBefore, cycles[0].total(), m.readMs, m.pingMs, m.restMs,
            m.total(), 100.0 * m.total() / seekIntervalMs, m.userMs, m.waits);
        std::fflush(stdout);
    }
    // Let the old window's connections go before the next run.
    QElapsedTimer settleWall;
    settleWall.start();
    while (settleWall.elapsed() < 300)
        QApplication::processEvents(QEventLoop::AllEvents, 50);
    return true;
}

int burstMain(int argc, char *argv[])
{
    bool glib = false;
    QList<int> sizes;
    QList<SimBoard::Port21> states;
    for (int i = 1; i < argc; ++i) {
        const QByteArray a(argv[i]);
        if (a == "--glib")
            glib = true;
        else if (a == "--rcvbuf" && i + 1 < argc)
            rcvbuf = QByteArray(argv[++i]).toInt();
        else if (a == "--sort" && i + 1 < argc)
            sortColumn = QByteArray(argv[++i]).toInt();
        else if (a == "--filter" && i + 1 < argc)
            filterText = QString::fromLocal8Bit(argv[++i]);
        else if (a == "accept")
            states << SimBoard::Port21::Accept;
        else if (a == "refuse")
            states << SimBoard::Port21::Refuse;
        else if (a == "silent")
            states << SimBoard::Port21::Silent;
        else if (a == "--ports")
            overPorts = true;
        else if (a != "--burst")
            sizes << a.toInt();
    }
    if (states.isEmpty())
        states = { SimBoard::Port21::Accept, SimBoard::Port21::Refuse, SimBoard::Port21::Silent };
    if (sizes.isEmpty())
        sizes = { 1000, 2000, 5000 };
    enableHighDpiScaling();
    raiseOpenFilesLimit();
    if (!qEnvironmentVariableIsSet("QT_QPA_PLATFORM"))
        qputenv("QT_QPA_PLATFORM", "offscreen");
    if (glib)
        qunsetenv("QT_NO_GLIB");
    else
        installEventDispatcher();
    QApplication app(argc, argv);
    qInstallMessageHandler([](QtMsgType, const QMessageLogContext &, const QString &msg) {
        if (msg.contains(QLatin1String("not probed")))
            ++notProbed;
    });
    rlimit files {};
    getrlimit(RLIMIT_NOFILE, &files);
    QAbstractEventDispatcher *dispatcher = QAbstractEventDispatcher::instance();
    const auto inner = dispatcher->findChildren<QAbstractEventDispatcher *>();
    std::printf("start-up steps (LINKTUNE_EPOLL) %s%s; event dispatcher: %s%s%s; open files "
                "limit %llu/%llu\n",
                LT_EPOLL ? "on" : "off", glib && LT_EPOLL ? ", the limit only (--glib)" : "",
                dispatcher->metaObject()->className(), inner.isEmpty() ? "" : " around ",
                inner.isEmpty() ? "" : inner.first()->metaObject()->className(),
                (unsigned long long)files.rlim_cur, (unsigned long long)files.rlim_max);

    SimBoard sim;
    if (overPorts ? !startPorts(sim) : !sim.start()) {
        std::printf("simboard did not start\n");
        return 1;
    }
    if (overPorts) {
        QStringList names;
        for (const privatenet::Port &p : privatenet::ports())
            names << p.name;
        std::printf("boards spread over the ports %s\n", qPrintable(names.join(", ")));
    }
    std::printf("GUI thread CPU per 2000 ms cycle, ms: first cycle, then median of cycles "
                "3..%d\n",
                burstCycles);
    std::printf("table sorted by column %d, filter \"%s\"\n", sortColumn,
                filterText.toLocal8Bit().constData());
    std::printf("%-8s %6s %7s %7s %9s %8s %7s %8s %8s %8s %8s %8s %8s %8s %8s %6s\n", "port 21",
                "boards", "listed1", "listed2", "reachable", "unprobed", "drops", "bursts", "first",
                "readData", "ping", "outcomes", "cycle", "of 2 s", "(user)", "waits");
    for (SimBoard::Port21 state : qAsConst(states)) {
        for (int n : qAsConst(sizes)) {
            if (!burst(sim, n, state))
                return 1;
        }
    }
    setBulk(sim, 0, 0, SimBoard::Port21::Refuse);
    return 0;
}

} // namespace

// usage: bench_discovery [BOARDS...]   (default 100 1000 5000)
//        bench_discovery --burst [--glib] [STATES...] [BOARDS...]
//            (default: every state; 1000 2000 5000 boards)
//        bench_discovery --burst --rcvbuf BYTES ...
//        bench_discovery --burst --ports ...   (in netns.sh --ports)
int main(int argc, char *argv[])
{
    privatenet::requirePrivateNetwork();
    // The windows keep their layout on closing: in a folder of the run's own,
    // never in the user's settings.
    QTemporaryDir settingsHome;
    qputenv("XDG_CONFIG_HOME", QFile::encodeName(settingsHome.path()));
    setApplicationNames();
    if (argc > 1 && QByteArray(argv[1]) == "--burst")
        return burstMain(argc, argv);
    rlimit files {};
    getrlimit(RLIMIT_NOFILE, &files);
    files.rlim_cur = files.rlim_max;
    setrlimit(RLIMIT_NOFILE, &files);

    // The window is real but nobody needs to see it.
    if (!qEnvironmentVariableIsSet("QT_QPA_PLATFORM"))
        qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication app(argc, argv);
    qInstallMessageHandler(countingHandler);

    QList<int> sizes { 100, 1000, 5000 };
    if (argc > 1) {
        sizes.clear();
        for (int i = 1; i < argc; ++i)
            sizes << QByteArray(argv[i]).toInt();
    }

    std::printf("decode one reply: %.0f ns (thread CPU)\n", decodeNs());
    std::printf("read the ports (%d searched): %.1f us (thread CPU)\n", int(searchPorts().size()),
                portsUs());
    std::printf("GUI thread CPU of one discovery cycle, ms, median of 9 cycles\n");
    std::printf("%-8s %6s %10s %10s %10s %12s\n", "port 21", "boards", "readData", "pingDevice",
                "cycle", "(afterwards)");
    for (Port21 p : { Port21::Dropped, Port21::Refused }) {
        port21 = p;
        for (int n : qAsConst(sizes)) {
            if (!measure(n))
                return 1;
        }
    }
    return 0;
}
