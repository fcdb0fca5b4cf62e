/*
 * Picks the network interfaces that board discovery uses, sends the broadcast request through each
 * of them, and keeps a tooltip for every board describing the port it was heard on. searchPorts
 * filters the interfaces through searchedEntries. BoardPorts holds the current port list and a map
 * from MAC to the board's interface index, IP, port name and tip. setPorts and heard return true
 * only when something shown changed, so the caller can skip refreshing unchanged rows.
 */
#include "board/ports.h"

#include "board/boardprotocol.h"

#include <QByteArray>
#include <QHostAddress>
#include <QNetworkDatagram>
#include <QStringList>
#include <QUdpSocket>

bool NetworkPort::operator==(const NetworkPort &other) const
{
    // Entries are compared too, so a changed address or prefix on the same interface counts as a
    // new port list in setPorts.
    return index == other.index && name == other.name && entries == other.entries;
}

QList<QNetworkAddressEntry> searchedEntries(QNetworkInterface::InterfaceFlags flags,
                                            const QList<QNetworkAddressEntry> &entries)
{
    // All three flags must be set and loopback must be off. Non-IPv4 entries are dropped, so an
    // IPv6-only interface gives an empty list and searchPorts skips it.
    const QNetworkInterface::InterfaceFlags needed =
        QNetworkInterface::IsUp | QNetworkInterface::IsRunning | QNetworkInterface::CanBroadcast;
    if ((flags & needed) != needed || (flags & QNetworkInterface::IsLoopBack))
        return {};
    QList<QNetworkAddressEntry> ipv4;
    for (const QNetworkAddressEntry &entry : entries) {
        if (entry.ip().protocol() == QAbstractSocket::IPv4Protocol)
            ipv4.append(entry);
    }
    return ipv4;
}

QList<NetworkPort> searchPorts()
{
    QList<NetworkPort> ports;
    const QList<QNetworkInterface> all = QNetworkInterface::allInterfaces();
    for (const QNetworkInterface &iface : all) {
        NetworkPort port;
        port.entries = searchedEntries(iface.flags(), iface.addressEntries());
        if (port.entries.isEmpty())
            continue;
        port.index = iface.index();
        port.name = iface.name();
        ports.append(port);
    }
    return ports;
}

qint64 broadcastThrough(QUdpSocket *socket, const QByteArray &data, const QList<NetworkPort> &ports)
{
    const QHostAddress everyBoard(QHostAddress::Broadcast);
    if (ports.isEmpty())
        return socket->writeDatagram(data, everyBoard, boardPort);
    // result stops changing once one send has written the whole datagram. Sends of -1, 22 and -1
    // for a 22-byte frame give 22; if none succeeds, the last port's value is returned.
    qint64 result = -1;
    for (const NetworkPort &port : ports) {
        QNetworkDatagram datagram(data, everyBoard, boardPort);
        // The interface index chooses the outgoing interface, so each port gets its own copy of
        // the broadcast.
        datagram.setInterfaceIndex(uint(port.index));
        // The socket is bound for IPv4 and IPv6 at once: a datagram that names
        // only its port gets an empty IPv6 source, which Linux refuses.
        if (!port.entries.isEmpty())
            datagram.setSender(port.entries.first().ip());
        const qint64 sent = socket->writeDatagram(datagram);
        if (result != data.size())
            result = sent;
    }
    return result;
}

// True only for a valid IPv4 address outside every entry's subnet. An entry with unknown prefix
// (-1) counts as a match, and a port with no entries gives true for any valid IPv4 address.
bool outsideSubnet(const NetworkPort &port, const QString &ip)
{
    QHostAddress address;
    if (!address.setAddress(ip) || address.protocol() != QAbstractSocket::IPv4Protocol)
        return false;
    for (const QNetworkAddressEntry &entry : port.entries) {
        if (entry.prefixLength() < 0 || address.isInSubnet(entry.ip(), entry.prefixLength()))
            return false;
    }
    return true;
}

