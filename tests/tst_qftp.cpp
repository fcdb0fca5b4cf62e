#include "ftp/qftp.h"
#include "settings/ui.h"
#include "support/debugcapture.h"
#include "support/ftpserver.h"
#include "support/privatenet.h"
#include "support/programmain.h"

#include <QElapsedTimer>
#include <QLoggingCategory>
#include <QPointer>
#include <QRandomGenerator>
#include <QSocketNotifier>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTemporaryDir>
#include <QThread>
#include <QTimer>
#include <QtTest>

#include <arpa/inet.h>
#include <cerrno>
#include <fcntl.h>
#include <functional>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

namespace {

// A failed put's word on its file, as its text gives it, is what
// putVerdict() reports.
void verifySaid(const QFtp &ftp, const QString &said)
{
    QVERIFY2(ftp.errorString().contains(said), qPrintable(ftp.errorString()));
    QFtp::PutVerdict verdict = QFtp::PutVerdict::NotKnown;
    if (said.endsWith(QLatin1String(" was not stored")))
        verdict = QFtp::PutVerdict::NotStored;
    else if (said.endsWith(QLatin1String(" was not stored whole")))
        verdict = QFtp::PutVerdict::NotStoredWhole;
    else
        QVERIFY2(said.endsWith(QLatin1String(" is not known to be stored")), qPrintable(said));
    QCOMPARE(ftp.putVerdict(), verdict);
}

QByteArray randomBytes(int n, quint32 seed = 1)
{
    QByteArray out(n, Qt::Uninitialized);
    QRandomGenerator gen(seed);
    int i = 0;
    for (; i + 4 <= n; i += 4) {
        const quint32 v = gen.generate();
        memcpy(out.data() + i, &v, 4);
    }
    for (; i < n; ++i)
        out[i] = char(gen.generate() & 0xff);
    return out;
}

// Tests whose server stalls on purpose wait for these; every other test keeps
// the shipped ones, so that a busy machine never fails a sound upload.
const QFtp::Timeouts Short { 1000, 2000 };

// The server's end of a data connection, read with recv() itself: Qt reports
// a reset by the peer like an orderly close, and that difference is what
// tells a complete upload from an abandoned one.
class DataSink : public QObject
{
public:
    enum class End { Open, Eof, Reset, Dropped };
    std::function<void(const QByteArray &)> onBytes;
    std::function<void(End)> onEnd;

    DataSink(int socket, QObject *parent)
        : QObject(parent)
        , fd(socket)
        , notifier(socket, QSocketNotifier::Read)
    {
        ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
        connect(&notifier, &QSocketNotifier::activated, this, &DataSink::drain);
    }
    ~DataSink() override
    {
        if (fd >= 0)
            ::close(fd);
    }
    int descriptor() const { return fd; }
    QHostAddress peer() const
    {
        sockaddr_in a {};
        socklen_t len = sizeof a;
        if (::getpeername(fd, reinterpret_cast<sockaddr *>(&a), &len) != 0)
            return QHostAddress();
        return QHostAddress(ntohl(a.sin_addr.s_addr));
    }
    void setReading(bool on)
    {
        if (fd < 0)
            return;
        notifier.setEnabled(on);
        if (on)
            drain();
    }
    // Ends the connection from this side, with a reset.
    void drop()
    {
        if (fd < 0)
            return;
        linger l { 1, 0 };
        ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &l, sizeof l);
        finish(End::Dropped);
    }

private:
    void drain()
    {
        char buf[64 * 1024];
        for (int i = 0; i < 64 && fd >= 0; ++i) {
            const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
            if (n > 0) {
                onBytes(QByteArray(buf, int(n)));
                continue;
            }
            if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR))
                return;
            finish(n == 0 ? End::Eof : End::Reset);
            return;
        }
    }
    void finish(End e)
    {
        notifier.setEnabled(false);
        ::close(fd);
        fd = -1;
        onEnd(e);
    }

    int fd;
    QSocketNotifier notifier;
};

// TCP state of a descriptor as its kernel sees it, whether or not anyone reads
// it: ESTABLISHED, CLOSE_WAIT after the peer's orderly close, CLOSE after its
// reset.
int tcpState(int fd)
{
    tcp_info info {};
    socklen_t len = sizeof info;
    if (fd < 0 || ::getsockopt(fd, IPPROTO_TCP, TCP_INFO, &info, &len) != 0)
        return -1;
    return info.tcpi_state;
}

// The server's end of a control connection, read with recv() itself, so that
// it can be left unread, or read only when urgent data comes, as servers do
// while a transfer runs. Urgent data is read inline, as those servers do;
// where only urgent data is watched, its coming reads the next line even
// with reading off (vsftpd's asynchronous ABOR).
class ControlLine : public QObject
{
public:
    enum class Reading { Always, UrgentOnly, Never };
    std::function<void(const QByteArray &)> onLine;
    std::function<void()> onEnd;
    QByteArray urgentBytes; // the bytes at the urgent marks

    ControlLine(int socket, QObject *parent)
        : QObject(parent)
        , fd(socket)
        , readable(socket, QSocketNotifier::Read)
        , urgent(socket, QSocketNotifier::Exception)
    {
        ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
        const int on = 1;
        ::setsockopt(fd, SOL_SOCKET, SO_OOBINLINE, &on, sizeof on);
        urgent.setEnabled(false);
        connect(&readable, &QSocketNotifier::activated, this, &ControlLine::drain);
        connect(&urgent, &QSocketNotifier::activated, this, &ControlLine::onUrgent);
    }
    ~ControlLine() override
    {
        if (fd >= 0)
            ::close(fd);
    }
    int descriptor() const { return fd; }
    void write(const QByteArray &bytes)
    {
        if (fd >= 0)
            ::send(fd, bytes.constData(), size_t(bytes.size()), MSG_NOSIGNAL);
    }
    void setReading(Reading r)
    {
        reading = r;
        if (fd < 0)
            return;
        readable.setEnabled(r == Reading::Always || urgentLine);
        urgent.setEnabled(r == Reading::UrgentOnly);
        if (r == Reading::Always)
            QMetaObject::invokeMethod(
                this, [this] { drain(); }, Qt::QueuedConnection);
    }
    void close() { finish(); }
    void reset()
    {
        if (fd < 0)
            return;
        linger l { 1, 0 };
        ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &l, sizeof l);
        finish();
    }

private:
    void onUrgent()
    {
        // recv() stops at the mark by itself; the byte there is the urgent one.
        char buf[256];
        int atMark = 0;
        for (int i = 0; i < 64 && ::ioctl(fd, SIOCATMARK, &atMark) == 0 && !atMark; ++i) {
            const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
            if (n <= 0)
                break;
            pending += QByteArray(buf, int(n));
        }
        char b = 0;
        if (atMark && ::recv(fd, &b, 1, MSG_PEEK) == 1)
            urgentBytes += b;
        urgentLine = true;
        readable.setEnabled(true);
        drain();
    }

    void drain()
    {
        QPointer<ControlLine> self(this);
        bool ended = false;
        char buf[4096];
        for (int i = 0; i < 64 && fd >= 0; ++i) {
            const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
            if (n > 0) {
                pending += QByteArray(buf, int(n));
                continue;
            }
            if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR))
                break;
            ended = true;
            break;
        }
        // Lines wait while reading is off, but for the one after urgent data.
        int nl;
        while ((reading == Reading::Always || urgentLine) && (nl = pending.indexOf('\n')) >= 0) {
            const QByteArray line = pending.left(nl + 1);
            pending.remove(0, nl + 1);
            if (urgentLine) {
                urgentLine = false;
                readable.setEnabled(reading == Reading::Always);
            }
            onLine(line);
            if (!self)
                return;
        }
        if (ended)
            finish();
    }
    void finish()
    {
        if (fd < 0)
            return;
        readable.setEnabled(false);
        urgent.setEnabled(false);
        ::close(fd);
        fd = -1;
        onEnd();
    }

    int fd;
    QSocketNotifier readable;
    QSocketNotifier urgent;
    Reading reading = Reading::Always;
    bool urgentLine = false;
    QByteArray pending;
};

// Hands over accepted connections as plain descriptors.
class RawServer : public QTcpServer
{
public:
    std::function<void(int)> onSocket;

protected:
    void incomingConnection(qintptr socket) override { onSocket(int(socket)); }
};

