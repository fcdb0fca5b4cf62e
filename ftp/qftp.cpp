#include "ftp/qftp.h"

#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QHostAddress>
#include <QLoggingCategory>
#include <QPointer>
#include <QRegularExpression>
#include <QSignalBlocker>
#include <QTcpSocket>
#include <QTimer>

#ifdef Q_OS_WIN
#ifndef NOMINMAX
#define NOMINMAX // MSVC's windows.h would make min and max macros, breaking std::max
#endif
#include <winsock2.h>
#else
#include <sys/socket.h>
#endif

namespace {

Q_LOGGING_CATEGORY(lcFtp, "linktune.ftp", QtWarningMsg)

// One counter for every client in the process, so that an id kept from an
// earlier session never matches a later command.
int lastCommandId = 0;

// Bytes handed to the data socket at a time; keeps the socket's own buffer
// small instead of copying the whole array into it.
constexpr qint64 ChunkSize = 256 * 1024;

// How long an upload that is given up waits for the server's answer to ABOR
// before its connections are cut regardless. Many servers never read the
// control connection during a transfer, and a board that allows one session
// refuses the next until this one has ended.
constexpr int AborAnswerMs = 2000;

bool hasLineBreak(const QString &s)
{
    return s.contains(QLatin1Char('\r')) || s.contains(QLatin1Char('\n'));
}

// Makes the coming close of s a reset instead of an orderly end. In stream
// mode an orderly close of the data connection is the end of the file, so a
// transfer that is given up must never end that way.
void resetOnClose(QTcpSocket *s)
{
    const qintptr fd = s->socketDescriptor();
    if (fd == -1)
        return;
    linger l;
    l.l_onoff = 1;
    l.l_linger = 0;
#ifdef Q_OS_WIN
    ::setsockopt(SOCKET(fd), SOL_SOCKET, SO_LINGER, reinterpret_cast<const char *>(&l), sizeof l);
#else
    ::setsockopt(int(fd), SOL_SOCKET, SO_LINGER, &l, sizeof l);
#endif
}

enum class Synch { Sent, NotSent, Lost };

// Interrupts the transfer the way RFC 959 asks: Telnet IP, then the Telnet
// Synch (IAC DM, the DM sent as urgent data), then ABOR in band. A server
// busy with the data connection that only watches for urgent data on the
// control connection (vsftpd's asynchronous ABOR) takes the command during
// the transfer, and servers that read the control connection anyway (inline
// urgent data or not) get the same line. An ABOR line sent urgent itself is
// answered "500 Unknown command" by both vsftpd and pure-ftpd. NotSent when
// nothing could go out so (the caller then writes the command alone), Lost
// when the flush found the connection gone.
Synch sendAborSynch(QTcpSocket *s)
{
    // Whatever Qt still holds must not be overtaken.
    s->flush();
    if (s->state() != QAbstractSocket::ConnectedState)
        return Synch::Lost;
    const qintptr fd = s->socketDescriptor();
    if (fd == -1 || s->bytesToWrite() > 0)
        return Synch::NotSent;
    // IAC IP IAC DM: the last byte of a send with MSG_OOB is the urgent one.
    static const char synch[] = "\xff\xf4\xff\xf2";
    const int size = int(sizeof synch) - 1;
#ifdef Q_OS_WIN
    const int sent = ::send(SOCKET(fd), synch, size, MSG_OOB);
#else
    const ssize_t sent = ::send(int(fd), synch, size_t(size), MSG_OOB | MSG_NOSIGNAL);
#endif
    if (sent <= 0)
        return Synch::NotSent;
    s->write(QByteArray(synch + sent, size - int(sent)) + "ABOR\r\n");
    return Synch::Sent;
}

// Sees an abandoned upload through after its client has gone: ABOR is on its
// way, and only once the server has answered it (or the answer is overdue)
// is the data connection reset and the control connection closed. A reset
// that came first could be read as the end of the file by a server still
// busy with the data, before it has seen the ABOR.
class Farewell : public QObject
{
public:
    Farewell(QTcpSocket *controlSocket, QTcpSocket *dataSocket, const FtpReplyReader &halfRead,
             const AborReplies &answered, const QDeadlineTimer &due, const QString &fileName)
        : control(controlSocket)
        , data(dataSocket)
        , reader(halfRead)
        , replies(answered)
        , file(fileName)
    {
        control->setParent(this);
        data->setParent(this);
        connect(control, &QIODevice::readyRead, this, &Farewell::onReadyRead);
        connect(control, &QAbstractSocket::disconnected, this,
                [this] { finish("connection lost"); });
        connect(control, &QAbstractSocket::errorOccurred, this,
                [this] { finish("connection lost"); });
        auto *timer = new QTimer(this);
        timer->setSingleShot(true);
        connect(timer, &QTimer::timeout, this, [this] { finish("no answer to ABOR"); });
        timer->start(int(qMax<qint64>(0, due.remainingTime())));
        if (control->bytesAvailable() > 0)
            QMetaObject::invokeMethod(
                this, [this] { onReadyRead(); }, Qt::QueuedConnection);
    }
    // Deleted by its parent, the application, before the answer came: the
    // sockets would go as children, in the order they were adopted.
    ~Farewell() override
    {
        if (!done)
            cut("the application quit first");
    }

private:
    void onReadyRead()
    {
        reader.append(control->readAll());
        QByteArray line;
        FtpReplyReader::Reply reply;
        while (reader.nextLine(&line)) {
            if (!reader.addLine(line, &reply))
                continue;
            switch (replies.add(reply.code)) {
            case AborReplies::Outcome::Pending:
                break;
            case AborReplies::Outcome::Stored:
                finish("stored whole before the abort took effect");
                return;
            case AborReplies::Outcome::NotStored:
                finish("aborted, not stored");
                return;
            }
        }
        if (reader.fault() != FtpReplyReader::Fault::None)
            finish("unreadable reply");
    }
    void finish(const char *how)
    {
        if (done)
            return;
        cut(how);
        deleteLater();
    }
    void cut(const char *how)
    {
        done = true;
        qCDebug(lcFtp).noquote() << "abandoned upload of" << file << "ended:" << how;
        control->disconnect(this);
        data->abort(); // a reset, set up before this object was made; then the close
        control->abort();
    }

