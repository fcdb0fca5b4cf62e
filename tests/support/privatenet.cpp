#include "privatenet.h"

#include <QFile>
#include <QNetworkInterface>
#include <QProcess>
#include <QtGlobal>

#include <cstdio>
#include <cstdlib>

namespace privatenet {

void requirePrivateNetwork()
{
    bool ok = qEnvironmentVariableIsSet("LT_PRIVATE_NET");
    const auto interfaces = QNetworkInterface::allInterfaces();
    for (const QNetworkInterface &iface : interfaces) {
        if (iface.name() != QLatin1String("lo") && iface.name() != QLatin1String("ltb0"))
            ok = false;
    }
    if (!ok) {
        std::fprintf(stderr,
                     "refusing to run: not inside the private test network "
                     "(run through scripts/netns.sh)\n");
        std::fflush(stderr);
        std::_Exit(3);
    }
}

QHostAddress hostAddress()
{
    return QHostAddress(qEnvironmentVariable("LT_HOST_ADDR", QStringLiteral("10.77.0.1")));
}

QList<QHostAddress> boardAddresses()
{
    QList<QHostAddress> out;
    const auto parts =
        qEnvironmentVariable("LT_BOARD_ADDRS").split(QLatin1Char(' '), Qt::SkipEmptyParts);
    for (const QString &p : parts)
        out.append(QHostAddress(p));
    return out;
}

QHostAddress dropAddress()
{
    return QHostAddress(qEnvironmentVariable("LT_DROP_ADDR", QStringLiteral("10.99.0.1")));
}

QString boardNetns()
{
    return qEnvironmentVariable("LT_BOARD_NETNS");
}

QProcess *startOnBoardSide(const QString &program, const QStringList &args, QObject *parent)
{
    auto *proc = new QProcess(parent);
    proc->setProcessChannelMode(QProcess::ForwardedErrorChannel);
    QStringList all { QStringLiteral("--net=") + boardNetns(), QStringLiteral("--"), program };
    all += args;
    proc->start(QStringLiteral("nsenter"), all);
    if (!proc->waitForStarted(5000)) {
        delete proc;
        return nullptr;
    }
    return proc;
}

QString systemPython()
{
    return QStringLiteral("/usr/bin/python3");
}

qint64 receiveBufferDrops()
{
    QFile f(QStringLiteral("/proc/net/snmp"));
    if (!f.open(QIODevice::ReadOnly))
        return -1;
    QList<QByteArray> names;
    const QList<QByteArray> lines = f.readAll().split('\n');
    for (const QByteArray &line : lines) {
        if (!line.startsWith("Udp: "))
            continue;
        const QList<QByteArray> w = line.simplified().split(' ');
        if (names.isEmpty()) {
            names = w;
            continue;
        }
        const int i = names.indexOf("RcvbufErrors");
        return i > 0 && i < w.size() ? w[i].toLongLong() : -1;
    }
    return -1;
}

} // namespace privatenet