// Records what a client emits, in order.
class Recorder : public QObject
{
public:
    explicit Recorder(QFtp *ftp)
    {
        connect(ftp, &QFtp::commandStarted, this,
                [this](int id) { log << QStringLiteral("started %1").arg(id); });
        connect(ftp, &QFtp::commandFinished, this, [this](int id, bool err) {
            log << QStringLiteral("finished %1 %2").arg(id).arg(err ? "error" : "ok");
        });
        connect(ftp, &QFtp::stateChanged, this, [this](int s) { states << s; });
        connect(ftp, &QFtp::dataTransferProgress, this, [this](qint64 done, qint64 total) {
            lastDone = done;
            lastTotal = total;
            ++progressCount;
        });
    }
    bool finished(int id) const
    {
        return log.contains(QStringLiteral("finished %1 ok").arg(id)) ||
            log.contains(QStringLiteral("finished %1 error").arg(id));
    }
    bool failed(int id) const { return log.contains(QStringLiteral("finished %1 error").arg(id)); }
    bool started(int id) const { return log.contains(QStringLiteral("started %1").arg(id)); }

    QStringList log;
    QList<int> states;
    qint64 lastDone = -1;
    qint64 lastTotal = -1;
    int progressCount = 0;
};

// A tiny FTP server whose every answer the test chooses, for the behaviour
// of real servers that none of them shows on demand.
class ScriptedServer : public QObject
{
public:
    enum class Stor {
        Normal, // 150 at once, 226 after the data connection closed
        AfterAccept, // 150 only once the data connection was accepted
        Refuse, // storReply instead of 150
        FinalReply, // 150, all data read, then storReply instead of 226
        DropData, // after dropAfter bytes: data connection reset, then storReply
        DropControl, // after dropAfter bytes: both connections reset
        DropControlOnly, // after dropAfter bytes: control reset, data read on
        StallReading, // 150, then nothing is read and nothing answered
        NoFinalReply, // 150, all data read, never a final reply
        HoldFinalReply, // 150, all data read and stored; answered only with aborAnswer
    };
    using Reading = ControlLine::Reading;

    QByteArray greeting = "220 Scripted server ready\r\n";
    bool greetInPieces = false;
    QByteArray userReply = "331 Password required\r\n";
    QByteArray passReply = "230 Logged in\r\n";
    QByteArray typeReply = "200 Type set to I\r\n";
    QByteArray pasvReply = "227 Entering Passive Mode (%1).\r\n"; // %1: h1,h2,h3,h4,p1,p2
    QHostAddress pasvNames; // null: the listen address
    int pasvPortOverride = -1;
    QByteArray alloReply = "202 No storage allocation necessary\r\n";
    Stor stor = Stor::Normal;
    QByteArray storReply;
    QByteArray preliminary = "150 Ok to send data\r\n";
    QByteArray finalReply = "226 Transfer complete\r\n";
    qint64 dropAfter = 64 * 1024;
    // How the control connection is read while a transfer runs: always (as
    // pyftpdlib does), only when urgent data comes (as vsftpd does), or not
    // at all (as small embedded servers do).
    Reading duringTransfer = Reading::Always;
    // What an ABOR after a HoldFinalReply upload is answered, or whether the
    // control connection is closed instead; and the only file whose reply is
    // held (empty: every file).
    QByteArray aborAnswer = "226 Transfer complete\r\n225 No transfer to abort\r\n";
    bool closeOnHeldAbor = false;
    QString holdName;

    QStringList commands;
    // Stored on an orderly end of the data connection only.
    QHash<QString, QByteArray> files;
    // How the data connections of STORs ended, in order, with ABOR among
    // them: "ABOR", "eof", "reset" (by the client), "dropped" (by us).
    QStringList dataEnds;
    QList<QHostAddress> dataPeers;
    int openControl = 0;
    int openData = 0;
    QByteArray urgent; // the bytes at the urgent marks of ended control connections
    // What the kernel of this side saw of the last transfer, in ms on
    // clock(), whether or not the server read it: when the ABOR had arrived,
    // when the client ended the data and the control connection (-1: not
    // yet), and the data connection's TCP state then.
    qint64 aborArrived = -1;
    qint64 dataEnded = -1;
    qint64 controlEnded = -1;
    int dataEndState = -1;
    QElapsedTimer clock;

    bool listen(const QHostAddress &address, quint16 port = 0)
    {
        clock.start();
        watch.setInterval(5);
        connect(&watch, &QTimer::timeout, this, &ScriptedServer::observe);
        controlServer.onSocket = [this](int fd) { onControl(fd); };
        return controlServer.listen(address, port);
    }
    // Resets the control connection, as a board that reboots does.
    void resetControl()
    {
        if (control)
            control->reset();
    }
    // The kernel's TCP state of our end of the control connection; -1: none.
    int controlState() const { return control ? tcpState(control->descriptor()) : -1; }
    QHostAddress address() const { return controlServer.serverAddress(); }
    // A stalled data socket is not watched by Qt; drain it again so that
    // its close is noticed.
    void resumeReading()
    {
        stor = Stor::NoFinalReply;
        if (data)
            data->setReading(true);
    }
    quint16 port() const { return controlServer.serverPort(); }

private:
    void say(const QByteArray &bytes)
    {
        if (control && !bytes.isEmpty())
            control->write(bytes);
    }

    void onControl(int fd)
    {
        auto *s = new ControlLine(fd, this);
        control = s;
        ++openControl;
        s->onEnd = [this, s] {
            --openControl;
            urgent += s->urgentBytes;
            if (s == control && controlEnded < 0)
                controlEnded = clock.elapsed();
            s->deleteLater();
        };
        s->onLine = [this, s](const QByteArray &line) { onCommand(s, line); };
        if (greetInPieces) {
            // One reply in three reads, each of them cut in the middle of a line.
            const QByteArray g = greeting;
            for (int i = 0; i < 3; ++i) {
                const int from = i * g.size() / 3, to = (i + 1) * g.size() / 3;
                QTimer::singleShot(30 * i, s,
                                   [s, g, from, to] { s->write(g.mid(from, to - from)); });
            }
        } else {
            s->write(greeting);
        }
    }

    // A transfer starts or ends; while it runs, the control connection is
    // read as duringTransfer says.
    void setTransfer(bool active)
    {
        storActive = active;
        if (control)
            control->setReading(active ? duringTransfer : Reading::Always);
    }

    void observe()
    {
        const qint64 now = clock.elapsed();
        if (aborArrived < 0 && control) {
            int queued = 0;
            if (::ioctl(control->descriptor(), FIONREAD, &queued) == 0 && queued > 0)
                aborArrived = now; // nothing else is sent while a transfer runs
        }
        if (dataEnded < 0 && data) {
            const int state = tcpState(data->descriptor());
            if (state != TCP_ESTABLISHED) {
                dataEnded = now;
                dataEndState = state;
            }
        }
        if (controlEnded < 0 && control && tcpState(control->descriptor()) != TCP_ESTABLISHED)
            controlEnded = now;
        if ((dataEnded >= 0 || !data) && (controlEnded >= 0 || !control))
            watch.stop();
    }

    void onCommand(ControlLine *s, const QByteArray &raw)
    {
        {
            // Telnet commands (IAC and one byte) are no part of the line.
            QByteArray text = raw;
            for (int i = text.indexOf('\xff'); i >= 0; i = text.indexOf('\xff', i))
                text.remove(i, 2);
            const QByteArray line = text.trimmed();
            commands << QString::fromUtf8(line);
            const QByteArray verb = line.split(' ').first().toUpper();
            const QByteArray arg = line.mid(verb.size() + 1);
            if (verb == "USER")
                say(userReply);
            else if (verb == "PASS")
                say(passReply);
            else if (verb == "TYPE")
                say(typeReply);
            else if (verb == "PASV")
                openPassive();
            else if (verb == "ALLO")
                say(alloReply);
            else if (verb == "STOR")
                beginStor(QString::fromUtf8(arg));
            else if (verb == "ABOR")
                abortStor();
            else if (verb == "QUIT") {
                say("221 Goodbye\r\n");
                s->close();
            } else
                say("502 Command not implemented\r\n");
        }
    }

    void openPassive()
    {
        delete dataServer;
        dataServer = new RawServer;
        dataServer->setParent(this);
        dataServer->onSocket = [this](int fd) { onData(fd); };
        dataServer->listen(controlServer.serverAddress());
        const QHostAddress named = pasvNames.isNull() ? controlServer.serverAddress() : pasvNames;
        const quint32 ip = named.toIPv4Address();
        const int p = pasvPortOverride >= 0 ? pasvPortOverride : dataServer->serverPort();
        const QString six = QStringLiteral("%1,%2,%3,%4,%5,%6")
                                .arg(ip >> 24)
                                .arg((ip >> 16) & 0xff)
                                .arg((ip >> 8) & 0xff)
                                .arg(ip & 0xff)
                                .arg(p >> 8)
                                .arg(p & 0xff);
        say(pasvReply.contains("%1") ? QString::fromLatin1(pasvReply).arg(six).toLatin1()
                                     : pasvReply);
    }