    QTcpSocket *control;
    QTcpSocket *data;
    FtpReplyReader reader;
    AborReplies replies;
    QString file;
    bool done = false;
};

} // namespace

QFtp::QFtp(QObject *parent)
    : QFtp(Timeouts(), parent)
{
}

QFtp::QFtp(const Timeouts &t, QObject *parent)
    : QObject(parent)
    , timeouts(t)
    , timer(new QTimer(this))
{
    timer->setSingleShot(true);
    connect(timer, &QTimer::timeout, this, &QFtp::onTimeout);
}

QFtp::~QFtp()
{
    // Nothing may be emitted from here on: the owner is going away.
    timer->stop();
    if (running && (step == Step::Stor || step == Step::Abor))
        abandonStor();
    dropData();
    dropControl();
}

int QFtp::connectToHost(const QString &host, quint16 port)
{
    Command c;
    c.kind = Kind::ConnectToHost;
    c.host = host;
    c.port = port;
    return enqueue(c);
}

int QFtp::login(const QString &user, const QString &password)
{
    Command c;
    c.kind = Kind::Login;
    c.user = user;
    c.password = password;
    return enqueue(c);
}

int QFtp::put(const QByteArray &bytes, const QString &file, TransferType)
{
    Command c;
    c.kind = Kind::Put;
    c.data = bytes;
    c.file = file;
    return enqueue(c);
}

int QFtp::close()
{
    Command c;
    c.kind = Kind::Close;
    return enqueue(c);
}

void QFtp::abort()
{
    if (!running && queue.isEmpty())
        return;
    queue.clear(); // they never start, and no signal tells of them
    if (!running || step == Step::Ended)
        return;
    if (step == Step::Abor) {
        // Begun by the idle time-out: the session now ends with the put.
        aborByCaller = true;
        return;
    }
    if (step == Step::Stor && controlConnected()) {
        beginAbor(QStringLiteral("Aborted"), true);
        return;
    }
    // The server's view of an interrupted command is unknown; a fresh
    // connection is the only state both sides agree on.
    failLater(failure(QStringLiteral("Aborted")));
}

bool QFtp::controlConnected() const
{
    return control && control->state() == QAbstractSocket::ConnectedState;
}

bool QFtp::wholeFileSent() const
{
    // Qt closes the data connection in order only once its buffer went out.
    return closeRequested && writtenBytes == current.data.size() &&
        (!data || data->state() == QAbstractSocket::UnconnectedState);
}

