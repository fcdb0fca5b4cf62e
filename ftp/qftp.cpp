#include "ftp/qftp.h"

#include <QHostAddress>
#include <QLoggingCategory>
#include <QPointer>
#include <QRegularExpression>
#include <QTcpSocket>
#include <QTimer>

namespace {

Q_LOGGING_CATEGORY(lcFtp, "linktune.ftp", QtWarningMsg)

// One counter for every client in the process, so that an id kept from an
// earlier session never matches a later command.
int lastCommandId = 0;

int connectTimeout = QFtp::ConnectTimeoutMs;
int idleTimeout = QFtp::IdleTimeoutMs;

// A reply line or a multi-line reply beyond these is not an FTP server talking.
constexpr int MaxLineLength = 16 * 1024;
constexpr int MaxReplyLength = 256 * 1024;

// Bytes handed to the data socket at a time; keeps the socket's own buffer
// small instead of copying the whole array into it.
constexpr qint64 ChunkSize = 256 * 1024;

bool isDigit(char c)
{
    return c >= '0' && c <= '9';
}

bool hasLineBreak(const QString &s)
{
    return s.contains(QLatin1Char('\r')) || s.contains(QLatin1Char('\n'));
}

} // namespace

void QFtp::setTimeoutsForTesting(int connectMs, int idleMs)
{
    connectTimeout = connectMs > 0 ? connectMs : ConnectTimeoutMs;
    idleTimeout = idleMs > 0 ? idleMs : IdleTimeoutMs;
}

QFtp::QFtp(QObject *parent)
    : QObject(parent)
    , timer(new QTimer(this))
{
    timer->setSingleShot(true);
    connect(timer, &QTimer::timeout, this, &QFtp::onTimeout);
}