    void beginStor(const QString &name)
    {
        storName = name;
        received.clear();
        aborArrived = dataEnded = controlEnded = dataEndState = -1;
        switch (stor) {
        case Stor::Refuse:
            say(storReply);
            return;
        case Stor::AfterAccept:
            setTransfer(true);
            if (data)
                say(preliminary);
            break;
        default:
            setTransfer(true);
            say(preliminary);
            break;
        }
        watch.start();
    }

    // A transfer in progress is answered 426 and the ABOR 226; the data
    // connection is read on, to see how the client ends it.
    void abortStor()
    {
        if (aborArrived < 0)
            aborArrived = clock.elapsed();
        if (holding) {
            holding = false;
            if (closeOnHeldAbor)
                control->close();
            else
                say(aborAnswer);
            return;
        }
        if (!storActive) {
            say("225 No transfer to abort\r\n");
            return;
        }
        setTransfer(false);
        dataEnds << QStringLiteral("ABOR");
        say("426 Transfer aborted\r\n226 Abort successful\r\n");
        if (data)
            data->setReading(true);
    }

    void onData(int fd)
    {
        auto *s = new DataSink(fd, this);
        data = s;
        ++openData;
        dataPeers << s->peer();
        s->onBytes = [this](const QByteArray &bytes) { onDataBytes(bytes); };
        s->onEnd = [this, s](DataSink::End e) {
            --openData;
            if (s == data)
                onDataEnd(e);
            s->deleteLater();
        };
        if (stor == Stor::StallReading)
            s->setReading(false);
        if (stor == Stor::AfterAccept && storActive)
            say(preliminary);
    }

    void onDataBytes(const QByteArray &bytes)
    {
        received += bytes;
        if (received.size() < dropAfter || !storActive)
            return;
        if (stor == Stor::DropData || stor == Stor::DropControl) {
            setTransfer(false);
            DataSink *s = data;
            data = nullptr;
            s->drop();
            dataEnds << QStringLiteral("dropped");
            if (stor == Stor::DropData)
                say(storReply);
            else if (control)
                control->reset();
        } else if (stor == Stor::DropControlOnly && control) {
            control->reset();
        }
    }

    void onDataEnd(DataSink::End e)
    {
        data = nullptr;
        if (dataEnded < 0) {
            dataEnded = clock.elapsed();
            dataEndState = e == DataSink::End::Eof ? TCP_CLOSE_WAIT : TCP_CLOSE;
        }
        dataEnds << (e == DataSink::End::Eof ? QStringLiteral("eof") : QStringLiteral("reset"));
        if (!storActive)
            return;
        setTransfer(false);
        if (e != DataSink::End::Eof) {
            // A reset is no end of file, whatever the client meant by it.
            if (stor != Stor::NoFinalReply)
                say("426 Data connection reset; transfer aborted\r\n");
            return;
        }
        files[storName] = received;
        if (stor == Stor::FinalReply)
            say(storReply);
        else if (stor == Stor::HoldFinalReply && (holdName.isEmpty() || storName == holdName))
            holding = true;
        else if (stor != Stor::NoFinalReply)
            say(finalReply);
    }

    RawServer controlServer;
    QTimer watch;
    bool holding = false;
    RawServer *dataServer = nullptr;
    QPointer<ControlLine> control;
    QPointer<DataSink> data;
    QString storName;
    QByteArray received;
    bool storActive = false;
};

using Setup = std::function<void(ScriptedServer &)>;

// How an upload is given up while its bytes are on the way.
enum class Abandon { Abort, Destroy, IdleTimeout, ControlLost };
// The server an upload is given up on: the scripted one, by how it reads the
// control connection during a transfer, or pyftpdlib.
enum class Peer { ReadsAlways, UrgentOnly, Deaf, Pyftpdlib };

// An upload given up ends at the server within the client's bound on the
// answer to ABOR and room for a busy machine.
constexpr int AborBoundMs = 2000;
constexpr int EndMarginMs = 1500;
// Long enough that waiting another idle time-out for the answer to ABOR
// would overrun the bound and its room.
const QFtp::Timeouts IdleRow { 1000, 4000 };

} // namespace

Q_DECLARE_METATYPE(Setup)
Q_DECLARE_METATYPE(Abandon)
Q_DECLARE_METATYPE(Peer)

class TestQFtp : public QObject
{
    Q_OBJECT
private slots:
    void initTestCase() { privatenet::requirePrivateNetwork(); }

    // Must stay the first test: nothing may have queued a command before it.
    void idsStartAtOneAndRiseAcrossClients()
    {
        QFtp a;
        QFtp b;
        QCOMPARE(a.connectToHost(QStringLiteral("127.0.0.1"), 1), 1);
        QCOMPARE(b.login(QStringLiteral("u"), QStringLiteral("p")), 2);
        QCOMPARE(a.close(), 3);
        QCOMPARE(b.put(QByteArray(), QStringLiteral("x")), 4);
    }

    void realServerUpload_data()
    {
        QTest::addColumn<int>("size");
        QTest::addColumn<bool>("multiLine");
        QTest::newRow("zero bytes") << 0 << false;
        QTest::newRow("one byte") << 1 << false;
        QTest::newRow("1 MiB") << 1024 * 1024 << false;
        QTest::newRow("3 MiB + 7, multi-line replies") << 3 * 1024 * 1024 + 7 << true;
    }
    void realServerUpload()
    {
        QFETCH(int, size);
        QFETCH(bool, multiLine);
        const QString password = QStringLiteral("s3cr3t-pw");
        FtpServer server;
        FtpServer::Options o;
        o.password = password;
        o.multiLineReplies = multiLine;
        QVERIFY2(server.start(o), qPrintable(server.errorString()));

        QLoggingCategory::setFilterRules(QStringLiteral("linktune.ftp.debug=true"));
        DebugCapture capture;
        const QByteArray bytes = randomBytes(size, quint32(size));
        QFtp ftp;
        Recorder rec(&ftp);
        const int c = ftp.connectToHost(server.address().toString(), server.port());
        const int l = ftp.login(QStringLiteral("tq340"), password);
        const int p = ftp.put(bytes, QStringLiteral("a.bin"), QFtp::Binary);
        const int q = ftp.close();
        QTRY_VERIFY_WITH_TIMEOUT(rec.finished(q), 15000);
        QLoggingCategory::setFilterRules(QString());

        QCOMPARE(
            rec.log,
            (QStringList {
                QStringLiteral("started %1").arg(c), QStringLiteral("finished %1 ok").arg(c),
                QStringLiteral("started %1").arg(l), QStringLiteral("finished %1 ok").arg(l),
                QStringLiteral("started %1").arg(p), QStringLiteral("finished %1 ok").arg(p),
                QStringLiteral("started %1").arg(q), QStringLiteral("finished %1 ok").arg(q) }));
        QCOMPARE(rec.states.last(), int(QFtp::Unconnected));
        QVERIFY(rec.states.contains(QFtp::Connected));
        QVERIFY(rec.states.contains(QFtp::LoggedIn));
        if (size > 0) {
            QCOMPARE(rec.lastDone, qint64(size));
            QCOMPARE(rec.lastTotal, qint64(size));
        }
        QTRY_VERIFY_WITH_TIMEOUT(
            server.events().contains(QStringLiteral("RECEIVED a.bin %1").arg(size)), 5000);
        QVERIFY(server.fileContents(QStringLiteral("a.bin")) == bytes);
        QCOMPARE(server.commands(),
                 (QStringList { "USER tq340", "PASS ******", "TYPE I", "PASV",
                                QStringLiteral("ALLO %1").arg(size), "STOR a.bin", "QUIT" }));
        // The client's own trace shows the commands, never the password.
        QVERIFY(capture.joined().contains(QStringLiteral("PASS <hidden>")));
        QVERIFY(!capture.joined().contains(password));
    }