void QFtp::beginAbor(const QString &why, bool byCaller)
{
    // The server is told first; the data connection is reset only once it
    // has answered or the answer is overdue (see handleAborReply).
    aborWhy = why;
    aborByCaller = byCaller;
    if (!sendAbor()) {
        failLater(
            failure(why + QStringLiteral("; the control connection was lost as ABOR went out")));
        return;
    }
    if (data) {
        data->disconnect(this);
        resetOnClose(data);
    }
    step = Step::Abor;
    timer->start(AborAnswerMs);
}

int QFtp::enqueue(Command cmd)
{
    cmd.id = ++lastCommandId;
    queue.append(cmd);
    scheduleNext();
    return cmd.id;
}

void QFtp::scheduleNext()
{
    if (running || startPosted || queue.isEmpty())
        return;
    // Always from the event loop: a command queued inside a commandFinished
    // handler starts only after that handler has returned.
    startPosted = true;
    QMetaObject::invokeMethod(
        this,
        [this] {
            startPosted = false;
            startNext();
        },
        Qt::QueuedConnection);
}

void QFtp::startNext()
{
    // A handler that spins the event loop must not see the next command
    // start inside it; finishCurrent() schedules it again afterwards.
    if (running || finishing || queue.isEmpty())
        return;
    current = queue.takeFirst();
    running = true;
    const int id = current.id;
    QPointer<QFtp> self(this);
    emit commandStarted(id);
    if (!self || !stillRunning(id))
        return;

    const bool connected = control && control->state() == QAbstractSocket::ConnectedState &&
        currentState != Unconnected && step == Step::Idle;
    const QString notConnected = sessionEndedWhy.isEmpty()
        ? QStringLiteral("Not connected")
        : QStringLiteral("Not connected: the session ended: ") + sessionEndedWhy;
    switch (current.kind) {
    case Kind::ConnectToHost:
        dropControl();
        reader.clear();
        sessionEndedWhy.clear();
        control = new QTcpSocket(this);
        connect(control, &QAbstractSocket::stateChanged, this,
                [this](QAbstractSocket::SocketState s) { onControlStateChanged(int(s)); });
        connect(control, &QAbstractSocket::connected, this, &QFtp::onControlConnected);
        connect(control, &QIODevice::readyRead, this, &QFtp::onControlReadyRead);
        connect(control, &QAbstractSocket::disconnected, this, &QFtp::onControlLost);
        connect(control, &QAbstractSocket::errorOccurred, this, &QFtp::onControlLost);
        step = Step::TcpConnect;
        armTimer(timeouts.connectMs);
        control->connectToHost(current.host, current.port);
        break;
    case Kind::Login:
        if (!connected) {
            finishCurrent(true, notConnected);
            return;
        }
        if (hasLineBreak(current.user) || hasLineBreak(current.password)) {
            finishCurrent(true, QStringLiteral("Line break in the user name or password"));
            return;
        }
        step = Step::User;
        sendLine("USER " + current.user.toUtf8());
        break;
    case Kind::Put:
        if (!connected) {
            finishCurrent(true, failure(notConnected));
            return;
        }
        if (current.file.isEmpty() || hasLineBreak(current.file)) {
            finishCurrent(true, failure(QStringLiteral("Invalid file name")));
            return;
        }
        queuedBytes = writtenBytes = 0;
        dataConnected = transferAllowed = closeRequested = false;
        step = Step::Type;
        sendLine("TYPE I");
        break;
    case Kind::Close:
        if (!connected) {
            dropControl();
            setState(Unconnected);
            if (self && stillRunning(id))
                finishCurrent(false);
            return;
        }
        setState(Closing);
        if (!self || !stillRunning(id))
            return;
        step = Step::Quit;
        sendLine("QUIT");
        break;
    }
}

void QFtp::finishCurrent(bool failed, const QString &why)
{
    timer->stop();
    const int id = current.id;
    const bool put = current.kind == Kind::Put;
    running = false;
    step = Step::Idle;
    current = Command(); // frees the uploaded bytes
    if (failed) {
        lastError = why;
        if (put)
            lastPutVerdict = failingPutVerdict;
        queue.clear();
        qCDebug(lcFtp) << "command" << id << "failed:" << why;
    }
    QPointer<QFtp> self(this);
    ++finishing;
    emit commandFinished(id, failed);
    if (!self)
        return;
    --finishing;
    scheduleNext();
}