QString portText(const NetworkPort &port)
{
    QStringList parts { port.name };
    for (const QNetworkAddressEntry &entry : port.entries)
        parts << entry.ip().toString() + QLatin1Char('/') + QString::number(entry.prefixLength());
    return parts.join(QStringLiteral(", "));
}

QString boardPortTip(const QString &portName, const NetworkPort *port, const QString &ip)
{
    // With no current port, the tip falls back to the stored name alone, or is empty when no name
    // is known.
    if (!port) {
        if (portName.isEmpty())
            return QString();
        return QStringLiteral("Порт: %1 (сейчас отключён)").arg(portName);
    }
    QString tip = QStringLiteral("Порт: ") + portText(*port);
    if (outsideSubnet(*port, ip))
        tip += QStringLiteral("\nIP-адрес %1 вне подсети этого порта: устройство не ответит "
                              "по IP, пока его адрес не изменён в настройках")
                   .arg(ip);
    return tip;
}

QString searchTip(const QList<NetworkPort> &ports)
{
    if (ports.isEmpty())
        return QStringLiteral("Нет подходящих сетевых портов: запрос отправляется по "
                              "маршруту системы");
    QStringList lines { QStringLiteral("Поиск устройств через порты:") };
    for (const NetworkPort &port : ports)
        lines << portText(port);
    return lines.join(QLatin1Char('\n'));
}

bool BoardPorts::setPorts(const QList<NetworkPort> &ports, QList<quint64> *retipped)
{
    // The known flag makes the first call return true even when the list is empty.
    if (known && ports == current)
        return false;
    known = true;
    current = ports;
    for (auto it = boards.begin(); it != boards.end(); ++it) {
        // A board whose port has vanished keeps its old portName, so its tip can still name that
        // port.
        if (const NetworkPort *port = find(it->index))
            it->portName = port->name;
        const QString tip = tipOf(*it);
        if (tip == it->tip)
            continue;
        it->tip = tip;
        // retipped is optional and collects only the MACs whose tip text actually changed.
        if (retipped)
            retipped->append(it.key());
    }
    return true;
}

bool BoardPorts::heard(quint64 mac, int index, const QString &ip)
{
    auto it = boards.find(mac);
    // Every board replies in every cycle, almost always as before.
    if (it != boards.end() && it->index == index && it->ip == ip)
        return false;
    if (it == boards.end())
        it = boards.insert(mac, Board());
    it->index = index;
    it->ip = ip;
    const NetworkPort *port = find(index);
    // An index that is not among the searched ports is named by the system; an index of 0 or less
    // gives no name.
    it->portName = port ? port->name
        : index > 0     ? QNetworkInterface::interfaceNameFromIndex(index)
                        : QString();
    const QString tip = tipOf(*it);
    if (tip == it->tip)
        return false;
    it->tip = tip;
    return true;
}

QString BoardPorts::toolTip(quint64 mac) const
{
    // An unknown MAC gives a default Board, whose tip is empty.
    return boards.value(mac).tip;
}

QList<NetworkPort> BoardPorts::portsFor(quint64 mac) const
{
    const auto it = boards.constFind(mac);
    // A board heard on a current port is addressed through that port alone. An unknown MAC, or a
    // port that is gone, falls back to all current ports.
    if (it != boards.constEnd()) {
        if (const NetworkPort *port = find(it->index))
            return { *port };
    }
    return current;
}

void BoardPorts::clearBoards()
{
    // Only the boards are dropped; the port list and the known flag stay as they are.
    boards.clear();
}

const NetworkPort *BoardPorts::find(int index) const
{
    // The returned pointer points into current and becomes invalid when setPorts replaces the
    // list.
    if (index <= 0)
        return nullptr;
    for (const NetworkPort &port : current) {
        if (port.index == index)
            return &port;
    }
    return nullptr;
}

QString BoardPorts::tipOf(const Board &board) const
{
    return boardPortTip(board.portName, find(board.index), board.ip);
}