    void realServerRefusesPassword()
    {
        FtpServer server;
        FtpServer::Options o;
        o.password = QStringLiteral("right");
        QVERIFY2(server.start(o), qPrintable(server.errorString()));
        QFtp ftp;
        Recorder rec(&ftp);
        const int c = ftp.connectToHost(server.address().toString(), server.port());
        const int l = ftp.login(QStringLiteral("tq340"), QStringLiteral("wrong"));
        const int p = ftp.put(QByteArray("x"), QStringLiteral("a.bin"));
        QTRY_VERIFY_WITH_TIMEOUT(rec.finished(l), 10000);
        QVERIFY(rec.finished(c) && !rec.failed(c));
        QVERIFY(rec.failed(l));
        QTest::qWait(200);
        QVERIFY(!rec.started(p)); // dropped with the failed login
        QVERIFY(!server.commands().contains(QStringLiteral("STOR a.bin")));
        // The session still works after a refused login.
        const int l2 = ftp.login(QStringLiteral("tq340"), QStringLiteral("right"));
        QTRY_VERIFY_WITH_TIMEOUT(rec.finished(l2), 10000);
        QVERIFY(!rec.failed(l2));
    }

    void failureDropsTheQueue()
    {
        // Nothing listens on this port.
        QTcpServer probe;
        QVERIFY(probe.listen(QHostAddress::LocalHost));
        const quint16 port = probe.serverPort();
        probe.close();

        QFtp ftp;
        Recorder rec(&ftp);
        const int c = ftp.connectToHost(QStringLiteral("127.0.0.1"), port);
        ftp.login(QStringLiteral("tq340"), QStringLiteral("x"));
        ftp.put(QByteArray("abc"), QStringLiteral("a.bin"));
        ftp.close();
        QVERIFY(rec.log.isEmpty()); // nothing runs before the event loop does
        QTRY_VERIFY_WITH_TIMEOUT(rec.finished(c), 5000);
        QTest::qWait(200);
        QCOMPARE(rec.log,
                 (QStringList { QStringLiteral("started %1").arg(c),
                                QStringLiteral("finished %1 error").arg(c) }));
        QVERIFY(!ftp.errorString().isEmpty());
        ftp.abort(); // nothing runs or waits: nothing happens
        QTest::qWait(50);
        QCOMPARE(rec.log.size(), 2);
    }

    void abortBeforeAnythingStarted()
    {
        ScriptedServer server;
        QVERIFY(server.listen(QHostAddress::LocalHost));
        QFtp ftp;
        Recorder rec(&ftp);
        ftp.connectToHost(QStringLiteral("127.0.0.1"), server.port());
        ftp.login(QStringLiteral("tq340"), QStringLiteral("pw"));
        ftp.abort(); // only queued: they are dropped without a signal
        QTest::qWait(200);
        QVERIFY(rec.log.isEmpty());
        QCOMPARE(server.openControl, 0);
    }

    void commandQueuedInHandlerStartsAfterItReturns()
    {
        ScriptedServer server;
        QVERIFY(server.listen(QHostAddress::LocalHost));
        QFtp ftp;
        bool inHandler = false;
        bool startedInside = false;
        int loginId = 0;
        QList<int> started;
        connect(&ftp, &QFtp::commandStarted, this, [&](int id) {
            started << id;
            if (inHandler)
                startedInside = true;
            // The id is already known when its command starts.
            if (loginId)
                QCOMPARE(id, loginId);
        });
        const int c = ftp.connectToHost(QStringLiteral("127.0.0.1"), server.port());
        connect(&ftp, &QFtp::commandFinished, this, [&](int id, bool) {
            if (id != c)
                return;
            inHandler = true;
            loginId = ftp.login(QStringLiteral("tq340"), QStringLiteral("pw"));
            QTest::qWait(0);
            inHandler = false;
        });
        QTRY_VERIFY_WITH_TIMEOUT(started.size() == 2, 5000);
        QVERIFY(!startedInside);
        QCOMPARE(started, (QList<int> { c, loginId }));
    }

    void scriptedServerUpload_data()
    {
        QTest::addColumn<Setup>("setup");
        using S = ScriptedServer;
        QTest::newRow("plain") << Setup([](S &) {});
        QTest::newRow("multi-line greeting with digit lines") << Setup([](S &s) {
            s.greeting = "220-Welcome\r\n220-still the greeting\r\n100 users at most\r\n"
                         "2025 is a year\r\n 220 indented\r\n220 Ready\r\n";
        });
        QTest::newRow("greeting split over reads") << Setup([](S &s) {
            s.greeting = "220-Welcome to the\r\n220 scripted server\r\n";
            s.greetInPieces = true;
        });
        QTest::newRow("120 and a multi-line 220 in one read") << Setup(
            [](S &s) { s.greeting = "120 Ready in a moment\r\n220-Hello\r\n220 Ready\r\n"; });
        QTest::newRow("multi-line login reply") << Setup([](S &s) {
            s.passReply = "230-Welcome\r\n230-two lines\r\n530 is not the end\r\n230- nor "
                          "this\r\n230 Logged in\r\n";
        });
        QTest::newRow("login without a password")
            << Setup([](S &s) { s.userReply = "230 No password needed\r\n"; });
        QTest::newRow("bare line feeds") << Setup([](S &s) {
            s.greeting = "220-Hi\n220 Ready\n";
            s.passReply = "230 Logged in\n";
        });
        QTest::newRow("ALLO 500") << Setup([](S &s) { s.alloReply = "500 Unknown command\r\n"; });
        QTest::newRow("ALLO 502") << Setup([](S &s) { s.alloReply = "502 Not implemented\r\n"; });
        QTest::newRow("ALLO 504 multi-line")
            << Setup([](S &s) { s.alloReply = "504-No\r\n504 Not for this type\r\n"; });
        QTest::newRow("227 without parentheses")
            << Setup([](S &s) { s.pasvReply = "227 Entering Passive Mode %1\r\n"; });
        QTest::newRow("227 with =") << Setup([](S &s) { s.pasvReply = "227 =%1\r\n"; });
        QTest::newRow("227 multi-line") << Setup(
            [](S &s) { s.pasvReply = "227-Passive\r\n227 Entering Passive Mode (%1)\r\n"; });
        QTest::newRow("227 naming another host")
            << Setup([](S &s) { s.pasvNames = privatenet::dropAddress(); });
        QTest::newRow("227 naming 0.0.0.0")
            << Setup([](S &s) { s.pasvNames = QHostAddress(QStringLiteral("0.0.0.0")); });
        QTest::newRow("150 only after the data connection")
            << Setup([](S &s) { s.stor = S::Stor::AfterAccept; });
        QTest::newRow("125 and 250") << Setup([](S &s) {
            s.preliminary = "125 Data connection already open\r\n";
            s.finalReply = "250 Done\r\n";
        });
        QTest::newRow("multi-line 150 and 226") << Setup([](S &s) {
            s.preliminary = "150-Opening\r\n150 now\r\n";
            s.finalReply = "226-Transfer\r\n226 complete\r\n";
        });
    }
    void scriptedServerUpload()
    {
        QFETCH(Setup, setup);
        for (const int size : { 0, 300 * 1024 + 3 }) {
            ScriptedServer server;
            setup(server);
            QVERIFY(server.listen(privatenet::hostAddress()));
            const QByteArray bytes = randomBytes(size, 7);
            QFtp ftp;
            Recorder rec(&ftp);
            ftp.connectToHost(server.address().toString(), server.port());
            ftp.login(QStringLiteral("tq340"), QStringLiteral("pw"));
            const int p = ftp.put(bytes, QStringLiteral("f.bin"));
            const int q = ftp.close();
            QTRY_VERIFY_WITH_TIMEOUT(rec.finished(q) || rec.log.join(' ').contains("error"), 10000);
            QVERIFY2(!rec.failed(p) && rec.finished(q),
                     qPrintable(rec.log.join(", ") + " / " + ftp.errorString()));
            QCOMPARE(server.files.value(QStringLiteral("f.bin")).size(), size);
            QVERIFY(server.files.value(QStringLiteral("f.bin")) == bytes);
            // The data connection goes where the control connection goes.
            QCOMPARE(server.dataPeers.size(), 1);
            const int alloAt = server.commands.indexOf(QStringLiteral("ALLO %1").arg(size));
            QVERIFY(alloAt > server.commands.indexOf("PASV"));
            QCOMPARE(server.commands.value(alloAt + 1), QStringLiteral("STOR f.bin"));
            QCOMPARE(server.commands.value(server.commands.indexOf("PASV") - 1),
                     QStringLiteral("TYPE I"));
            QTRY_COMPARE_WITH_TIMEOUT(server.openControl, 0, 2000);
        }
    }