void QFtp::finishInState(State s)
{
    // A stateChanged handler may abort the command or delete the client.
    QPointer<QFtp> self(this);
    const int id = current.id;
    step = Step::Idle;
    setState(s);
    if (self && stillRunning(id))
        finishCurrent(false);
}

bool QFtp::stillRunning(int id) const
{
    return running && current.id == id && step != Step::Ended;
}

QFtp::PutVerdict QFtp::verdict() const
{
    if (step != Step::Stor && step != Step::Abor)
        return PutVerdict::NotStored; // STOR has not gone out
    // Once it went out, a file whose every byte had gone (an empty one at
    // once) may be whole on the server; any other is not.
    const bool whole = step == Step::Abor ? aborReplies.wholeFileSent() : wholeFileSent();
    return whole || current.data.isEmpty() ? PutVerdict::NotKnown : PutVerdict::NotStoredWhole;
}

QString QFtp::failure(const QString &why, std::optional<PutVerdict> verdict)
{
    if (!running || current.kind != Kind::Put)
        return why;
    failingPutVerdict = verdict.value_or(this->verdict());
    QString what = QStringLiteral(" is not known to be stored");
    if (failingPutVerdict == PutVerdict::NotStored)
        what = QStringLiteral(" was not stored");
    else if (failingPutVerdict == PutVerdict::NotStoredWhole)
        what = QStringLiteral(" was not stored whole");
    return why + QStringLiteral("; ") + current.file + what;
}

void QFtp::fail(const QString &why, std::optional<PutVerdict> verdict)
{
    const QString text = failure(why, verdict);
    dropData();
    finishCurrent(true, text);
}

void QFtp::failAndDrop(const QString &why, std::optional<PutVerdict> verdict)
{
    const int id = current.id;
    const QString text = failure(why, verdict);
    if (step == Step::Stor)
        abandonStor();
    dropData();
    dropControl();
    sessionEndedWhy = text;
    QPointer<QFtp> self(this);
    setState(Unconnected);
    if (self && stillRunning(id))
        finishCurrent(true, text);
}

void QFtp::failLater(const QString &why)
{
    dropData(); // a reset, never the orderly end of a file
    dropControl();
    sessionEndedWhy = why;
    endedWhy = why;
    step = Step::Ended;
    timer->start(0);
}

void QFtp::setState(State s)
{
    if (s == currentState)
        return;
    currentState = s;
    emit stateChanged(int(s));
}

void QFtp::sendLine(const QByteArray &line, bool secret)
{
    qCDebug(lcFtp).noquote() << "->" << (secret ? QByteArray("PASS <hidden>") : line);
    armTimer(timeouts.idleMs);
    control->write(line + "\r\n");
}

bool QFtp::sendAbor()
{
    qCDebug(lcFtp).noquote() << "-> ABOR, after Telnet IP and Synch";
    // What the server says from now on is read against what had gone.
    aborReplies = AborReplies(wholeFileSent());
    aborDue.setRemainingTime(AborAnswerMs);
    // A flush that finds the connection lost tells it at once through the
    // socket's signals, whose handlers would end the command here, inside
    // abort() or the destructor. The socket's state tells it instead.
    const QSignalBlocker quiet(control);
    const Synch synch = sendAborSynch(control);
    if (synch == Synch::NotSent)
        control->write("ABOR\r\n");
    // Into the kernel now: the socket may be closed next, and closing throws
    // away whatever Qt still holds.
    if (synch != Synch::Lost)
        control->flush();
    if (control->state() == QAbstractSocket::ConnectedState)
        return true;
    qCDebug(lcFtp) << "control connection lost as ABOR went out";
    return false;
}

void QFtp::abandonStor()
{
    // ABOR first, unless beginAbor() sent it already. Where the connection
    // is gone, or goes on the way, nobody is left to tell.
    const bool told = controlConnected() && (step == Step::Abor || sendAbor());
    if (!told) {
        dropData(); // a reset at least is no end of file
        return;
    }
    if (!data)
        return; // dropControl() closes after the ABOR went out
    resetOnClose(data);
    QTcpSocket *c = control;
    QTcpSocket *d = data;
    control = nullptr;
    data = nullptr;
    c->disconnect(this);
    d->disconnect(this);
    // A reply already half read goes on where it stopped.
    auto *farewell = new Farewell(c, d, reader, aborReplies, aborDue, current.file);
    reader.clear();
    // Freed with the application at the latest, if its loop never runs again.
    if (QCoreApplication *app = QCoreApplication::instance()) {
        if (app->thread() == thread())
            farewell->setParent(app);
    }
}

