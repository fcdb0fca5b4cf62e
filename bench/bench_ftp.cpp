// Uploads one 16 MiB file to a real FTP server (pyftpdlib) on the loopback of
// the private test network, with our client and with curl -T, several runs
// each, and prints median wall times and the client's peak memory.
//
// usage: scripts/netns.sh build/bench/bench_ftp [runs]

#include "ftp/qftp.h"
#include "support/ftpserver.h"
#include "support/privatenet.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QFile>
#include <QProcess>
#include <QRandomGenerator>
#include <QTemporaryDir>
#include <QTimer>

#include <algorithm>
#include <cstdio>

namespace {

constexpr qint64 FileSize = 16 * 1024 * 1024;
const QString Password = QStringLiteral("bench-pw");

// Peak resident set size of this process so far, in KiB.
qint64 peakKiB()
{
    QFile f(QStringLiteral("/proc/self/status"));
    if (!f.open(QIODevice::ReadOnly | QIODevice::Text))
        return -1;
    for (const QByteArray &line : f.readAll().split('\n')) {
        if (line.startsWith("VmHWM:"))
            return line.mid(6).trimmed().split(' ').first().toLongLong();
    }
    return -1;
}

double median(QList<double> v)
{
    std::sort(v.begin(), v.end());
    const int n = v.size();
    return n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

// One whole session as the upload driver runs it: connect, login, put, close.
double uploadWithClient(const QByteArray &bytes, const FtpServer &server, const QString &name)
{
    QFtp ftp;
    bool failed = false;
    int closeId = 0;
    QEventLoop loop;
    QObject::connect(&ftp, &QFtp::commandFinished, &loop, [&](int id, bool error) {
        failed = failed || error;
        if (error || id == closeId)
            loop.quit();
    });
    QTimer::singleShot(60000, &loop, [&] {
        failed = true;
        loop.quit();
    });
    QElapsedTimer clock;
    clock.start();
    ftp.connectToHost(server.address().toString(), server.port());
    ftp.login(QStringLiteral("tq340"), Password);
    ftp.put(bytes, name, QFtp::Binary);
    closeId = ftp.close();
    loop.exec();
    const double s = clock.nsecsElapsed() / 1e9;
    return failed ? -1 : s;
}

// Wall time of the whole curl process; curl's own figure (without process
// start-up) goes to inner.
double uploadWithCurl(const QString &file, const FtpServer &server, const QString &name,
                      double *inner)
{
    QProcess curl;
    QElapsedTimer clock;
    clock.start();
    curl.start(QStringLiteral("curl"),
               { QStringLiteral("-s"), QStringLiteral("-S"), QStringLiteral("-w"),
                 QStringLiteral("%{time_total}"), QStringLiteral("-T"), file,
                 QStringLiteral("ftp://tq340:%1@%2:%3/%4")
                     .arg(Password, server.address().toString())
                     .arg(server.port())
                     .arg(name) });
    if (!curl.waitForFinished(60000) || curl.exitCode() != 0)
        return -1;
    const double wall = clock.nsecsElapsed() / 1e9;
    *inner = curl.readAllStandardOutput().trimmed().toDouble();
    return wall;
}

} // namespace

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    privatenet::requirePrivateNetwork();
    const int runs = argc > 1 ? qMax(1, atoi(argv[1])) : 7;

    QTemporaryDir dir;
    const QString path = dir.filePath(QStringLiteral("firmware.bin"));
    {
        // Written in pieces so that making it does not raise the peak.
        QFile f(path);
        if (!f.open(QIODevice::WriteOnly))
            return 1;
        QByteArray chunk(1024 * 1024, Qt::Uninitialized);
        for (qint64 done = 0; done < FileSize; done += chunk.size()) {
            QRandomGenerator::global()->fillRange(reinterpret_cast<quint32 *>(chunk.data()),
                                                  chunk.size() / 4);
            f.write(chunk);
        }
    }

    FtpServer server;
    FtpServer::Options o;
    o.password = Password;
    o.address = QHostAddress(QHostAddress::LocalHost);
    if (!server.start(o)) {
        std::fprintf(stderr, "%s\n", qPrintable(server.errorString()));
        return 1;
    }

    // A warm-up session, so that the idle figure holds the client's own
    // one-time allocations (sockets, event dispatcher) and not the file.
    uploadWithClient(QByteArray("warm-up"), server, QStringLiteral("warmup.bin"));
    const qint64 idle = peakKiB();

    QByteArray bytes;
    {
        // Read whole, as the upload driver does.
        QFile f(path);
        if (!f.open(QIODevice::ReadOnly))
            return 1;
        bytes = f.readAll();
    }

    QList<double> ours, theirs, theirsInner;
    bool ok = true;
    for (int i = 0; i < runs; ++i) {
        const QString a = QStringLiteral("qftp%1.bin").arg(i),
                      b = QStringLiteral("curl%1.bin").arg(i);
        const double t1 = uploadWithClient(bytes, server, a);
        double inner = 0;
        const double t2 = uploadWithCurl(path, server, b, &inner);
        const bool same = QFileInfo(server.filePath(a)).size() == FileSize &&
            QFileInfo(server.filePath(b)).size() == FileSize;
        if (t1 < 0 || t2 < 0 || !same) {
            std::fprintf(stderr, "run %d failed (client %.3f s, curl %.3f s)\n", i, t1, t2);
            ok = false;
            continue;
        }
        ours << t1;
        theirs << t2;
        theirsInner << inner;
        QFile::remove(server.filePath(a));
        QFile::remove(server.filePath(b));
    }
    const qint64 peak = peakKiB();
    if (!ok || ours.isEmpty())
        return 1;

    const double mo = median(ours), mc = median(theirs);
    const double above = (peak - idle) * 1024.0;
    std::printf("file: %lld bytes, %d runs each, pyftpdlib on 127.0.0.1\n", FileSize, runs);
    std::printf("client: median %.3f s (%.1f MiB/s)\n", mo, FileSize / mo / 1048576.0);
    std::printf("curl -T: median %.3f s (%.1f MiB/s)\n", mc, FileSize / mc / 1048576.0);
    std::printf("curl's own time_total: median %.3f s\n", median(theirsInner));
    std::printf("time ratio client/curl: %.2f (target <= 1.2); against curl's time_total: %.2f\n",
                mo / mc, mo / median(theirsInner));
    std::printf("peak memory: idle VmHWM %lld KiB, after uploads %lld KiB, %.1f MiB above idle = "
                "%.2f x file "
                "(target <= 2)\n",
                idle, peak, above / 1048576.0, above / FileSize);
    return 0;
}
