/*
 * Drives one simboard child process through its line protocol: each command writes one line to its
 * stdin and waits for the next "ok" or "err" line, while readOutput splits stdout into lines and
 * handleLine sorts them into recorded datagrams, connections, per-board state and signals. start
 * must come first, and until the process has printed "ready" every command refuses. Waiting goes
 * through waitUntil, which runs the event loop; that loop is also what delivers the process
 * output, so the recorded state only grows while a wait or the test's own event loop runs.
 */
#include "simboard.h"

#include "privatenet.h"

#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QElapsedTimer>
#include <QFile>
#include <QProcess>
#include <QTest>

namespace {

QByteArray hexOf(const QByteArray &b)
{
    // Encodes one protocol field: empty becomes "-", anything else lower-case hex, e.g. "ab"
    // becomes "6162"; fromHex below reverses both cases.
    return b.isEmpty() ? QByteArray("-") : b.toHex();
}

QByteArray fromHex(const QByteArray &text)
{
    return text == "-" ? QByteArray() : QByteArray::fromHex(text);
}

QByteArray word(const QString &s)
{
    return s.toLatin1();
}

} // namespace

SimBoard::SimBoard(QObject *parent)
    : QObject(parent)
{
}

SimBoard::~SimBoard()
{
    // Disconnecting first keeps readOutput from running during destruction. "quit" and closing
    // stdin ask the process to end, and after 2 s it is killed; the QProcess itself is deleted as
    // a child of this object.
    if (process) {
        process->disconnect(this);
        if (process->state() == QProcess::Running) {
            process->write("quit\n");
            process->closeWriteChannel();
            if (!process->waitForFinished(2000)) {
                process->kill();
                process->waitForFinished(2000);
            }
        }
    }
}

void SimBoard::setSide(const QString &netns, const QStringList &environment)
{
    // Only the next process start reads these, so setting them after a successful start changes
    // nothing.
    sideNetns = netns;
    sideEnvironment = environment;
}

bool SimBoard::start(int timeoutMs)
{
    // A second call starts nothing and reports whether the first one's process has become ready.
    if (process)
        return ready;
    // With no side set the process runs in the board namespace; LT_SIMBOARD_PATH is the program
    // path fixed at build time.
    process = sideNetns.isEmpty()
        ? privatenet::startOnBoardSide(QStringLiteral(LT_SIMBOARD_PATH), {}, this)
        : privatenet::startIn(sideNetns, QStringLiteral(LT_SIMBOARD_PATH), {}, this,
                              sideEnvironment);
    if (!process)
        return false;
    connect(process, &QProcess::readyReadStandardOutput, this, &SimBoard::readOutput);
    // ready is set by handleLine on the "ready" line, which arrives only through readOutput while
    // waitUntil runs the event loop.
    return waitUntil([this] { return ready; }, timeoutMs);
}

bool SimBoard::isRunning() const
{
    // A process that has started but not yet said "ready" does not count, so commands sent before
    // then fail.
    return process && process->state() == QProcess::Running && ready;
}

bool SimBoard::addBoard(const QString &id, quint64 mac, const QHostAddress &address,
                        const QByteArray &payload, quint8 status)
{
    // Steps run in order and stop at the first failure. The MAC goes as bare hex, e.g. 0x1A2B
    // becomes "1a2b". Credentials are always set because "add" leaves them empty; status 0 and an
    // empty payload skip their commands.
    return command("add " + word(id) + ' ' + QByteArray::number(mac, 16) + ' ' +
                   word(address.toString())) &&
        setCredentials(id, kDefaultLogin, kDefaultPassword) &&
        (status == 0 || setStatus(id, status)) && (payload.isEmpty() || setPayload(id, payload));
}

bool SimBoard::setCredentials(const QString &id, const QString &login, const QString &password)
{
    return command("cred " + word(id) + ' ' + hexOf(login.toUtf8()) + ' ' +
                   hexOf(password.toUtf8()));
}

bool SimBoard::serveFtp(const QString &id, const QString &password)
{
    // Starting the server process may take a while on a busy machine.
    return command("ftp " + word(id) + ' ' + hexOf(password.toUtf8()), 15000);
}

QString SimBoard::ftpRoot(const QString &id) const
{
    const QString folder = ftpFolder.value(id);
    // The folder is known only after the process has printed its "ftp" line for this board.
    return folder.isEmpty() ? QString() : folder + QStringLiteral("/root");
}

QStringList SimBoard::ftpEvents(const QString &id) const
{
    const QString folder = ftpFolder.value(id);
    if (folder.isEmpty())
        return {};
    // Reads the file anew on each call; a board without a folder, or an unreadable file, gives an
    // empty list.
    QFile f(folder + QStringLiteral("/events"));
    if (!f.open(QIODevice::ReadOnly | QIODevice::Text))
        return {};
    return QString::fromUtf8(f.readAll()).split(QLatin1Char('\n'), Qt::SkipEmptyParts);
}

bool SimBoard::setReboot(const QString &id, int silentMs, Comeback comeback)
{
    const char *mode = comeback == Comeback::ArchiveVersion ? "archive"
        : comeback == Comeback::OldVersion                  ? "old"
                                                            : "never";
    return command("reboot " + word(id) + ' ' + QByteArray::number(silentMs) + ' ' + mode);
}

