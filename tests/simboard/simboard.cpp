// Simulated network boards for the tests. Runs on the board side of the test
// network (privatenet::startOnBoardSide) and is driven line by line through
// stdin/stdout; tests use it through the SimBoard class
// (tests/support/simboard.h), which documents the line protocol.
//
// It knows nothing of the program's code: the frame bytes are written out here
// on purpose, so a fault in the program's encoder cannot hide itself.

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QHash>
#include <QHostAddress>
#include <QMap>
#include <QNetworkDatagram>
#include <QNetworkInterface>
#include <QSet>
#include <QSocketNotifier>
#include <QTcpServer>
#include <QTcpSocket>
#include <QUdpSocket>

#include <arpa/inet.h>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <netinet/in.h>
#include <poll.h>
#include <sys/epoll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

namespace {

const quint16 boardPort = 21340;
const quint16 programPort = 21304;
const quint16 ftpPort = 21;

const QByteArray signature = QByteArray::fromHex("030406030406030406");
const QByteArray request = signature + QByteArray::fromHex("ffffffffffff") +
    QByteArray::fromHex("ffffffffffff") + QByteArray(1, '\0');

QByteArray hexOf(const QByteArray &b)
{
    return b.isEmpty() ? QByteArray("-") : b.toHex();
}

bool parseHex(const QByteArray &text, QByteArray *out)
{
    if (text == "-") {
        out->clear();
        return true;
    }
    if (text.size() % 2)
        return false;
    for (char c : text) {
        if (!std::isxdigit(static_cast<unsigned char>(c)))
            return false;
    }
    *out = QByteArray::fromHex(text);
    return true;
}

struct Board
{
    QByteArray id;
    quint64 mac = 0;
    QHostAddress address;
    quint8 status = 0;
    QByteArray payload;
    bool replying = true;
    QByteArray greeting;
    QUdpSocket *udp = nullptr;
    QTcpServer *server = nullptr;
    QList<QTcpSocket *> open;
};

// First address of a /16 range given as "A.B.0.0/16" (LT_BULK_NET,
// LT_SILENT_NET); 0 when unset or malformed.
quint32 rangeBase(const char *var)
{
    const QByteArray text = qgetenv(var);
    QHostAddress a;
    if (!a.setAddress(QString::fromLatin1(text.left(text.indexOf('/')))))
        return 0;
    return a.toIPv4Address() & 0xFFFF0000u;
}

// Many boards at once: board i has MAC firstMac + i and the address
// 1.0 + i in the bulk range (10.78.1.0, 10.78.1.1, ...), all served by the
// wildcard sockets. Its reply names the same host part in the silent range
// when port 21 is to be silent.
struct Bulk
{
    enum Port21 { Accept, Refuse, Silent };
    int count = 0;
    quint64 firstMac = 0;
    Port21 port21 = Refuse;
    quint32 base = 0; // bulk range
    quint32 silentBase = 0;
    int listenFd = -1;
    int epollFd = -1;
    QSocketNotifier *notifier = nullptr;
    int open = 0;
    qint64 accepted = 0;

    static quint32 hostPart(int i) { return 0x100u + quint32(i); }
};

class Sim : public QObject
{
public:
    Sim()
    {
        udp.bind(QHostAddress::AnyIPv4, boardPort,
                 QAbstractSocket::ShareAddress | QAbstractSocket::ReuseAddressHint);
        connect(&udp, &QUdpSocket::readyRead, this, [this] { readUdp(&udp); });
        stdinNotifier = new QSocketNotifier(STDIN_FILENO, QSocketNotifier::Read, this);
        connect(stdinNotifier, &QSocketNotifier::activated, this, &Sim::readStdin);
        for (const QHostAddress &a : QNetworkInterface::allAddresses())
            localAddresses.insert(a.toString());
        bulk.base = rangeBase("LT_BULK_NET");
        bulk.silentBase = rangeBase("LT_SILENT_NET");
        emitLine("ready " + QByteArray::number(udp.state() == QAbstractSocket::BoundState ? 1 : 0));
    }

private:
    static qint64 monotonicMs()
    {
        QElapsedTimer now;
        now.start();
        return now.msecsSinceReference();
    }

