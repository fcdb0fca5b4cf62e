// Cost of discovery on the GUI thread: decoding one reply, and one discovery
// cycle (readData over one queued reply per board, then pingDevice over every
// board socket) with many known boards. Run inside the private test network:
//   scripts/netns.sh build/bench/bench_discovery [BOARDS...] 2>/dev/null
#include "app/boardprotocol.h"
#include "app/mainwindow.h"
#include "tests/support/privatenet.h"

#include <QApplication>
#include <QElapsedTimer>
#include <QTableWidget>
#include <QTcpSocket>
#include <QThread>
#include <QUdpSocket>

#include <algorithm>
#include <cstdio>
#include <ctime>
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
    if (w.findChild<QTableWidget *>("list")->rowCount() != n || w.tcpSockets.size() != n) {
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

} // namespace

// usage: bench_discovery [BOARDS...]   (default 100 1000 5000)
int main(int argc, char *argv[])
{
    privatenet::requirePrivateNetwork();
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