QFtp::~QFtp()
{
    // Nothing may be emitted from here on: the owner is going away.
    timer->stop();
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
    queue.clear();
    if (!running)
        return;
    // The server's view of an interrupted command is unknown; a fresh
    // connection is the only state both sides agree on.
    failAndDrop(QStringLiteral("Aborted"));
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
    if (!self || !running || current.id != id)
        return;

    const bool connected = control && control->state() == QAbstractSocket::ConnectedState &&
        currentState != Unconnected && step == Step::Idle;
    switch (current.kind) {
    case Kind::ConnectToHost:
        dropControl();
        lineBuffer.clear();
        multiCode = 0;
        control = new QTcpSocket(this);
        connect(control, &QAbstractSocket::stateChanged, this,
                [this](QAbstractSocket::SocketState s) { onControlStateChanged(int(s)); });
        connect(control, &QAbstractSocket::connected, this, &QFtp::onControlConnected);
        connect(control, &QIODevice::readyRead, this, &QFtp::onControlReadyRead);
        connect(control, &QAbstractSocket::disconnected, this, &QFtp::onControlLost);
        connect(control, &QAbstractSocket::errorOccurred, this, &QFtp::onControlLost);
        step = Step::TcpConnect;
        armTimer(connectTimeout);
        control->connectToHost(current.host, current.port);
        break;
    case Kind::Login:
        if (!connected) {
            finishCurrent(true, QStringLiteral("Not connected"));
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
            finishCurrent(true, QStringLiteral("Not connected"));
            return;
        }
        if (current.file.isEmpty() || hasLineBreak(current.file)) {
            finishCurrent(true, QStringLiteral("Invalid file name"));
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
            if (self && running && current.id == id)
                finishCurrent(false);
            return;
        }
        setState(Closing);
        if (!self || !running || current.id != id)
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
    running = false;
    step = Step::Idle;
    current = Command(); // frees the uploaded bytes
    if (failed) {
        lastError = why;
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
    setState(s);
    if (self && running && current.id == id)
        finishCurrent(false);
}

void QFtp::fail(const QString &why)
{
    dropData();
    finishCurrent(true, why);
}

void QFtp::failAndDrop(const QString &why)
{
    const int id = current.id;
    dropData();
    dropControl();
    QPointer<QFtp> self(this);
    setState(Unconnected);
    if (self && running && current.id == id)
        finishCurrent(true, why);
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
    armTimer(idleTimeout);
    control->write(line + "\r\n");
}

void QFtp::armTimer(int ms)
{
    timer->start(ms);
}

void QFtp::onTimeout()
{
    if (!running)
        return;
    if (step == Step::Quit) {
        dropControl();
        setState(Unconnected);
        if (running)
            finishCurrent(false);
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
    step = Step::Greeting;
    armTimer(idleTimeout);
}

void QFtp::onControlReadyRead()
{
    QTcpSocket *sock = control;
    if (!sock)
        return;
    QPointer<QFtp> self(this);
    lineBuffer += sock->readAll();
    for (;;) {
        const int nl = lineBuffer.indexOf('\n');
        if (nl < 0)
            break;
        QByteArray line = lineBuffer.left(nl);
        lineBuffer.remove(0, nl + 1);
        if (line.endsWith('\r'))
            line.chop(1);
        handleLine(line);
        // A handler may have dropped the connection or the client itself.
        if (!self || control != sock)
            return;
    }
    if (lineBuffer.size() > MaxLineLength)
        failAndDrop(QStringLiteral("Reply line too long"));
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
        if (self && running && current.id == id)
            finishCurrent(false);
        return;
    }
    const QString why = sock->error() == QAbstractSocket::UnknownSocketError
        ? QStringLiteral("Connection closed")
        : sock->errorString();
    if (running) {
        failAndDrop(why);
    } else {
        dropControl();
        setState(Unconnected);
    }
}

void QFtp::handleLine(const QByteArray &line)
{
    qCDebug(lcFtp).noquote() << "<-" << line;
    const bool coded = line.size() >= 3 && isDigit(line[0]) && isDigit(line[1]) && isDigit(line[2]);
    const int code = coded ? line.left(3).toInt() : 0;
    if (multiCode) {
        // Only "ddd " with the opening code ends it; other lines, even ones
        // that start with digits, belong to the text.
        const bool last = coded && code == multiCode && (line.size() == 3 || line[3] == ' ');
        multiText += QLatin1Char('\n') + QString::fromUtf8(last ? line.mid(4) : line);
        if (multiText.size() > MaxReplyLength) {
            failAndDrop(QStringLiteral("Reply too long"));
            return;
        }
        if (last) {
            const int c = multiCode;
            multiCode = 0;
            handleReply(c, multiText);
        }
        return;
    }
    if (!coded)
        return; // not a reply; nothing to act on
    if (line.size() > 3 && line[3] == '-') {
        multiCode = code;
        multiText = QString::fromUtf8(line.mid(4));
        return;
    }
    handleReply(code, QString::fromUtf8(line.mid(4)));
}

void QFtp::handleReply(int code, const QString &text)
{
    if (!running || step == Step::Idle || step == Step::TcpConnect) {
        // Unasked: only the announcement that the server is going away matters.
        if (code == 421) {
            dropControl();
            setState(Unconnected);
        }
        return;
    }
    armTimer(idleTimeout);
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
            step = Step::Idle;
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
            step = Step::Idle;
            finishInState(LoggedIn);
        } else {
            step = Step::Idle;
            fail(QStringLiteral("Login refused: ") + text);
        }
        return;
    case Step::Quit:
        dropControl(true);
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
            step = Step::Idle;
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
            step = Step::Idle;
            fail(QStringLiteral("PASV refused: ") + text);
            return;
        }
        if (!openDataConnection(text)) {
            step = Step::Idle;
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
                step = Step::Idle;
                fail(QStringLiteral("Transfer ended before every byte was sent"));
                return;
            }
            step = Step::Idle;
            dropData();
            finishCurrent(false);
            return;
        }
        step = Step::Idle;
        fail(QStringLiteral("Upload refused: ") + text);
        return;
    default:
        return;
    }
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
    armTimer(idleTimeout);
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
    armTimer(idleTimeout);
    const int id = current.id;
    QPointer<QFtp> self(this);
    emit dataTransferProgress(writtenBytes, current.data.size());
    if (!self || !running || current.id != id)
        return;
    writeMoreData();
}

void QFtp::onDataClosed()
{
    if (!data || step != Step::Stor)
        return;
    if (closeRequested && data->bytesToWrite() == 0) {
        // Qt closes only after its buffer went out: everything reached the kernel.
        if (writtenBytes != queuedBytes) {
            writtenBytes = queuedBytes;
            const int id = current.id;
            QPointer<QFtp> self(this);
            emit dataTransferProgress(writtenBytes, current.data.size());
            if (!self || !running || current.id != id)
                return;
        }
        return;
    }
    failAndDrop(QStringLiteral("Data connection closed before the upload was complete"));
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
    if (s->bytesToWrite() == 0 && s->state() == QAbstractSocket::ConnectedState)
        s->disconnectFromHost();
    s->abort();
    s->deleteLater();
}

void QFtp::dropControl(bool graceful)
{
    if (!control)
        return;
    QTcpSocket *s = control;
    control = nullptr;
    lineBuffer.clear();
    multiCode = 0;
    s->disconnect(this);
    if (graceful)
        s->disconnectFromHost();
    s->abort();
    s->deleteLater();
}