    void emitLine(const QByteArray &line)
    {
        std::fwrite(line.constData(), 1, size_t(line.size()), stdout);
        std::fputc('\n', stdout);
        std::fflush(stdout);
    }

    void readStdin()
    {
        char buf[65536];
        const ssize_t n = ::read(STDIN_FILENO, buf, sizeof buf);
        if (n <= 0) {
            stdinNotifier->setEnabled(false);
            QCoreApplication::quit();
            return;
        }
        pending.append(buf, int(n));
        int nl;
        while ((nl = pending.indexOf('\n')) >= 0) {
            const QByteArray line = pending.left(nl).trimmed();
            pending.remove(0, nl + 1);
            if (!line.isEmpty())
                command(line);
        }
    }

    void command(const QByteArray &line)
    {
        const QList<QByteArray> w = line.split(' ');
        const QByteArray &cmd = w.at(0);
        if (cmd == "quit") {
            emitLine("ok");
            QCoreApplication::quit();
            return;
        }
        if (cmd == "add") {
            if (w.size() != 4)
                return emitLine("err usage: add ID MAC ADDR");
            if (boards.contains(w[1]))
                return emitLine("err board exists");
            bool ok = false;
            const quint64 mac = w[2].toULongLong(&ok, 16);
            QHostAddress addr;
            if (!ok || mac > 0xFFFFFFFFFFFFull || !addr.setAddress(QString::fromLatin1(w[3])))
                return emitLine("err bad mac or address");
            Board b;
            b.id = w[1];
            b.mac = mac;
            b.address = addr;
            if (!bindUdp(b))
                return emitLine("err cannot bind");
            boards.insert(b.id, b);
            order.append(b.id);
            return emitLine("ok");
        }
        if (cmd == "bulk") {
            // bulk COUNT FIRSTMAC accept|refuse|silent
            bool okCount = false, okMac = false;
            const int count = w.value(1).toInt(&okCount);
            const quint64 mac = w.value(2).toULongLong(&okMac, 16);
            const QByteArray mode = w.value(3);
            if (w.size() != 4 || !okCount || count < 0 || count > 60000 || !okMac ||
                (mode != "accept" && mode != "refuse" && mode != "silent"))
                return emitLine("err usage: bulk COUNT FIRSTMAC accept|refuse|silent");
            if (count > 0 && (!bulk.base || !bulk.silentBase))
                return emitLine("err no bulk range (LT_BULK_NET, LT_SILENT_NET)");
            bulk.count = count;
            bulk.firstMac = mac;
            bulk.port21 = mode == "accept" ? Bulk::Accept
                : mode == "refuse"         ? Bulk::Refuse
                                           : Bulk::Silent;
            return emitLine(setBulkListening(count > 0 && bulk.port21 == Bulk::Accept)
                                ? "ok"
                                : "err cannot listen");
        }
        if (cmd == "bulkstats" && w.size() == 1) {
            return emitLine("ok " + QByteArray::number(bulk.accepted) + ' ' +
                            QByteArray::number(bulk.open));
        }
        if (w.size() < 2 || !boards.contains(w[1]))
            return emitLine("err unknown board or command");
        Board &b = boards[w[1]];
        if (cmd == "status" && w.size() == 3) {
            bool ok = false;
            const uint s = w[2].toUInt(&ok);
            if (!ok || s > 255)
                return emitLine("err bad status");
            b.status = quint8(s);
            return emitLine("ok");
        }
        if (cmd == "payload" && w.size() == 3) {
            if (!parseHex(w[2], &b.payload))
                return emitLine("err bad hex");
            return emitLine("ok");
        }
        if (cmd == "greet" && w.size() == 3) {
            if (!parseHex(w[2], &b.greeting))
                return emitLine("err bad hex");
            return emitLine("ok");
        }
        if (cmd == "reply" && w.size() == 3) {
            b.replying = w[2] == "on";
            return emitLine("ok");
        }
        if (cmd == "listen" && w.size() == 3) {
            if (w[2] == "on")
                return emitLine(listen(b) ? "ok" : "err cannot listen");
            stopListening(b);
            return emitLine("ok");
        }
        if (cmd == "move" && w.size() == 3) {
            QHostAddress addr;
            if (!addr.setAddress(QString::fromLatin1(w[2])))
                return emitLine("err bad address");
            const bool wasListening = b.server != nullptr;
            stopListening(b);
            b.address = addr;
            if (!bindUdp(b) || (wasListening && !listen(b)))
                return emitLine("err cannot listen");
            return emitLine("ok");
        }
        if (cmd == "drop" && w.size() == 2) {
            dropConnections(b);
            return emitLine("ok");
        }
        if (cmd == "send" && w.size() == 5) {
            QByteArray bytes;
            QHostAddress to;
            bool ok = false;
            const uint port = w[4].toUInt(&ok);
            if (!parseHex(w[2], &bytes) || !to.setAddress(QString::fromLatin1(w[3])) || !ok ||
                port > 65535)
                return emitLine("err usage: send ID HEX DST PORT");
            return emitLine(sendFrom(b, bytes, to, quint16(port)) ? "ok" : "err send failed");
        }
        emitLine("err unknown command");
    }