    void scriptedServerFailure_data()
    {
        QTest::addColumn<Setup>("setup");
        QTest::addColumn<int>("failing"); // 0 connect, 1 login, 2 put
        QTest::addColumn<int>("size");
        QTest::addColumn<bool>("stalls"); // only the time-out ends it
        using S = ScriptedServer;
        const int big = 24 * 1024 * 1024; // more than the socket buffers hold
        QTest::newRow("greeting never comes")
            << Setup([](S &s) { s.greeting.clear(); }) << 0 << 10 << true;
        QTest::newRow("greeting 421")
            << Setup([](S &s) { s.greeting = "421 Too many users\r\n"; }) << 0 << 10 << false;
        QTest::newRow("greeting 5xx multi-line")
            << Setup([](S &s) { s.greeting = "554-No\r\n554 Go away\r\n"; }) << 0 << 10 << false;
        QTest::newRow("login 530")
            << Setup([](S &s) { s.passReply = "530 Login incorrect\r\n"; }) << 1 << 10 << false;
        QTest::newRow("login never answered")
            << Setup([](S &s) { s.passReply.clear(); }) << 1 << 10 << true;
        QTest::newRow("user needs an account")
            << Setup([](S &s) { s.passReply = "332 Need account\r\n"; }) << 1 << 10 << false;
        QTest::newRow("TYPE refused")
            << Setup([](S &s) { s.typeReply = "504 No\r\n"; }) << 2 << 10 << false;
        QTest::newRow("PASV never answered")
            << Setup([](S &s) { s.pasvReply.clear(); }) << 2 << 10 << true;
        QTest::newRow("227 unreadable")
            << Setup([](S &s) { s.pasvReply = "227 Entering Passive Mode\r\n"; }) << 2 << 10
            << false;
        QTest::newRow("227 numbers above 255")
            << Setup([](S &s) { s.pasvReply = "227 Entering Passive Mode (127,0,0,1,256,80)\r\n"; })
            << 2 << 10 << false;
        QTest::newRow("227 port nobody listens on")
            << Setup([](S &s) { s.pasvPortOverride = 1; }) << 2 << 10 << false;
        QTest::newRow("ALLO 421") << Setup([](S &s) { s.alloReply = "421 Closing\r\n"; }) << 2 << 10
                                  << false;
        QTest::newRow("STOR 553") << Setup([](S &s) {
            s.stor = S::Stor::Refuse;
            s.storReply = "553 Not allowed\r\n";
        }) << 2 << 1000 << false;
        QTest::newRow("STOR 450") << Setup([](S &s) {
            s.stor = S::Stor::Refuse;
            s.storReply = "450 Busy\r\n";
        }) << 2 << 0 << false;
        QTest::newRow("STOR 226 without 150") << Setup([](S &s) {
            s.stor = S::Stor::Refuse;
            s.storReply = "226 Nothing\r\n";
        }) << 2 << 1000 << false;
        for (const char *code :
             { "426 Aborted", "451 Local error", "552 Quota exceeded", "421 Shutting down" }) {
            QTest::newRow(qPrintable(QStringLiteral("final %1").arg(code))) << Setup([code](S &s) {
                s.stor = S::Stor::FinalReply;
                s.storReply = QByteArray(code) + "\r\n";
            }) << 2 << 100 * 1024 << false;
        }
        QTest::newRow("data dropped, 426") << Setup([](S &s) {
            s.stor = S::Stor::DropData;
            s.storReply = "426 Connection closed; transfer aborted\r\n";
        }) << 2 << big << false;
        QTest::newRow("data dropped, 226 anyway") << Setup([](S &s) {
            s.stor = S::Stor::DropData;
            s.storReply = "226 Transfer complete\r\n";
        }) << 2 << big << false;
        QTest::newRow("data dropped, no reply")
            << Setup([](S &s) { s.stor = S::Stor::DropData; }) << 2 << big << false;
        QTest::newRow("control closed mid-transfer")
            << Setup([](S &s) { s.stor = S::Stor::DropControl; }) << 2 << big << false;
        QTest::newRow("server stops reading")
            << Setup([](S &s) { s.stor = S::Stor::StallReading; }) << 2 << big << true;
        QTest::newRow("no final reply")
            << Setup([](S &s) { s.stor = S::Stor::NoFinalReply; }) << 2 << 1000 << true;
        QTest::newRow("150 never comes")
            << Setup([](S &s) { s.preliminary.clear(); }) << 2 << 1000 << true;
    }
    void scriptedServerFailure()
    {
        QFETCH(Setup, setup);
        QFETCH(int, failing);
        QFETCH(int, size);
        QFETCH(bool, stalls);
        ScriptedServer server;
        setup(server);
        QVERIFY(server.listen(privatenet::hostAddress()));
        QFtp ftp(stalls ? Short : QFtp::Timeouts());
        Recorder rec(&ftp);
        int ids[3];
        ids[0] = ftp.connectToHost(server.address().toString(), server.port());
        ids[1] = ftp.login(QStringLiteral("tq340"), QStringLiteral("pw"));
        ids[2] = ftp.put(randomBytes(size), QStringLiteral("f.bin"));
        const int q = ftp.close();
        QElapsedTimer clock;
        clock.start();
        QTRY_VERIFY_WITH_TIMEOUT(rec.failed(ids[failing]), 3 * Short.idleMs + 10000);
        // A stall ends with the client's own time-out, not the shipped one;
        // anything else ends by what the server did, long before either.
        QVERIFY2(clock.elapsed() < 3 * Short.idleMs + 5000,
                 qPrintable(QString::number(clock.elapsed())));
        if (stalls)
            QVERIFY2(clock.elapsed() >= Short.idleMs - 100,
                     qPrintable(QString::number(clock.elapsed())));
        for (int i = 0; i < failing; ++i)
            QVERIFY(rec.finished(ids[i]) && !rec.failed(ids[i]));
        QTest::qWait(100);
        QVERIFY(!rec.started(q)); // dropped with the failure
        QVERIFY(!ftp.errorString().isEmpty());
        // After any failure a fresh session on the same client works.
        ScriptedServer good;
        QVERIFY(good.listen(privatenet::hostAddress()));
        ftp.connectToHost(good.address().toString(), good.port());
        ftp.login(QStringLiteral("tq340"), QStringLiteral("pw"));
        const int p2 = ftp.put(QByteArray("again"), QStringLiteral("g.bin"));
        const int q2 = ftp.close();
        QTRY_VERIFY_WITH_TIMEOUT(rec.finished(q2), 5000);
        QVERIFY(!rec.failed(p2));
        QCOMPARE(good.files.value(QStringLiteral("g.bin")), QByteArray("again"));
    }

    void connectTimesOutOnSilentHost()
    {
        QFtp ftp(Short);
        Recorder rec(&ftp);
        QElapsedTimer clock;
        clock.start();
        const int c = ftp.connectToHost(privatenet::dropAddress().toString(), 21);
        QTRY_VERIFY_WITH_TIMEOUT(rec.finished(c), Short.connectMs + 10000);
        QVERIFY(rec.failed(c));
        QVERIFY(clock.elapsed() >= Short.connectMs - 100);
        QCOMPARE(rec.states.last(), int(QFtp::Unconnected));
    }

