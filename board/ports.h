#pragma once

#include <QHash>
#include <QList>
#include <QNetworkAddressEntry>
#include <QNetworkInterface>
#include <QString>
#include <QtGlobal>

class QByteArray;
class QUdpSocket;

// The PC's network ports, as discovery and the settings packet use them. A
// technician's laptop often has several networks at once (a Wi-Fi with the
// default route, wired ports cabled to the boards, a VPN); the kernel sends a
// datagram to 255.255.255.255 out of the one port its route lookup picks, so
// every datagram here names the port it is to leave through.

// A port that discovery searches.
struct NetworkPort
{
    int index = 0; // the system's interface index
    QString name;
    QList<QNetworkAddressEntry> entries; // its IPv4 addresses; the first sends

    bool operator==(const NetworkPort &other) const;
    bool operator!=(const NetworkPort &other) const { return !(*this == other); }
};

// The one rule for which ports are searched: up, running, able to broadcast,
// not the loopback, and with an IPv4 address. Gives the port's IPv4 entries,
// or none when it does not qualify.
QList<QNetworkAddressEntry> searchedEntries(QNetworkInterface::InterfaceFlags flags,
                                            const QList<QNetworkAddressEntry> &entries);

// The ports that qualify now, in the system's order, read anew on every call.
QList<NetworkPort> searchPorts();

// Sends data to 255.255.255.255, the boards' port, once through each of
// ports, from the port's own address; with no port at all, once through the
// port the kernel chooses. Gives data.size() when at least one send left
// whole, otherwise what the last send gave (-1 when it failed). A failed send
// also reaches the socket's error signal.
qint64 broadcastThrough(QUdpSocket *socket, const QByteArray &data,
                        const QList<NetworkPort> &ports);

// Whether ip (dotted decimal) lies outside every subnet of port. False for a
// text that is no IPv4 address at all: nothing to say about it.
bool outsideSubnet(const NetworkPort &port, const QString &ip);

// The port as the tool tips name it: "enp3s0, 10.210.0.1/16".
QString portText(const NetworkPort &port);
// The tool tip of a board's row: the port its latest reply came in on
// (port, or only its name when it is no longer searched: null), and whether
// its address ip can be reached there. Empty when the port is unknown.
QString boardPortTip(const QString &portName, const NetworkPort *port, const QString &ip);
// The tool tip of the search label: the ports being searched.
QString searchTip(const QList<NetworkPort> &ports);

// Which port each board's latest reply came in on, and what its row's tool
// tip says about it.
class BoardPorts
{
public:
    // The ports of this cycle. True when they differ from the last ones (and
    // on the first call); retipped gets the boards whose tool tip changed.
    bool setPorts(const QList<NetworkPort> &ports, QList<quint64> *retipped);
    const QList<NetworkPort> &ports() const { return current; }

    // A reply of mac naming ip came in on the port of index (0: unknown).
    // True when the board's tool tip changed.
    bool heard(quint64 mac, int index, const QString &ip);
    QString toolTip(quint64 mac) const;

    // Where a datagram for mac leaves: through the port of its latest reply,
    // or through every port when that one is no longer searched.
    QList<NetworkPort> portsFor(quint64 mac) const;

    // Forgets every board (the ports stay).
    void clearBoards();

private:
    struct Board
    {
        int index = 0;
        QString portName;
        QString ip;
        QString tip;
    };
    const NetworkPort *find(int index) const;
    QString tipOf(const Board &board) const;

    bool known = false;
    QList<NetworkPort> current;
    QHash<quint64, Board> boards;
};
