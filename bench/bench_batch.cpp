// Cost of a firmware batch: BOARDS simulated boards (default 50), each
// serving FTP at an address of its own in LT_BULK_NET, each taking a 16 MiB
// archive, at 1, 4 and 8 parallel uploads (or those given), started from the
// main window, whose discovery runs every 2 s all along. Each board's link
// takes at most --rate Mbit/s (default 200, shaped on this side with tc), as
// a board's own link or flash bounds its upload; --rate 0 leaves the test
// network as fast as this machine makes it, where one upload alone already
// takes all its throughput. Per run it prints:
//  - the time until the last board had stored "reboot", against
//    BOARDS / parallel x the time of one upload (the median upload of the run
//    at 1 parallel, or of this run where none was made at 1);
//  - the discovery intervals from the start until every board was back;
//  - the peak memory of the program (VmHWM, reset before each run) against
//    the archive.
// Run inside the private test network:
//   scripts/netns.sh build/bench/bench_batch [--rate MBIT] [BOARDS [PARALLEL...]] 2>/dev/null
#include "app/mainwindow.h"
#include "app/startup.h"
#include "batch/batchjob.h"
#include "batch/batchqueue.h"
#include "batch/batchwindow.h"
#include "board/deviceinfo.h"
#include "tests/support/firmwarezip.h"
#include "tests/support/privatenet.h"
#include "tests/support/simboard.h"
#include "ui_mainwindow.h"

#include <QApplication>
#include <QElapsedTimer>
#include <QFile>
#include <QHash>
#include <QProcess>
#include <QTemporaryDir>
#include <QTimer>

#include <algorithm>
#include <cstdio>
#include <functional>
#include <malloc.h>

