#pragma once

#include <QHostAddress>
#include <QString>
#include <QStringList>

class QProcess;

// The tests run inside the private network that scripts/netns.sh makes.
// Anything that opens the program's sockets must call requirePrivateNetwork()
// first: the program broadcasts to 255.255.255.255 and must never do so on
// the machine's own network.
namespace privatenet {

// Aborts the test process unless it sits in the private test network: only
// the interfaces lo and ltb0 may exist and LT_PRIVATE_NET must be set.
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

// /usr/bin/python3: Debian's python, which has Debian's python modules.
QString systemPython();

// Datagrams the kernel dropped in this network namespace because a socket's
// receive buffer was full (RcvbufErrors of /proc/net/snmp); -1 if unknown.
qint64 receiveBufferDrops();

} // namespace privatenet