    // However an upload is given up while its bytes are on the way, the
    // server is left with a failed transfer and never an orderly end of the
    // file, within seconds, however it reads the control connection during
    // the transfer: ABOR goes out first as urgent data, the data connection
    // is reset once the server has answered or two seconds later, and the
    // control connection is closed last. Seen in pyftpdlib's own verdict
    // (completed=0), and in what the scripted server and its kernel saw.
    void abandonedUploadFailsAtServer_data()
    {
        QTest::addColumn<Abandon>("how");
        QTest::addColumn<Peer>("peer");
        const struct
        {
            const char *name;
            Peer peer;
        } peers[] = { { "reads always", Peer::ReadsAlways },
                      { "reads on urgent data", Peer::UrgentOnly },
                      { "never reads", Peer::Deaf },
                      { "pyftpdlib", Peer::Pyftpdlib } };
        const struct
        {
            const char *name;
            Abandon how;
        } ways[] = { { "abort", Abandon::Abort },
                     { "destroyed", Abandon::Destroy },
                     { "idle time-out", Abandon::IdleTimeout } };
        for (const auto &w : ways) {
            for (const auto &p : peers)
                QTest::newRow(qPrintable(QStringLiteral("%1, %2").arg(w.name, p.name)))
                    << w.how << p.peer;
        }
        QTest::newRow("control lost, reads always") << Abandon::ControlLost << Peer::ReadsAlways;
    }
    void abandonedUploadFailsAtServer()
    {
        QFETCH(Abandon, how);
        QFETCH(Peer, peer);
        const bool real = peer == Peer::Pyftpdlib;
        const int size = 32 * 1024 * 1024; // far more than the socket buffers hold
        ScriptedServer scripted;
        FtpServer pyftpd;
        QString host;
        quint16 port = 0;
        if (real) {
            FtpServer::Options o;
            o.password = QStringLiteral("pw");
            QVERIFY2(pyftpd.start(o), qPrintable(pyftpd.errorString()));
            host = pyftpd.address().toString();
            port = pyftpd.port();
        } else {
            // Not reading keeps the upload from ending before it is given up.
            scripted.stor = how == Abandon::ControlLost ? ScriptedServer::Stor::DropControlOnly
                                                        : ScriptedServer::Stor::StallReading;
            scripted.duringTransfer = peer == Peer::UrgentOnly ? ControlLine::Reading::UrgentOnly
                : peer == Peer::Deaf                           ? ControlLine::Reading::Never
                                                               : ControlLine::Reading::Always;
            QVERIFY(scripted.listen(privatenet::hostAddress()));
            host = scripted.address().toString();
            port = scripted.port();
        }
        QLoggingCategory::setFilterRules(QStringLiteral("linktune.ftp.debug=true"));
        DebugCapture capture(DebugCapture::DebugOnly);
        // Owned as the driver owns it; only the time-out rows wait for the
        // idle time-out.
        auto *owner = new QObject;
        auto *ftp = new QFtp(how == Abandon::IdleTimeout ? IdleRow : QFtp::Timeouts(), owner);
        Recorder rec(ftp);
        // What happens while the owner and with it the client are destroyed.
        bool gone = false;
        bool clientGone = false;
        bool loopRan = false;
        bool spun = false;
        int late = 0;
        QTimer next; // due at the event loop's next pass
        next.setSingleShot(true);
        connect(&next, &QTimer::timeout, this, [&] { loopRan = true; });
        connect(owner, &QObject::destroyed, this, [&] {
            gone = true;
            next.start(0);
        });
        // Emitted once ~QFtp has run: had it run the event loop, the timer
        // would have fired inside it.
        connect(ftp, &QObject::destroyed, this, [&] {
            spun = loopRan;
            clientGone = true;
        });
        auto count = [&] {
            if (gone)
                ++late;
        };
        connect(ftp, &QFtp::commandStarted, this, count);
        connect(ftp, &QFtp::commandFinished, this, count);
        connect(ftp, &QFtp::stateChanged, this, count);

        ftp->connectToHost(host, port);
        ftp->login(QStringLiteral("tq340"), QStringLiteral("pw"));
        const int p = ftp->put(randomBytes(size), QStringLiteral("f.bin"));
        const int q = ftp->close();
        // Given up at the first bytes: a real server takes all of them in
        // less time than a test's polling takes. Times on the scripted
        // server's clock.
        bool acted = false;
        bool finishedBefore = false;
        bool finishedRightAfter = false;
        qint64 abandonedAt = -1;
        qint64 lastProgress = -1;
        connect(ftp, &QFtp::dataTransferProgress, this, [&] {
            count();
            lastProgress = scripted.clock.elapsed();
            if (acted)
                return;
            acted = true;
            abandonedAt = scripted.clock.elapsed();
            finishedBefore = rec.finished(p);
            switch (how) {
            case Abandon::Abort:
                ftp->abort();
                finishedRightAfter = rec.finished(p);
                break;
            case Abandon::Destroy:
                owner->deleteLater();
                break;
            case Abandon::IdleTimeout:
                if (real)
                    pyftpd.pause();
                break;
            case Abandon::ControlLost:
                break;
            }
        });
        QTRY_VERIFY_WITH_TIMEOUT(acted, 10000);
        if (how != Abandon::ControlLost) // that one ends by itself
            QVERIFY(!finishedBefore);

        const QString aborSent = QStringLiteral("-> ABOR, after Telnet IP and Synch");
        switch (how) {
        case Abandon::Abort:
            // The put ends with the server's answer, not before it.
            QVERIFY(!finishedRightAfter);
            QTRY_VERIFY_WITH_TIMEOUT(rec.finished(p), 10000);
            break;
        case Abandon::Destroy:
            QTRY_VERIFY_WITH_TIMEOUT(clientGone, 10000);
            // Gone without a signal and without running the event loop.
            QCOMPARE(late, 0);
            QVERIFY(!spun);
            ftp = nullptr;
            owner = nullptr;
            break;
        case Abandon::IdleTimeout:
            if (real) {
                // Back in time to read the ABOR, as a board that hung for a while.
                QTRY_VERIFY_WITH_TIMEOUT(!capture.containing(aborSent).isEmpty(),
                                         3 * IdleRow.idleMs + 10000);
                QVERIFY(pyftpd.resume());
            }
            QTRY_VERIFY_WITH_TIMEOUT(rec.finished(p), 3 * IdleRow.idleMs + 10000);
            break;
        case Abandon::ControlLost:
            QTRY_VERIFY_WITH_TIMEOUT(rec.finished(p), 10000);
            break;
        }
        if (ftp) {
            QVERIFY(rec.failed(p));
            QCOMPARE(rec.states.last(), int(QFtp::Unconnected));
        }

        const bool toldServer = how != Abandon::ControlLost;
        if (real) {
            QTRY_VERIFY_WITH_TIMEOUT(!pyftpd.lastTransfer(QStringLiteral("f.bin")).isEmpty(),
                                     10000);
            const QString verdict = pyftpd.lastTransfer(QStringLiteral("f.bin"));
            QVERIFY2(verdict.startsWith(QLatin1String("completed=0 ")), qPrintable(verdict));
            QVERIFY2(!verdict.endsWith(QLatin1String("end=eof")), qPrintable(verdict));
            QCOMPARE(pyftpd.commands().contains(QStringLiteral("ABOR")), toldServer);
            QVERIFY(!pyftpd.events().contains(QStringLiteral("RECEIVED f.bin %1").arg(size)));
        } else {
            // The client is done with the server within the bound on the
            // answer to ABOR, counted from when it gave the upload up.
            QTRY_VERIFY_WITH_TIMEOUT(scripted.dataEnded >= 0 && scripted.controlEnded >= 0, 20000);
            const qint64 from =
                how == Abandon::IdleTimeout ? lastProgress + IdleRow.idleMs : abandonedAt;
            const QString times =
                QStringLiteral("from %1 ms: ABOR %2, data ended %3, control ended %4")
                    .arg(from)
                    .arg(scripted.aborArrived)
                    .arg(scripted.dataEnded)
                    .arg(scripted.controlEnded);
            if (how != Abandon::ControlLost) {
                QVERIFY2(scripted.dataEnded - from <= AborBoundMs + EndMarginMs, qPrintable(times));
                QVERIFY2(scripted.controlEnded - from <= AborBoundMs + EndMarginMs,
                         qPrintable(times));
                // ABOR first, then the data connection, then the control one.
                QVERIFY2(scripted.aborArrived >= 0 && scripted.aborArrived <= scripted.dataEnded,
                         qPrintable(times));
                QVERIFY2(scripted.dataEnded <= scripted.controlEnded, qPrintable(times));
            }
            QCOMPARE(scripted.dataEndState, int(TCP_CLOSE)); // a reset, no end of file

            // A server that reads the control connection during the transfer,
            // always or on urgent data, has answered the ABOR while the
            // transfer ran; the others see the reset first. Then the data
            // connection may be read on to its end.
            const bool answered = toldServer && peer != Peer::Deaf;
            const QString abor = QStringLiteral("ABOR");
            if (answered)
                QTRY_VERIFY_WITH_TIMEOUT(scripted.dataEnds.contains(abor), 10000);
            scripted.resumeReading();
            QTRY_VERIFY_WITH_TIMEOUT(scripted.dataEnds.size() == (answered ? 2 : 1), 20000);
            const QStringList ends =
                answered ? QStringList { "ABOR", "reset" } : QStringList { "reset" };
            QCOMPARE(scripted.dataEnds, ends);
            QVERIFY(!scripted.files.contains(QStringLiteral("f.bin")));
            QTRY_COMPARE_WITH_TIMEOUT(scripted.openControl, 0, 10000);
            QCOMPARE(scripted.commands.contains(abor), toldServer);
            // The Telnet Synch's DM is the urgent byte, and the only one.
            if (peer == Peer::UrgentOnly && toldServer)
                QCOMPARE(scripted.urgent, QByteArray("\xf2"));
        }
        QCOMPARE(!capture.containing(aborSent).isEmpty(), toldServer);
        capture.stop();
        QLoggingCategory::setFilterRules(QString());
        if (ftp) {
            QVERIFY(!rec.started(q)); // dropped with the put
            delete owner;
        }
    }