void QFtp::armTimer(int ms)
{
    timer->start(ms);
}

void QFtp::onTimeout()
{
    if (!running)
        return;
    const int id = current.id;
    QPointer<QFtp> self(this);
    if (step == Step::Ended) {
        setState(Unconnected);
        if (self && running && current.id == id)
            finishCurrent(true, endedWhy);
        return;
    }
    if (step == Step::Quit) {
        dropControl();
        setState(Unconnected);
        if (self && stillRunning(id))
            finishCurrent(false);
        return;
    }
    if (step == Step::Abor) {
        failAndDrop(aborWhy + QStringLiteral("; the server did not answer ABOR in time"));
        return;
    }
    if (step == Step::Stor && controlConnected()) {
        // Given up like an abort: the server must learn that the file is
        // not whole.
        beginAbor(QStringLiteral("Server stopped answering"), false);
        return;
    }
    failAndDrop(step == Step::TcpConnect ? QStringLiteral("Connection timed out")
                                         : QStringLiteral("Server stopped answering"));
}

void QFtp::onControlStateChanged(int socketState)
{
    if (socketState == QAbstractSocket::HostLookupState)
        setState(HostLookup);
    else if (socketState == QAbstractSocket::ConnectingState)
        setState(Connecting);
}

void QFtp::onControlConnected()
{
    if (step != Step::TcpConnect)
        return;
    // Short commands such as ABOR leave at once, not after the last reply.
    control->setSocketOption(QAbstractSocket::LowDelayOption, 1);
    step = Step::Greeting;
    armTimer(timeouts.idleMs);
}

void QFtp::onControlReadyRead()
{
    QTcpSocket *sock = control;
    if (!sock)
        return;
    QPointer<QFtp> self(this);
    reader.append(sock->readAll());
    QByteArray line;
    FtpReplyReader::Reply reply;
    while (reader.nextLine(&line)) {
        qCDebug(lcFtp).noquote() << "<-" << line;
        if (reader.addLine(line, &reply))
            handleReply(reply.code, reply.text);
        // A handler may have dropped the connection or the client itself.
        if (!self || control != sock)
            return;
    }
    switch (reader.fault()) {
    case FtpReplyReader::Fault::None:
        break;
    case FtpReplyReader::Fault::LineTooLong:
        failAndDrop(QStringLiteral("Reply line too long"));
        break;
    case FtpReplyReader::Fault::ReplyTooLong:
        failAndDrop(QStringLiteral("Reply too long"));
        break;
    }
}

void QFtp::onControlLost()
{
    QTcpSocket *sock = control;
    if (!sock)
        return;
    QPointer<QFtp> self(this);
    // What the server said before it closed still counts ("421 ..." and FIN).
    if (sock->bytesAvailable() > 0) {
        onControlReadyRead();
        if (!self || control != sock)
            return;
    }
    if (running && step == Step::Quit) {
        const int id = current.id;
        dropControl();
        setState(Unconnected);
        if (self && stillRunning(id))
            finishCurrent(false);
        return;
    }
    QString why = sock->error() == QAbstractSocket::UnknownSocketError
        ? QStringLiteral("Connection closed")
        : sock->errorString();
    if (running && step == Step::Abor)
        why = aborWhy +
            QStringLiteral("; the control connection was lost before the server "
                           "answered ABOR (") +
            why + QLatin1Char(')');
    // Read before the sockets go, while it is still known what had gone.
    const PutVerdict stored = verdict();
    // Nothing, not even ABOR, can be sent on it any more; the data
    // connection is reset before it is dropped.
    dropData();
    dropControl();
    if (running) {
        failAndDrop(why, stored);
    } else {
        sessionEndedWhy = why;
        setState(Unconnected);
    }
}

