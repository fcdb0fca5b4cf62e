#pragma once

#include <QHostAddress>
#include <QList>
#include <QString>
#include <QStringList>

class QProcess;

// The tests run inside the private network that scripts/netns.sh makes.
// Anything that opens the program's sockets must call requirePrivateNetwork()
// first: the program broadcasts to 255.255.255.255 and must never do so on
// the machine's own network.
namespace privatenet {

// Aborts the test process unless it sits in a private test network: never in
// the machine's own network namespace, LT_PRIVATE_NET set by netns.sh, and
// only the interfaces of that shape: lo and ltb0; with --ports lo, ltw0,
// lte1, lte2 and the spare lte3; with --loopback lo alone.
void requirePrivateNetwork();

// 10.77.0.1: this side of the veth pair.
QHostAddress hostAddress();
// The addresses that processes on the board side may bind (10.77.0.10 ...).
QList<QHostAddress> boardAddresses();
// An address whose packets vanish without an answer.
QHostAddress dropAddress();
// Path of the board side's network namespace.
QString boardNetns();

// Starts program with args on the board side (through nsenter). The process
// is a child of parent and is killed with it. Returns the started process or
// nullptr when it did not start within a few seconds.
QProcess *startOnBoardSide(const QString &program, const QStringList &args, QObject *parent);
// The same in the namespace netns, with the variables of environment
// ("NAME=value") added to this process's own.
QProcess *startIn(const QString &netns, const QString &program, const QStringList &args,
                  QObject *parent, const QStringList &environment = QStringList());

// Takes ltb0's network away (false), as a pulled cable and no route leave
// it: the board side's end of the veth goes down, and the default route
// with it; true gives both back. Waits (at most 5 s) until ltb0 shows the
// cable's state. True when every step worked.
bool setConnected(bool connected);

// One port of the network that `netns.sh --ports` makes, and its far side.
struct Port
{
    QString name; // ltw0, lte1, lte2
    QHostAddress address; // the port's own
    int prefixLength = 0;
    QHostAddress far; // the far side's own address
    QString netns; // the far side's namespace
    QList<QHostAddress> boards; // addresses boards may bind on the far side
    QString bulkNet; // LT_BULK_NET and LT_SILENT_NET for a simboard there
    QString silentNet;
};
// The ports in the order netns.sh made them; the first has the default route.
QList<Port> ports();
Port port(const QString &name);
// On lte2's far side, outside that port's subnet.
QHostAddress strayAddress();
// A far side without a link, and the name a port to it takes.
QString spareNetns();
QString sparePort();

// /usr/bin/python3: Debian's python, which has Debian's python modules.
QString systemPython();

// Datagrams the kernel dropped in this network namespace because a socket's
// receive buffer was full (RcvbufErrors of /proc/net/snmp); -1 if unknown.
qint64 receiveBufferDrops();

} // namespace privatenet