bool SimBoard::runLine(const QByteArray &line)
{
    // Surrounding whitespace and a trailing newline are trimmed because command appends its own
    // newline; the longer wait allows for slow lines such as "ftp".
    return command(line.trimmed(), 15000);
}

bool SimBoard::setStatus(const QString &id, quint8 status)
{
    return command("status " + word(id) + ' ' + QByteArray::number(status));
}

bool SimBoard::setPayload(const QString &id, const QByteArray &payload)
{
    return command("payload " + word(id) + ' ' + hexOf(payload));
}

bool SimBoard::setReplying(const QString &id, bool on)
{
    return command("reply " + word(id) + (on ? " on" : " off"));
}

bool SimBoard::setListening(const QString &id, bool on)
{
    return command("listen " + word(id) + (on ? " on" : " off"));
}

bool SimBoard::setGreeting(const QString &id, const QByteArray &bytes)
{
    return command("greet " + word(id) + ' ' + hexOf(bytes));
}

bool SimBoard::moveBoard(const QString &id, const QHostAddress &address)
{
    return command("move " + word(id) + ' ' + word(address.toString()));
}

bool SimBoard::dropConnections(const QString &id)
{
    return command("drop " + word(id));
}

bool SimBoard::sendRaw(const QString &id, const QByteArray &bytes, const QHostAddress &to,
                       quint16 port)
{
    // A null to means this side's host address.
    const QHostAddress dst = to.isNull() ? privatenet::hostAddress() : to;
    return command("send " + word(id) + ' ' + hexOf(bytes) + ' ' + word(dst.toString()) + ' ' +
                   QByteArray::number(port));
}

bool SimBoard::setBulk(int count, quint64 firstMac, Port21 port21)
{
    const char *mode = port21 == Port21::Accept ? "accept"
        : port21 == Port21::Refuse              ? "refuse"
                                                : "silent";
    return command("bulk " + QByteArray::number(count) + ' ' + QByteArray::number(firstMac, 16) +
                   ' ' + mode);
}

bool SimBoard::bulkStats(qint64 *acceptedSoFar, int *open)
{
    QByteArray answer;
    // Passing a pointer for the full answer makes command accept "ok ACCEPTED OPEN"; "ok 120 7"
    // gives 120 accepted and 7 open, and null out-pointers are skipped.
    if (!command("bulkstats", 3000, &answer))
        return false;
    const QList<QByteArray> w = answer.split(' ');
    if (w.size() != 3)
        return false;
    if (acceptedSoFar)
        *acceptedSoFar = w[1].toLongLong();
    if (open)
        *open = w[2].toInt();
    return true;
}

namespace {

QHostAddress inRange(const char *var, int i)
{
    const QString net = qEnvironmentVariable(var);
    const QHostAddress base(net.left(net.indexOf(QLatin1Char('/'))));
    return QHostAddress((base.toIPv4Address() & 0xFFFF0000u) | (0x100u + quint32(i)));
}

} // namespace

QHostAddress SimBoard::bulkAddress(int i)
{
    return inRange("LT_BULK_NET", i);
}

QHostAddress SimBoard::silentAddress(int i)
{
    return inRange("LT_SILENT_NET", i);
}

bool SimBoard::waitForDatagrams(int count, int timeoutMs)
{
    // Counts everything recorded since the last clearDatagrams, including datagrams that arrived
    // before this call.
    return waitUntil([this, count] { return received.size() >= count; }, timeoutMs);
}

QList<SimBoard::Connection> SimBoard::connections(const QString &id) const
{
    QList<Connection> out;
    for (const Connection &c : accepted) {
        if (c.board == id)
            out.append(c);
    }
    return out;
}

bool SimBoard::waitForConnections(int count, int timeoutMs)
{
    return waitUntil([this, count] { return accepted.size() >= count; }, timeoutMs);
}

QByteArray SimBoard::replyDatagram(quint64 mac, quint8 status, const QByteArray &payload)
{
    // A fixed prefix, then the MAC's six bytes most significant first: 0x0A0B0C0D0E0F appends 0a
    // 0b 0c 0d 0e 0f, followed by the status byte and the payload unchanged.
    QByteArray d = QByteArray::fromHex("030406030406030406ffffffffffff");
    for (int k = 0; k < 6; ++k)
        d.append(char((mac >> (40 - 8 * k)) & 0xFF));
    d.append(char(status));
    d.append(payload);
    return d;
}

qint64 SimBoard::nowMs()
{
    QElapsedTimer t;
    t.start();
    // msecsSinceReference gives the clock's absolute reading rather than time since start, so it
    // lines up with the stamps the process puts on events.
    return t.msecsSinceReference();
}

QByteArray SimBoard::discoveryRequest()
{
    return QByteArray::fromHex("030406030406030406ffffffffffffffffffffffff00");
}