void QFtp::handleReply(int code, const QString &text)
{
    if (!running || step == Step::Idle || step == Step::TcpConnect) {
        // Unasked: only the announcement that the server is going away matters.
        if (code == 421) {
            dropControl();
            sessionEndedWhy = QStringLiteral("Server closing: ") + text;
            setState(Unconnected);
        }
        return;
    }
    if (step == Step::Abor) {
        // The answer's bound stands, whatever comes meanwhile.
        handleAborReply(code);
        return;
    }
    armTimer(timeouts.idleMs);
    if (code == 421 && step != Step::Quit) {
        failAndDrop(QStringLiteral("Server closing: ") + text);
        return;
    }
    const int kind = code / 100;
    switch (step) {
    case Step::Greeting:
        if (kind == 1)
            return;
        if (kind == 2) {
            finishInState(Connected);
        } else {
            failAndDrop(QStringLiteral("Server refused the connection: ") + text);
        }
        return;
    case Step::User:
    case Step::Pass:
        if (kind == 1)
            return;
        if (code == 331 && step == Step::User) {
            step = Step::Pass;
            sendLine("PASS " + current.password.toUtf8(), true);
        } else if (kind == 2) {
            finishInState(LoggedIn);
        } else {
            fail(QStringLiteral("Login refused: ") + text);
        }
        return;
    case Step::Quit:
        dropControl();
        finishInState(Unconnected);
        return;
    default:
        handlePutReply(code, text);
        return;
    }
}

void QFtp::handlePutReply(int code, const QString &text)
{
    const int kind = code / 100;
    switch (step) {
    case Step::Type:
        if (kind == 1)
            return;
        if (kind != 2) {
            fail(QStringLiteral("TYPE refused: ") + text);
            return;
        }
        step = Step::Pasv;
        sendLine("PASV");
        return;
    case Step::Pasv:
        if (kind == 1)
            return;
        if (code != 227) {
            fail(QStringLiteral("PASV refused: ") + text);
            return;
        }
        if (!openDataConnection(text)) {
            fail(QStringLiteral("Unreadable PASV reply: ") + text);
            return;
        }
        step = Step::Allo;
        sendLine("ALLO " + QByteArray::number(current.data.size()));
        return;
    case Step::Allo:
        // Many servers do not know ALLO (202, 502, ...); the upload goes on.
        if (kind == 1)
            return;
        step = Step::Stor;
        sendLine("STOR " + current.file.toUtf8());
        return;
    case Step::Stor:
        if (kind == 1) {
            if (code == 110)
                return; // restart marker, not the start of the transfer
            transferAllowed = true;
            writeMoreData();
            return;
        }
        if (kind == 2) {
            // The server answers 226 to a truncated upload as well; only our
            // own count tells a whole file from a part of it.
            if (!transferAllowed || writtenBytes != current.data.size() || !closeRequested) {
                fail(QStringLiteral("Transfer ended before every byte was sent"));
                return;
            }
            dropData();
            finishCurrent(false);
            return;
        }
        // Its word, but a server may keep the part that came before it.
        fail(QStringLiteral("Upload refused: ") + text,
             writtenBytes > 0 && writtenBytes < current.data.size() ? PutVerdict::NotStoredWhole
                                                                    : PutVerdict::NotStored);
        return;
    default:
        return;
    }
}

void QFtp::handleAborReply(int code)
{
    switch (aborReplies.add(code)) {
    case AborReplies::Outcome::Pending:
        return;
    case AborReplies::Outcome::NotStored:
        // Nothing is left that needs this connection.
        failAndDrop(aborWhy,
                    aborReplies.wholeFileSent() ? PutVerdict::NotStored
                                                : PutVerdict::NotStoredWhole);
        return;
    case AborReplies::Outcome::Stored:
        break;
    }
    // The file had gone whole, its data connection closed in order, before
    // the server read the ABOR, and the server has answered both.
    const int id = current.id;
    dropData();
    // Given up by the idle time-out alone, the server is back at its prompt:
    // the session goes on, and what is queued next (the reboot request) runs.
    const bool goesOn = !aborByCaller && controlConnected();
    qCDebug(lcFtp).noquote() << current.file
                             << "was stored whole before the abort took effect; the session"
                             << (goesOn ? "goes on" : "ends with it");
    if (goesOn) {
        finishCurrent(false);
        return;
    }
    // The caller stopped the session: it ends with the put, and what comes
    // after it fails for want of a connection.
    sessionEndedWhy =
        QStringLiteral("aborted once ") + current.file + QStringLiteral(" was stored");
    dropControl();
    QPointer<QFtp> self(this);
    setState(Unconnected);
    if (self && stillRunning(id))
        finishCurrent(false);
}