    bool sendFrom(const Board &b, const QByteArray &bytes, const QHostAddress &to, quint16 port)
    {
        return b.udp && b.udp->writeDatagram(bytes, to, port) == bytes.size();
    }

    // Each board sends from its own address, port 21340. Unicast datagrams to
    // that address arrive on this socket rather than on the wildcard one.
    bool bindUdp(Board &b)
    {
        delete b.udp;
        b.udp = new QUdpSocket(this);
        if (!b.udp->bind(b.address, boardPort,
                         QAbstractSocket::ShareAddress | QAbstractSocket::ReuseAddressHint))
            return false;
        QUdpSocket *socket = b.udp;
        connect(socket, &QUdpSocket::readyRead, this, [this, socket] { readUdp(socket); });
        return true;
    }

    bool listen(Board &b)
    {
        if (b.server)
            return true;
        auto *server = new QTcpServer(this);
        if (!server->listen(b.address, ftpPort)) {
            delete server;
            return false;
        }
        b.server = server;
        const QByteArray id = b.id;
        connect(server, &QTcpServer::newConnection, this, [this, id, server] {
            while (QTcpSocket *s = server->nextPendingConnection())
                accepted(id, s);
        });
        return true;
    }

    void stopListening(Board &b)
    {
        if (b.server) {
            b.server->close();
            b.server->deleteLater();
            b.server = nullptr;
        }
        dropConnections(b);
    }

    void dropConnections(Board &b)
    {
        const QList<QTcpSocket *> open = b.open;
        b.open.clear();
        for (QTcpSocket *s : open) {
            s->abort();
            s->deleteLater();
        }
    }

    void accepted(const QByteArray &id, QTcpSocket *s)
    {
        const QByteArray n = QByteArray::number(++connectionCount);
        boards[id].open.append(s);
        emitLine("conn " + id + ' ' + n + ' ' + s->localAddress().toString().toLatin1() + ' ' +
                 s->peerAddress().toString().toLatin1() + ' ' + QByteArray::number(s->peerPort()) +
                 ' ' + QByteArray::number(monotonicMs()));
        connect(s, &QTcpSocket::readyRead, this,
                [this, id, n, s] { emitLine("data " + id + ' ' + n + ' ' + hexOf(s->readAll())); });
        connect(s, &QTcpSocket::disconnected, this, [this, id, n, s] {
            emitLine("closed " + id + ' ' + n);
            if (boards.contains(id))
                boards[id].open.removeAll(s);
            s->deleteLater();
        });
        if (!boards[id].greeting.isEmpty())
            s->write(boards[id].greeting);
    }