namespace {

constexpr int ArchiveBytes = 16 * 1024 * 1024;
const QString Password = QStringLiteral("bench-pw");

// A line of /proc/self/status, in KiB.
qint64 statusKiB(const char *key)
{
    QFile f(QStringLiteral("/proc/self/status"));
    if (!f.open(QIODevice::ReadOnly | QIODevice::Text))
        return -1;
    for (const QByteArray &line : f.readAll().split('\n')) {
        if (line.startsWith(key))
            return line.mid(int(qstrlen(key))).trimmed().split(' ').first().toLongLong();
    }
    return -1;
}

// Starts the peak resident size afresh from the current one, once what was
// freed has gone back to the system.
bool resetPeak()
{
    malloc_trim(0);
    QFile f(QStringLiteral("/proc/self/clear_refs"));
    return f.open(QIODevice::WriteOnly) && f.write("5") == 1;
}

double median(QList<double> v)
{
    if (v.isEmpty())
        return 0;
    std::sort(v.begin(), v.end());
    const int n = v.size();
    return n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

// A valid firmware archive of about 16 MiB for version, written to path.
bool writeArchive(const QString &path, const QString &version)
{
    QList<firmwarezip::Entry> entries =
        firmwarezip::named(QStringList { QStringLiteral("www/") } + firmwarezip::requiredNames());
    firmwarezip::Entry v;
    v.name = "www/version/" + version.toUtf8();
    firmwarezip::Entry blob;
    blob.name = "www/image.bin";
    blob.data.resize(ArchiveBytes - 4096);
    for (int i = 0; i < blob.data.size(); ++i)
        blob.data[i] = char((i * 2654435761u) >> 24);
    entries << v << blob;
    return firmwarezip::writeFile(path, firmwarezip::build(entries));
}

bool run(const QString &program, const QStringList &args)
{
    QProcess p;
    p.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    p.start(program, args);
    return p.waitForFinished(10000) && p.exitStatus() == QProcess::NormalExit && p.exitCode() == 0;
}

// Egress of this side's link: the traffic to each board's address in a
// class of its own that takes at most mbit.
bool shapeLinks(const QList<QHostAddress> &boards, int mbit)
{
    const QString tc = QStringLiteral("tc");
    const QString dev = QStringLiteral("ltb0");
    if (!run(tc,
             QStringLiteral("qdisc add dev %1 root handle 1: htb default 1 r2q 1000")
                 .arg(dev)
                 .split(' ')) ||
        !run(tc,
             QStringLiteral("class add dev %1 parent 1: classid 1:1 htb rate 100gbit")
                 .arg(dev)
                 .split(' ')))
        return false;
    for (int i = 0; i < boards.size(); ++i) {
        const QString id = QStringLiteral("1:%1").arg(i + 10, 0, 16);
        if (!run(tc,
                 QStringLiteral("class add dev %1 parent 1: classid %2 htb rate %3mbit ceil %3mbit")
                     .arg(dev, id)
                     .arg(mbit)
                     .split(' ')) ||
            !run(tc,
                 QStringLiteral("filter add dev %1 parent 1: protocol ip u32 match ip dst %2/32 "
                                "flowid %3")
                     .arg(dev, boards.at(i).toString(), id)
                     .split(' ')))
            return false;
    }
    return true;
}

bool waitUntil(const std::function<bool()> &done, int timeoutMs)
{
    QElapsedTimer clock;
    clock.start();
    while (!done()) {
        if (clock.elapsed() > timeoutMs)
            return false;
        QApplication::processEvents(QEventLoop::AllEvents, 50);
    }
    return true;
}

struct Run
{
    int parallel = 0;
    double uploadsS = 0; // start to the last "reboot" stored
    double allBackS = 0; // start to the last board back
    QList<double> uploads; // each board's upload, s
    QList<double> cycles; // discovery intervals, s
    qint64 idleKiB = 0;
    qint64 peakKiB = 0;
    int done = 0;
};

} // namespace

int main(int argc, char *argv[])
{
    enableHighDpiScaling();
    raiseOpenFilesLimit();
    installEventDispatcher();
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM"))
        qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication app(argc, argv);
    privatenet::requirePrivateNetwork();

    int rateMbit = 200;
    QList<int> numbers;
    for (int i = 1; i < argc; ++i) {
        if (qstrcmp(argv[i], "--rate") == 0 && i + 1 < argc)
            rateMbit = qMax(0, atoi(argv[++i]));
        else
            numbers << atoi(argv[i]);
    }
    const int count = numbers.isEmpty() ? 50 : qMax(1, numbers.takeFirst());
    QList<int> parallels;
    for (int n : qAsConst(numbers))
        parallels << qBound(1, n, 16);
    if (parallels.isEmpty())
        parallels = { 1, 4, 8 };

    // Every run's archive is on disk before anything is measured.
    QTemporaryDir dir;
    QStringList versions, paths;
    for (int i = 0; i < parallels.size(); ++i) {
        versions << QStringLiteral("2.%1").arg(i + 1, 2, 10, QLatin1Char('0'));
        paths << dir.filePath(QStringLiteral("fw-%1.bin").arg(versions.last()));
        if (!writeArchive(paths.last(), versions.last())) {
            std::fprintf(stderr, "cannot write %s\n", qPrintable(paths.last()));
            return 1;
        }
    }

    QList<QHostAddress> addresses;
    for (int i = 0; i < count; ++i)
        addresses << QHostAddress(QStringLiteral("10.78.2.%1").arg(i + 1));
    if (rateMbit > 0 && !shapeLinks(addresses, rateMbit)) {
        std::fprintf(stderr, "tc could not shape the links\n");
        return 1;
    }

    SimBoard sim;
    if (!sim.start(10000)) {
        std::fprintf(stderr, "the simulated boards did not start\n");
        return 1;
    }
    for (int i = 0; i < count; ++i) {
        const QString id = QStringLiteral("b%1").arg(i);
        const QHostAddress address = addresses.at(i);
        const QByteArray payload = QStringLiteral("lantrname=Board %1&ip=%2&sub=255.255.0.0&"
                                                  "gw=10.78.0.1&devicetype=E&gui=1&ver=1.47")
                                       .arg(i)
                                       .arg(address.toString())
                                       .toUtf8();
        if (!sim.addBoard(id, 0x020000010000ULL + quint64(i), address, payload) ||
            !sim.serveFtp(id, Password) || !sim.setReboot(id, 1000)) {
            std::fprintf(stderr, "board %d could not be set up\n", i);
            return 1;
        }
    }

    MainWindow w;
    w.show();
    if (!waitUntil(
            [&] {
                int reachable = 0;
                for (const DeviceInfo &d : qAsConst(w.devices))
                    reachable += d.state == Reachable;
                return reachable == count;
            },
            30000)) {
        std::fprintf(stderr, "not every board became reachable\n");
        return 1;
    }

    QElapsedTimer clock;
    clock.start();
    QList<qint64> cycleAt;
    QObject::connect(&w.timer, &QTimer::timeout, [&] { cycleAt << clock.elapsed(); });

    QList<Run> runs;
    double oneUpload = 0;
    for (int r = 0; r < parallels.size(); ++r) {
        Run run;
        run.parallel = parallels.at(r);
        // Every row selected, and the batch opened as the button opens it.
        w.ui->list->selectAll();
        w.openBatch();
        if (!w.batch || w.batch->queue->jobs().size() != count) {
            std::fprintf(stderr, "the batch window did not open for every board\n");
            return 1;
        }
        BatchQueue *queue = w.batch->queue;

        resetPeak();
        run.idleKiB = statusKiB("VmRSS:");
        QByteArray bytes;
        {
            // As the batch window reads it: once, whole.
            QFile f(paths.at(r));
            if (!f.open(QIODevice::ReadOnly))
                return 1;
            bytes = f.readAll();
        }
        queue->setArchive(bytes, versions.at(r));
        bytes.clear(); // the queue holds it
        queue->setParallel(run.parallel);

        QHash<quint64, qint64> began;
        QHash<quint64, qint64> stored;
        QObject::connect(queue, &BatchQueue::jobChanged, [&](quint64 mac) {
            const BatchJob *job = queue->job(mac);
            if (job->state() == BatchJob::State::Uploading && !began.contains(mac))
                began.insert(mac, clock.elapsed());
            if (job->state() == BatchJob::State::Rebooting && !stored.contains(mac))
                stored.insert(mac, clock.elapsed());
        });
        const qint64 start = clock.elapsed();
        const int firstCycle = cycleAt.size();
        queue->start(Password);
        const bool finished = waitUntil([&] { return !queue->isBusy(); }, 600000);
        const qint64 end = clock.elapsed();
        run.peakKiB = statusKiB("VmHWM:");
        qint64 lastStored = start;
        for (auto it = stored.cbegin(); it != stored.cend(); ++it) {
            lastStored = qMax(lastStored, it.value());
            if (began.contains(it.key()))
                run.uploads << (it.value() - began.value(it.key())) / 1000.0;
        }
        run.uploadsS = (lastStored - start) / 1000.0;
        run.allBackS = (end - start) / 1000.0;
        for (int i = firstCycle + 1; i < cycleAt.size(); ++i)
            run.cycles << (cycleAt.at(i) - cycleAt.at(i - 1)) / 1000.0;
        for (const BatchJob *job : queue->jobs())
            run.done += job->state() == BatchJob::State::Done;
        if (!finished)
            std::fprintf(stderr, "run at %d parallel did not finish\n", run.parallel);
        if (run.parallel == 1)
            oneUpload = median(run.uploads);
        delete w.batch;
        runs << run;
    }

    std::printf("%d boards, archive %d bytes, pyftpdlib on the board side, each board's link "
                "%s, discovery every %d ms\n",
                count, ArchiveBytes,
                rateMbit > 0 ? qPrintable(QStringLiteral("%1 Mbit/s").arg(rateMbit)) : "unshaped",
                w.timer.interval());
    std::printf("%8s %6s %9s %9s %8s %7s %10s %21s %10s %10s\n", "parallel", "done", "uploads",
                "ideal", "ratio", "upload", "all back", "cycles min/med/max", "peak", "above");
    for (const Run &run : qAsConst(runs)) {
        const double one = oneUpload > 0 ? oneUpload : median(run.uploads);
        const double ideal = double(count) / run.parallel * one;
        const auto cycles = run.cycles;
        const double lo = cycles.isEmpty() ? 0 : *std::min_element(cycles.begin(), cycles.end());
        const double hi = cycles.isEmpty() ? 0 : *std::max_element(cycles.begin(), cycles.end());
        std::printf("%8d %6d %8.2fs %8.2fs %8.2f %6.3fs %9.2fs %6.3f/%6.3f/%6.3f s %7.1fMiB "
                    "%7.1fMiB\n",
                    run.parallel, run.done, run.uploadsS, ideal, run.uploadsS / ideal,
                    median(run.uploads), run.allBackS, lo, median(cycles), hi, run.peakKiB / 1024.0,
                    (run.peakKiB - run.idleKiB) / 1024.0);
    }
    std::printf("goals: ratio <= 1.2 at 8 parallel; cycles within 1.9..2.2 s; peak above the "
                "idle window <= archive + 64 MiB (%.0f MiB)\n",
                ArchiveBytes / 1048576.0 + 64);
    return 0;
}
