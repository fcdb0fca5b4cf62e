/*
 * Gives tests the facts of the private test network, read from environment variables that
 * scripts/netns.sh sets, and the means to act in it. Those means are a guard that exits the
 * process outside that network, starting programs in another network namespace through nsenter,
 * pulling and restoring the ltb0 cable, and reading the kernel's UDP drop counter. The getters
 * re-read the environment on each call, so an unset variable yields an empty string, a null
 * address or an empty list rather than an error. requirePrivateNetwork is meant to run before the
 * others.
 */
#include "privatenet.h"

#include <QDeadlineTimer>
#include <QFile>
#include <QNetworkInterface>
#include <QProcess>
#include <QProcessEnvironment>
#include <QThread>
#include <QtGlobal>

#include <cstdio>
#include <cstdlib>
#include <unistd.h>

namespace privatenet {

namespace {

// Returns the target of a /proc namespace link, which names the network namespace; two links with
// equal targets lie in the same namespace. A failed readlink (n is -1) or an empty target gives an
// empty string, and a target longer than 255 bytes is cut short.
QString namespaceOf(const char *link)
{
    char target[256];
    // readlink writes no terminating zero, so the length n alone bounds the string.
    const ssize_t n = ::readlink(link, target, sizeof target - 1);
    return n > 0 ? QString::fromLatin1(target, int(n)) : QString();
}

// Blank-separated addresses.
QList<QHostAddress> addressList(const QString &text)
{
    QList<QHostAddress> out;
    // Runs of blanks are skipped, so "a  b " gives two entries; a word that is no address still
    // adds a null QHostAddress.
    for (const QString &p : text.split(QLatin1Char(' '), Qt::SkipEmptyParts))
        out.append(QHostAddress(p));
    return out;
}

} // namespace

void requirePrivateNetwork()
{
    // Any non-empty value other than "ports" or "loopback" means the plain board-side shape; an
    // unset or empty variable leaves the list empty, which refuses below.
    const QString shape = qEnvironmentVariable("LT_PRIVATE_NET");
    QStringList allowed;
    if (shape == QLatin1String("ports"))
        allowed = QStringList { "lo", "ltw0", "lte1", "lte2", "lte3" };
    else if (shape == QLatin1String("loopback"))
        allowed = QStringList { "lo" };
    else if (!shape.isEmpty())
        allowed = QStringList { "lo", "ltb0" };
    bool ok = !allowed.isEmpty();
    const auto interfaces = QNetworkInterface::allInterfaces();
    // Every interface present must be allowed, but an allowed one may be absent.
    for (const QNetworkInterface &iface : interfaces) {
        if (!allowed.contains(iface.name()))
            ok = false;
    }
    // Whatever its ports are called, the namespace of process 1 is the
    // machine's own.
    const QString own = namespaceOf("/proc/self/ns/net");
    // An unreadable own link refuses too, since sameness with process 1 could not be checked.
    if (own.isEmpty() || own == namespaceOf("/proc/1/ns/net"))
        ok = false;
    if (!ok) {
        std::fprintf(stderr,
                     "refusing to run: not inside the private test network "
                     "(run through scripts/netns.sh)\n");
        // _Exit skips stdio flushing and exit handlers, so the message is flushed by hand first;
        // exit status 3 marks this refusal.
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
    return addressList(qEnvironmentVariable("LT_BOARD_ADDRS"));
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
    return startIn(boardNetns(), program, args, parent);
}

QProcess *startIn(const QString &netns, const QString &program, const QStringList &args,
                  QObject *parent, const QStringList &environment)
{
    // The process belongs to parent; with ForwardedErrorChannel the child's stderr goes to this
    // process's stderr while its stdout stays readable through the QProcess.
    auto *proc = new QProcess(parent);
    proc->setProcessChannelMode(QProcess::ForwardedErrorChannel);
    if (!environment.isEmpty()) {
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        for (const QString &pair : environment)
            env.insert(pair.section(QLatin1Char('='), 0, 0), pair.section(QLatin1Char('='), 1));
        proc->setProcessEnvironment(env);
    }
    // nsenter joins the namespace at that path; "--" keeps the program's own arguments from being
    // read as nsenter options.
    QStringList all { QStringLiteral("--net=") + netns, QStringLiteral("--"), program };
    all += args;
    proc->start(QStringLiteral("nsenter"), all);
    // On failure the process is deleted here, so the caller receives either a started process or
    // nullptr.
    if (!proc->waitForStarted(5000)) {
        delete proc;
        return nullptr;
    }
    return proc;
}

bool setConnected(bool connected)
{
    // The route step runs in this namespace; the cable step runs ip inside the board namespace on
    // ltb1, the board side's end.
    const QStringList route { "route", connected ? "add" : "del", "default", "dev", "ltb0" };
    const QStringList cable { "--net=" + boardNetns(),  "--", "ip", "link", "set", "ltb1",
                              connected ? "up" : "down" };
    bool ok = QProcess::execute("nsenter", cable) == 0;
    // Both commands always run, even when the first fails; ok holds only if both exit with 0.
    ok = QProcess::execute("ip", route) == 0 && ok;
    // The kernel shows the new carrier a moment later.
    QDeadlineTimer deadline(5000);
    // Polls every 10 ms; a missing interface reports no flags, so waiting for true then ends only
    // at the deadline. A timeout returns false whatever the commands returned.
    while (QNetworkInterface::interfaceFromName("ltb0").flags().testFlag(
               QNetworkInterface::IsRunning) != connected) {
        if (deadline.hasExpired())
            return false;
        QThread::msleep(10);
    }
    return ok;
}

QList<Port> ports()
{
    QList<Port> out;
    // For each name N the fields come from LT_PORT_N ("ADDR/PREFIX") and from LT_PORT_N_FAR,
    // _NETNS, _BOARDS, _BULK and _SILENT.
    const QStringList names =
        qEnvironmentVariable("LT_PORTS").split(QLatin1Char(' '), Qt::SkipEmptyParts);
    for (const QString &name : names) {
        const QByteArray var = "LT_PORT_" + name.toLatin1();
        const QString own = qEnvironmentVariable(var.constData());
        Port p;
        p.name = name;
        p.address = QHostAddress(own.section(QLatin1Char('/'), 0, 0));
        p.prefixLength = own.section(QLatin1Char('/'), 1).toInt();
        p.far = QHostAddress(qEnvironmentVariable(var + "_FAR"));
        p.netns = qEnvironmentVariable(var + "_NETNS");
        p.boards = addressList(qEnvironmentVariable(var + "_BOARDS"));
        p.bulkNet = qEnvironmentVariable(var + "_BULK");
        p.silentNet = qEnvironmentVariable(var + "_SILENT");
        out.append(p);
    }
    return out;
}

Port port(const QString &name)
{
    // Rebuilds the whole list on every call; an unknown name gives a default Port with an empty
    // name and null addresses.
    for (const Port &p : ports()) {
        if (p.name == name)
            return p;
    }
    return Port();
}

QHostAddress strayAddress()
{
    return QHostAddress(qEnvironmentVariable("LT_STRAY_ADDR"));
}

QString spareNetns()
{
    return qEnvironmentVariable("LT_SPARE_NETNS");
}

QString sparePort()
{
    return qEnvironmentVariable("LT_SPARE_PORT");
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
    // The file holds pairs of lines with the same leading word, field names first and their values
    // second, so the first "Udp: " line is kept as names and the next one supplies the values.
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
        // Index 0 is the "Udp:" word itself, so only i > 0 names a counter; a values line shorter
        // than the names also gives -1.
        return i > 0 && i < w.size() ? w[i].toLongLong() : -1;
    }
    return -1;
}

} // namespace privatenet