    void readUdp(QUdpSocket *socket)
    {
        while (socket->hasPendingDatagrams()) {
            const QNetworkDatagram d = socket->receiveDatagram();
            if (!d.isValid())
                break;
            // Our own broadcasts come back to us; they are not traffic to record.
            if (d.senderPort() == boardPort &&
                localAddresses.contains(d.senderAddress().toString()))
                continue;
            emitLine("dgram " + d.senderAddress().toString().toLatin1() + ' ' +
                     QByteArray::number(d.senderPort()) + ' ' +
                     d.destinationAddress().toString().toLatin1() + ' ' +
                     QByteArray::number(d.destinationPort()) + ' ' +
                     QByteArray::number(monotonicMs()) + ' ' + hexOf(d.data()));
            if (d.data() == request) {
                answer(d.senderAddress());
                if (socket == &udp && bulk.count > 0)
                    answerBulk(d.senderAddress());
            }
        }
    }

    void answer(const QHostAddress &requester)
    {
        for (const QByteArray &id : qAsConst(order)) {
            const Board &b = boards[id];
            if (!b.replying)
                continue;
            QByteArray reply = signature + QByteArray::fromHex("ffffffffffff");
            for (int k = 0; k < 6; ++k)
                reply.append(char((b.mac >> (40 - 8 * k)) & 0xFF));
            reply.append(char(b.status));
            reply.append(b.payload);
            if (sendFrom(b, reply, requester, programPort))
                emitLine("replied " + id + ' ' + requester.toString().toLatin1() + ' ' +
                         QByteArray::number(programPort));
            else
                emitLine("sendfailed " + id);
        }
    }

    QByteArray bulkReply(int i) const
    {
        const quint64 mac = bulk.firstMac + quint64(i);
        const quint32 host = Bulk::hostPart(i);
        const quint32 ip = (bulk.port21 == Bulk::Silent ? bulk.silentBase : bulk.base) | host;
        QByteArray reply = signature + QByteArray::fromHex("ffffffffffff");
        for (int k = 0; k < 6; ++k)
            reply.append(char((mac >> (40 - 8 * k)) & 0xFF));
        reply.append('\0');
        reply.append(
            "lantrname=Board " + QByteArray::number(i) +
            "&ip=" + QHostAddress(ip).toString().toLatin1() +
            "&devicetype=RB&sub=255.255.0.0&gw=10.77.0.1&port=80&modaddr=1&gui=1&ver=1.3." +
            QByteArray::number(i % 7));
        return reply;
    }

    // Every bulk board answers at once, back to back, each from its own
    // address; one line reports the burst.
    void answerBulk(const QHostAddress &requester)
    {
        const int fd = int(udp.socketDescriptor());
        sockaddr_in to {};
        to.sin_family = AF_INET;
        to.sin_port = htons(programPort);
        to.sin_addr.s_addr = htonl(requester.toIPv4Address());
        int sent = 0, failed = 0;
        for (int i = 0; i < bulk.count; ++i) {
            const QByteArray reply = bulkReply(i);
            iovec iov { const_cast<char *>(reply.constData()), size_t(reply.size()) };
            char control[CMSG_SPACE(sizeof(in_pktinfo))] = {};
            msghdr msg {};
            msg.msg_name = &to;
            msg.msg_namelen = sizeof to;
            msg.msg_iov = &iov;
            msg.msg_iovlen = 1;
            msg.msg_control = control;
            msg.msg_controllen = sizeof control;
            cmsghdr *c = CMSG_FIRSTHDR(&msg);
            c->cmsg_level = IPPROTO_IP;
            c->cmsg_type = IP_PKTINFO;
            c->cmsg_len = CMSG_LEN(sizeof(in_pktinfo));
            in_pktinfo info {};
            info.ipi_spec_dst.s_addr = htonl(bulk.base | Bulk::hostPart(i));
            std::memcpy(CMSG_DATA(c), &info, sizeof info);
            bool done = false;
            for (int attempt = 0; attempt < 100 && !done; ++attempt) {
                if (::sendmsg(fd, &msg, 0) == reply.size()) {
                    done = true;
                } else if (errno == EAGAIN || errno == ENOBUFS) {
                    pollfd p { fd, POLLOUT, 0 };
                    ::poll(&p, 1, 10);
                } else {
                    break;
                }
            }
            done ? ++sent : ++failed;
        }
        emitLine("bulkreplied " + QByteArray::number(sent) + ' ' + QByteArray::number(failed));
    }