    // An abort that comes once every byte has gone and the data connection
    // was closed in order: the server may have stored the file already. Only
    // its confirmation makes the put a success, and even then the session
    // ends with it: what its handler queues, such as the reboot request,
    // fails saying so and never goes out.
    void abortAfterWholeFileSent_data()
    {
        QTest::addColumn<QByteArray>("answer");
        QTest::addColumn<bool>("stored");
        QTest::addColumn<QString>("said"); // what a failed put says of the file
        QTest::newRow("stored, then the ABOR answered")
            << QByteArray("226 Transfer complete\r\n225 No transfer to abort\r\n") << true
            << QString();
        QTest::newRow("stored, multi-line replies")
            << QByteArray("226-Transfer\r\n226 complete\r\n226-Since you see this\r\n226 ABOR "
                          "succeeded\r\n")
            << true << QString();
        QTest::newRow("aborted after all")
            << QByteArray("426 Transfer aborted\r\n226 Abort successful\r\n") << false
            << "www.bin was not stored";
        QTest::newRow("refused after all")
            << QByteArray("552 Quota exceeded\r\n225 No transfer to abort\r\n") << false
            << "www.bin was not stored";
        // One positive reply may be the ABOR's alone: no confirmation.
        QTest::newRow("one reply only") << QByteArray("226 Abort successful\r\n") << false
                                        << "www.bin is not known to be stored";
    }
    void abortAfterWholeFileSent()
    {
        QFETCH(QByteArray, answer);
        QFETCH(bool, stored);
        QFETCH(QString, said);
        ScriptedServer server;
        server.stor = ScriptedServer::Stor::HoldFinalReply;
        server.aborAnswer = answer;
        QVERIFY(server.listen(privatenet::hostAddress()));
        QLoggingCategory::setFilterRules(QStringLiteral("linktune.ftp.debug=true"));
        DebugCapture capture(DebugCapture::DebugOnly);
        QFtp ftp;
        Recorder rec(&ftp);
        const QByteArray bytes = randomBytes(100 * 1024, 3);
        ftp.connectToHost(server.address().toString(), server.port());
        ftp.login(QStringLiteral("tq340"), QStringLiteral("pw"));
        const int p = ftp.put(bytes, QStringLiteral("www.bin"));
        int reboot = 0;
        // As the upload driver does once the firmware is stored.
        connect(&ftp, &QFtp::commandFinished, this, [&](int id, bool error) {
            if (id == p && !error)
                reboot = ftp.put(QByteArray(), QStringLiteral("reboot"));
        });
        QTRY_VERIFY_WITH_TIMEOUT(server.files.contains(QStringLiteral("www.bin")), 10000);
        ftp.abort();
        QTRY_VERIFY_WITH_TIMEOUT(rec.finished(p), AborBoundMs + 10000);
        capture.stop();
        QLoggingCategory::setFilterRules(QString());

        QCOMPARE(!rec.failed(p), stored);
        QCOMPARE(rec.states.last(), int(QFtp::Unconnected));
        QCOMPARE(server.files.value(QStringLiteral("www.bin")), bytes);
        const QStringList traced = capture.containing(QStringLiteral("was stored whole"));
        QCOMPARE(traced.size(), stored ? 1 : 0);
        if (stored)
            QVERIFY(traced.first().contains(QLatin1String("the session ends with it")));
        QCOMPARE(reboot != 0, stored);
        if (stored) {
            QTRY_VERIFY_WITH_TIMEOUT(rec.finished(reboot), 5000);
            QVERIFY(rec.failed(reboot));
            QVERIFY2(ftp.errorString().contains(QLatin1String("Not connected: the session ended")),
                     qPrintable(ftp.errorString()));
        } else {
            verifySaid(ftp, said);
        }
        QTRY_COMPARE_WITH_TIMEOUT(server.openControl, 0, 5000);
        QVERIFY(!server.commands.contains(QStringLiteral("STOR reboot")));
        QCOMPARE(server.commands.last(), QStringLiteral("ABOR"));
    }

    // A board that writes its flash after the last byte of www.bin says
    // nothing for longer than the idle time-out, then answers the ABOR that
    // the time-out sends. However it answers, the upload driver ends: with
    // Finished only where the board has the file and the reboot request, and
    // otherwise with the firmware's failure, the client saying what became
    // of www.bin.
    void slowBoardDriverEnds_data()
    {
        QTest::addColumn<QByteArray>("answer");
        QTest::addColumn<bool>("closes"); // the board closes instead of answering
        QTest::addColumn<QString>("said"); // empty: Finished
        QTest::newRow("stored, then the ABOR answered")
            << QByteArray("226 Transfer complete\r\n225 No transfer to abort\r\n") << false
            << QString();
        QTest::newRow("aborted after all")
            << QByteArray("426 Transfer aborted\r\n226 Abort successful\r\n") << false
            << "www.bin was not stored";
        QTest::newRow("one reply only") << QByteArray("226 Abort successful\r\n") << false
                                        << "www.bin is not known to be stored";
        QTest::newRow("no answer") << QByteArray() << false << "www.bin is not known to be stored";
        QTest::newRow("control closed instead")
            << QByteArray() << true << "www.bin is not known to be stored";
    }
    void slowBoardDriverEnds()
    {
        QFETCH(QByteArray, answer);
        QFETCH(bool, closes);
        QFETCH(QString, said);
        ScriptedServer server;
        server.stor = ScriptedServer::Stor::HoldFinalReply;
        server.holdName = QStringLiteral("www.bin");
        server.aborAnswer = answer;
        server.closeOnHeldAbor = closes;
        QVERIFY(server.listen(privatenet::hostAddress(), 21));
        QTemporaryDir dir;
        QVERIFY(dir.isValid());
        const QByteArray firmware = randomBytes(200 * 1024, 5);
        QFile f(dir.filePath(QStringLiteral("www.bin")));
        QVERIFY(f.open(QIODevice::WriteOnly) && f.write(firmware) == firmware.size());
        f.close();

        UI ui(Short);
        ui.host = server.address().toString();
        ui.path = f.fileName();
        ui.password = QStringLiteral("pw");
        QList<int> errors;
        int finished = 0;
        connect(&ui, &UI::error, this, [&](int n) { errors << n; });
        connect(&ui, &UI::command, this, [&](int n) {
            if (n == UI::Finished)
                ++finished;
        });
        Recorder rec(ui.ftp);
        ui.writeBoot();
        QTRY_VERIFY_WITH_TIMEOUT(finished || !errors.isEmpty(), 3 * Short.idleMs + 10000);
        // The session closes after either; then nothing more can come.
        QTRY_COMPARE_WITH_TIMEOUT(server.openControl, 0, 10000);
        QTRY_VERIFY_WITH_TIMEOUT(!rec.states.isEmpty() && rec.states.last() == QFtp::Unconnected,
                                 10000);
        QVERIFY(server.commands.contains(QStringLiteral("ABOR")));
        QCOMPARE(server.files.value(QStringLiteral("www.bin")), firmware);
        if (said.isEmpty()) {
            QCOMPARE(finished, 1);
            QVERIFY(errors.isEmpty());
            QVERIFY(server.files.contains(QStringLiteral("reboot")));
            QCOMPARE(server.files.value(QStringLiteral("reboot")).size(), 0);
            QVERIFY(server.commands.indexOf(QStringLiteral("STOR reboot")) >
                    server.commands.indexOf(QStringLiteral("ABOR")));
        } else {
            QCOMPARE(finished, 0);
            QCOMPARE(errors, QList<int> { UI::FirmwareFailed });
            QVERIFY(!server.commands.contains(QStringLiteral("STOR reboot")));
            verifySaid(*ui.ftp, said);
        }
    }