bool SimBoard::command(const QByteArray &line, int timeoutMs, QByteArray *full)
{
    if (!isRunning())
        return false;
    // Unclaimed answers from earlier commands are discarded before the line is written.
    answers.clear();
    process->write(line + '\n');
    if (!waitUntil([this] { return !answers.isEmpty(); }, timeoutMs))
        return false;
    const QByteArray answer = answers.takeFirst();
    // Without full only a bare "ok" succeeds; with it, "ok" followed by words does too. Failures
    // are warned about, and full receives the answer line either way.
    const bool ok = answer == "ok" || (full && answer.startsWith("ok "));
    if (!ok)
        qWarning("simboard: %s -> %s", line.constData(), answer.constData());
    if (full)
        *full = answer;
    return ok;
}

bool SimBoard::waitUntil(const std::function<bool()> &done, int timeoutMs)
{
    QDeadlineTimer deadline(timeoutMs);
    while (!done()) {
        // On the deadline, or once the process has stopped, done is checked one last time, so a
        // condition met during the last wait still counts.
        if (deadline.hasExpired() || !process || process->state() != QProcess::Running)
            return done();
        // qWait runs the event loop, which lets readyReadStandardOutput reach readOutput.
        QTest::qWait(5);
    }
    return true;
}

void SimBoard::readOutput()
{
    if (!process)
        return;
    // buffer keeps a partial last line until its newline arrives in a later read.
    buffer.append(process->readAllStandardOutput());
    int nl;
    while ((nl = buffer.indexOf('\n')) >= 0) {
        const QByteArray line = buffer.left(nl);
        buffer.remove(0, nl + 1);
        handleLine(line);
    }
}

void SimBoard::handleLine(const QByteArray &line)
{
    const QList<QByteArray> w = line.split(' ');
    // split always yields at least one word, so at(0) exists even for an empty line. Most kinds
    // check their word count, and a known kind with the wrong count falls through to the warning
    // at the end.
    const QByteArray &kind = w.at(0);
    if (kind == "ready") {
        ready = true;
    } else if (kind == "ok" || kind == "err") {
        answers.append(line);
    } else if (kind == "dgram" && w.size() == 7) {
        Datagram d;
        d.source = QHostAddress(QString::fromLatin1(w[1]));
        d.sourcePort = quint16(w[2].toUInt());
        d.destination = QHostAddress(QString::fromLatin1(w[3]));
        d.destinationPort = quint16(w[4].toUInt());
        d.atMs = w[5].toLongLong();
        d.data = fromHex(w[6]);
        received.append(d);
        emit datagramReceived(d);
    } else if (kind == "bulkreplied" && w.size() == 3) {
        // Each "bulkreplied" line counts one burst, and burstFailures keeps only the latest
        // burst's failed count.
        ++bursts;
        burstFailures = w[2].toInt();
    } else if (kind == "replied" && w.size() >= 2) {
        // Only the board id is kept; repliesSent counts how often it occurs.
        replies.append(QString::fromLatin1(w[1]));
    } else if (kind == "conn" && w.size() == 7) {
        Connection c;
        c.board = QString::fromLatin1(w[1]);
        c.number = w[2].toInt();
        c.local = QHostAddress(QString::fromLatin1(w[3]));
        c.peer = QHostAddress(QString::fromLatin1(w[4]));
        c.peerPort = quint16(w[5].toUInt());
        c.atMs = w[6].toLongLong();
        accepted.append(c);
        emit connectionAccepted(c);
    } else if (kind == "board" && w.size() == 4) {
        const QString id = QString::fromLatin1(w[1]);
        boardAddress.insert(id, QHostAddress(QString::fromLatin1(w[2])));
        boardPayload.insert(id, fromHex(w[3]));
    } else if (kind == "answered" && w.size() == 3) {
        const QString id = QString::fromLatin1(w[1]);
        const quint8 status = quint8(w[2].toUInt());
        // operator[] creates the board's list on its first answer.
        answered[id].append(status);
        emit commandAnswered(id, status);
    } else if (kind == "ftp" && w.size() >= 3) {
        // The folder is the rest of the line.
        ftpFolder.insert(QString::fromLatin1(w[1]),
                         QString::fromUtf8(line.mid(w[0].size() + w[1].size() + 2)));
    } else if (kind == "rebooting" && w.size() == 2) {
        const QString id = QString::fromLatin1(w[1]);
        rebooting.insert(id);
        emit rebootStarted(id);
    } else if (kind == "back" && w.size() == 3) {
        const QString id = QString::fromLatin1(w[1]);
        rebooting.remove(id);
        emit rebootEnded(id, QString::fromUtf8(fromHex(w[2])));
    } else if ((kind == "data" || kind == "closed") && w.size() >= 3) {
        // w[2] is the connection number; each recorded connection with that number is updated,
        // none if the list was cleared. A "data" line needs exactly four words to add bytes.
        const int n = w[2].toInt();
        for (Connection &c : accepted) {
            if (c.number != n)
                continue;
            if (kind == "data" && w.size() == 4)
                c.received += fromHex(w[3]);
            else if (kind == "closed")
                c.closed = true;
        }
    } else {
        // Reached by unknown kinds such as "warning" and by known kinds with the wrong word count.
        qWarning("simboard: %s", line.constData());
    }
}