    // One listener on port 21 of every local address serves the bulk boards;
    // accepted connections stay open until the peer ends them.
    bool setBulkListening(bool on)
    {
        if (!on) {
            if (bulk.listenFd >= 0) {
                ::close(bulk.listenFd);
                bulk.listenFd = -1;
            }
            return true;
        }
        if (bulk.listenFd >= 0)
            return true;
        if (bulk.epollFd < 0) {
            bulk.epollFd = ::epoll_create1(EPOLL_CLOEXEC);
            if (bulk.epollFd < 0)
                return false;
            bulk.notifier = new QSocketNotifier(bulk.epollFd, QSocketNotifier::Read, this);
            connect(bulk.notifier, &QSocketNotifier::activated, this, &Sim::bulkEvents);
        }
        const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
        const int one = 1;
        ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
        sockaddr_in any {};
        any.sin_family = AF_INET;
        any.sin_port = htons(ftpPort);
        if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr *>(&any), sizeof any) != 0 ||
            ::listen(fd, 4096) != 0) {
            if (fd >= 0)
                ::close(fd);
            return false;
        }
        epoll_event ev {};
        ev.events = EPOLLIN;
        ev.data.fd = fd;
        ::epoll_ctl(bulk.epollFd, EPOLL_CTL_ADD, fd, &ev);
        bulk.listenFd = fd;
        return true;
    }

    void bulkEvents()
    {
        epoll_event events[256];
        const int n = ::epoll_wait(bulk.epollFd, events, 256, 0);
        for (int k = 0; k < n; ++k) {
            const int fd = events[k].data.fd;
            if (fd == bulk.listenFd) {
                for (;;) {
                    const int c = ::accept4(fd, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
                    if (c < 0)
                        break;
                    epoll_event ev {};
                    ev.events = EPOLLIN | EPOLLRDHUP;
                    ev.data.fd = c;
                    ::epoll_ctl(bulk.epollFd, EPOLL_CTL_ADD, c, &ev);
                    ++bulk.open;
                    ++bulk.accepted;
                }
                continue;
            }
            char buf[512];
            const ssize_t got = ::read(fd, buf, sizeof buf);
            if (got == 0 || (got < 0 && errno != EAGAIN) || (events[k].events & EPOLLRDHUP)) {
                ::epoll_ctl(bulk.epollFd, EPOLL_CTL_DEL, fd, nullptr);
                ::close(fd);
                --bulk.open;
            }
        }
    }

    QUdpSocket udp;
    Bulk bulk;
    QSocketNotifier *stdinNotifier = nullptr;
    QByteArray pending;
    QHash<QByteArray, Board> boards;
    QList<QByteArray> order;
    QSet<QString> localAddresses;
    int connectionCount = 0;
};

} // namespace

int main(int argc, char *argv[])
{
    // Thousands of boards hold thousands of connections.
    rlimit files {};
    if (getrlimit(RLIMIT_NOFILE, &files) == 0) {
        files.rlim_cur = files.rlim_max;
        setrlimit(RLIMIT_NOFILE, &files);
    }
    QCoreApplication app(argc, argv);
    Sim sim;
    return app.exec();
}