    // The board resets the control connection (it rebooted) just before the
    // upload is given up, and the client has not seen it yet: neither
    // abort() nor the destructor emits anything, nothing is written through
    // the lost connection, and the data connection still ends with a reset.
    // Where the client still holds an unsent line, its flush finds the loss.
    void controlResetBeforeAbandon_data()
    {
        QTest::addColumn<Abandon>("how");
        QTest::addColumn<bool>("held");
        QTest::newRow("abort") << Abandon::Abort << false;
        QTest::newRow("abort, a line held") << Abandon::Abort << true;
        QTest::newRow("destroyed") << Abandon::Destroy << false;
        QTest::newRow("destroyed, a line held") << Abandon::Destroy << true;
    }
    void controlResetBeforeAbandon()
    {
        QFETCH(Abandon, how);
        QFETCH(bool, held);
        ScriptedServer server;
        server.stor = ScriptedServer::Stor::StallReading;
        QVERIFY(server.listen(privatenet::hostAddress()));
        auto *ftp = new QFtp;
        Recorder rec(ftp);
        bool inside = false;
        QStringList emittedInside;
        auto note = [&](const char *what) {
            return [&, what] {
                if (inside)
                    emittedInside << QString::fromLatin1(what);
            };
        };
        connect(ftp, &QFtp::commandStarted, this, note("commandStarted"));
        connect(ftp, &QFtp::commandFinished, this, note("commandFinished"));
        connect(ftp, &QFtp::stateChanged, this, note("stateChanged"));
        connect(ftp, &QFtp::dataTransferProgress, this, note("dataTransferProgress"));
        ftp->connectToHost(server.address().toString(), server.port());
        ftp->login(QStringLiteral("tq340"), QStringLiteral("pw"));
        const int p = ftp->put(randomBytes(32 * 1024 * 1024), QStringLiteral("f.bin"));
        const int q = ftp->close();
        QTRY_VERIFY_WITH_TIMEOUT(rec.progressCount > 0, 10000);

        QTcpSocket *control = nullptr;
        for (QTcpSocket *s : ftp->findChildren<QTcpSocket *>()) {
            if (s->state() == QAbstractSocket::ConnectedState && s->peerPort() == server.port())
                control = s;
        }
        QVERIFY(control);
        // Reset by the board, and known to the client's kernel, not yet to
        // the client: the event loop does not run until the call.
        server.resetControl();
        QElapsedTimer waited;
        waited.start();
        while (tcpState(int(control->socketDescriptor())) == TCP_ESTABLISHED &&
               waited.elapsed() < 5000)
            QThread::usleep(1000);
        QVERIFY(tcpState(int(control->socketDescriptor())) != TCP_ESTABLISHED);
        if (held)
            control->write("NOOP\r\n"); // a line Qt has not flushed yet

        inside = true;
        if (how == Abandon::Abort)
            ftp->abort();
        else
            delete ftp;
        inside = false;
        QCOMPARE(emittedInside, QStringList());

        if (how == Abandon::Abort) {
            // Reported from the event loop, once.
            QTRY_VERIFY_WITH_TIMEOUT(rec.finished(p), 5000);
            QCOMPARE(rec.log.filter(QStringLiteral("finished %1 ").arg(p)).size(), 1);
            QVERIFY(rec.failed(p));
            verifySaid(*ftp, QStringLiteral("f.bin was not stored whole"));
            QCOMPARE(rec.states.last(), int(QFtp::Unconnected));
            QVERIFY(!rec.started(q));
        }
        QTRY_VERIFY_WITH_TIMEOUT(server.dataEnded >= 0, 5000);
        QCOMPARE(server.dataEndState, int(TCP_CLOSE)); // a reset, no end of file
        if (how == Abandon::Abort)
            delete ftp;
    }

    // Whatever abort() stops, it reports from the event loop, never from
    // inside the call.
    void abortReportsLater_data()
    {
        QTest::addColumn<int>("step"); // 0 connecting, 1 logging in
        QTest::newRow("connecting") << 0;
        QTest::newRow("logging in") << 1;
    }
    void abortReportsLater()
    {
        QFETCH(int, step);
        ScriptedServer server;
        server.passReply.clear(); // the login is never answered
        QVERIFY(server.listen(privatenet::hostAddress()));
        QFtp ftp;
        Recorder rec(&ftp);
        const QString host =
            step == 0 ? privatenet::dropAddress().toString() : server.address().toString();
        const int c = ftp.connectToHost(host, step == 0 ? 21 : server.port());
        const int l = ftp.login(QStringLiteral("tq340"), QStringLiteral("pw"));
        const int running = step == 0 ? c : l;
        QTRY_VERIFY_WITH_TIMEOUT(rec.started(running), 5000);
        if (step == 1)
            QTRY_VERIFY_WITH_TIMEOUT(server.commands.contains(QStringLiteral("PASS pw")), 5000);
        const QStringList before = rec.log;
        const QList<int> statesBefore = rec.states;
        ftp.abort();
        QCOMPARE(rec.log, before);
        QCOMPARE(rec.states, statesBefore);
        QTRY_VERIFY_WITH_TIMEOUT(rec.finished(running), 5000);
        QVERIFY(rec.failed(running));
        QCOMPARE(rec.states.last(), int(QFtp::Unconnected));
        QCOMPARE(rec.log.filter(QStringLiteral("finished %1 ").arg(running)).size(), 1);
        if (step == 0)
            QVERIFY(!rec.started(l)); // dropped by the abort
    }

    // The helper that sees an abandoned upload through is deleted by its
    // parent, as the application does with its children when it quits,
    // before the server has answered: the data connection is reset before
    // the control connection closes, as when the answer comes.
    void farewellDeletedByItsParent()
    {
        ScriptedServer server;
        server.stor = ScriptedServer::Stor::StallReading;
        server.duringTransfer = ControlLine::Reading::Never; // ABOR stays unanswered
        QVERIFY(server.listen(privatenet::hostAddress()));
        auto *ftp = new QFtp;
        Recorder rec(ftp);
        ftp->connectToHost(server.address().toString(), server.port());
        ftp->login(QStringLiteral("tq340"), QStringLiteral("pw"));
        ftp->put(randomBytes(32 * 1024 * 1024), QStringLiteral("f.bin"));
        QTRY_VERIFY_WITH_TIMEOUT(rec.progressCount > 0, 10000);

        const QObjectList before = QCoreApplication::instance()->children();
        delete ftp;
        QObject *helper = nullptr;
        for (QObject *o : QCoreApplication::instance()->children()) {
            if (!before.contains(o) && o->findChildren<QTcpSocket *>().size() == 2)
                helper = o;
        }
        QVERIFY(helper);
        QStringList order;
        int controlAtDataReset = -1;
        for (QTcpSocket *s : helper->findChildren<QTcpSocket *>()) {
            const QString name = s->peerPort() == server.port() ? "control" : "data";
            connect(s, &QAbstractSocket::stateChanged, this,
                    [&, name](QAbstractSocket::SocketState st) {
                        if (st != QAbstractSocket::UnconnectedState)
                            return;
                        order << name;
                        if (name == "data")
                            controlAtDataReset = server.controlState();
                    });
        }
        delete helper;
        QCOMPARE(order, (QStringList { "data", "control" }));
        // The server had not seen the control connection end yet.
        QCOMPARE(controlAtDataReset, int(TCP_ESTABLISHED));
        QTRY_VERIFY_WITH_TIMEOUT(server.dataEnded >= 0 && server.controlEnded >= 0, 5000);
        QCOMPARE(server.dataEndState, int(TCP_CLOSE)); // a reset, no end of file
    }

    void unsafeTextIsNotSent_data()
    {
        QTest::addColumn<QString>("user");
        QTest::addColumn<QString>("password");
        QTest::addColumn<QString>("file");
        QTest::newRow("password") << "tq340"
                                  << "pw\r\nDELE www.bin"
                                  << "f.bin";
        QTest::newRow("user") << "tq340\nDELE x"
                              << "pw"
                              << "f.bin";
        QTest::newRow("file") << "tq340"
                              << "pw"
                              << "f.bin\r\nDELE x";
    }
    void unsafeTextIsNotSent()
    {
        QFETCH(QString, user);
        QFETCH(QString, password);
        QFETCH(QString, file);
        ScriptedServer server;
        QVERIFY(server.listen(QHostAddress::LocalHost));
        QFtp ftp;
        Recorder rec(&ftp);
        ftp.connectToHost(server.address().toString(), server.port());
        const int l = ftp.login(user, password);
        const int p = ftp.put(QByteArray("x"), file);
        QTRY_VERIFY_WITH_TIMEOUT(rec.failed(l) || rec.finished(p), 5000);
        QVERIFY(rec.failed(l) || rec.failed(p));
        QTest::qWait(100);
        for (const QString &c : qAsConst(server.commands))
            QVERIFY2(!c.startsWith(QLatin1String("DELE")), qPrintable(c));
    }
};

LT_PROGRAM_GUILESS_TEST_MAIN(TestQFtp)
#include "tst_qftp.moc"