bool QFtp::openDataConnection(const QString &reply)
{
    // "227 Entering Passive Mode (h1,h2,h3,h4,p1,p2)", with or without the
    // parentheses; the first six numbers in a row, each 0..255.
    static const QRegularExpression six(
        QStringLiteral("(?<!\\d)(\\d{1,3})\\s*,\\s*(\\d{1,3})\\s*,\\s*(\\d{1,3})\\s*,\\s*(\\d{1,3})"
                       "\\s*,\\s*(\\d{1,3})\\s*,\\s*(\\d{1,3})(?!\\d)"));
    auto it = six.globalMatch(reply);
    while (it.hasNext()) {
        const QRegularExpressionMatch m = it.next();
        int n[6];
        bool ok = true;
        for (int i = 0; i < 6; ++i) {
            n[i] = m.captured(i + 1).toInt();
            ok = ok && n[i] <= 255;
        }
        const int port = n[4] * 256 + n[5];
        if (!ok || port == 0)
            continue;
        // Only the port is taken: the data connection goes to the host we
        // are talking to, whatever address the server names.
        dropData();
        data = new QTcpSocket(this);
        data->setReadBufferSize(4096); // nothing is read from an upload
        connect(data, &QAbstractSocket::connected, this, &QFtp::onDataConnected);
        connect(data, &QAbstractSocket::bytesWritten, this, &QFtp::onDataBytesWritten);
        connect(data, &QAbstractSocket::disconnected, this, &QFtp::onDataClosed);
        connect(data, &QAbstractSocket::errorOccurred, this, &QFtp::onDataError);
        data->connectToHost(control->peerAddress(), quint16(port));
        return true;
    }
    return false;
}

void QFtp::onDataConnected()
{
    dataConnected = true;
    armTimer(timeouts.idleMs);
    writeMoreData();
}

void QFtp::writeMoreData()
{
    if (!data || step != Step::Stor || !transferAllowed || !dataConnected || closeRequested)
        return;
    const qint64 total = current.data.size();
    while (queuedBytes < total && data->bytesToWrite() < ChunkSize) {
        const qint64 n = qMin(ChunkSize, total - queuedBytes);
        const qint64 w = data->write(current.data.constData() + queuedBytes, n);
        if (w <= 0) {
            failAndDrop(QStringLiteral("Data connection write failed"));
            return;
        }
        queuedBytes += w;
    }
    if (queuedBytes == total) {
        // Graceful close: Qt sends what is still buffered, then the FIN that
        // tells the server the file is complete.
        closeRequested = true;
        data->disconnectFromHost();
    }
}

void QFtp::onDataBytesWritten(qint64 n)
{
    if (step != Step::Stor)
        return;
    writtenBytes += n;
    armTimer(timeouts.idleMs);
    const int id = current.id;
    QPointer<QFtp> self(this);
    emit dataTransferProgress(writtenBytes, current.data.size());
    if (!self || !stillRunning(id))
        return;
    writeMoreData();
}

void QFtp::onDataClosed()
{
    if (!data || step != Step::Stor)
        return;
    if (!closeRequested || data->bytesToWrite() != 0) {
        failAndDrop(QStringLiteral("Data connection closed before the upload was complete"));
        return;
    }
    // Qt closes only after its buffer went out: everything reached the
    // kernel. The server's final reply ends the put.
    if (writtenBytes != queuedBytes) {
        writtenBytes = queuedBytes;
        emit dataTransferProgress(writtenBytes, current.data.size());
    }
}

void QFtp::onDataError()
{
    if (!data)
        return;
    if (data->error() == QAbstractSocket::RemoteHostClosedError) {
        onDataClosed();
        return;
    }
    if (step != Step::Stor && step != Step::Allo)
        return;
    failAndDrop(QStringLiteral("Data connection failed: ") + data->errorString());
}

void QFtp::dropData()
{
    if (!data)
        return;
    QTcpSocket *s = data;
    data = nullptr;
    s->disconnect(this);
    // Only an upload that went out whole ends with an orderly close, and
    // then Qt has closed the socket itself; any other end is a reset.
    resetOnClose(s);
    s->abort();
    s->deleteLater();
}

void QFtp::dropControl()
{
    if (!control)
        return;
    QTcpSocket *s = control;
    control = nullptr;
    reader.clear();
    s->disconnect(this);
    // What was written last (QUIT, ABOR) must leave before the socket goes.
    s->flush();
    s->abort();
    s->deleteLater();
}
