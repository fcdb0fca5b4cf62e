/*
 * Runs the helper FTP server script under the system Python as a child process, either directly or
 * on the board side through privatenet, and reads back what it recorded. start passes the script
 * the directory it serves and an events file in a separate work directory, then waits for a READY
 * line on its output that carries the port it listens on. stop, pause and resume act on that
 * process with signals, while the file and event accessors only read the two temporary
 * directories, which live as long as the object.
 */
#include "ftpserver.h"

#include "privatenet.h"

#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QProcess>
#include <QTemporaryDir>

#include <csignal>
#include <sys/types.h>

// Both temporary directories are made once, here, so every later start serves the same root
// directory and names the same events file.
FtpServer::FtpServer(QObject *parent)
    : QObject(parent)
    , root(new QTemporaryDir)
    , work(new QTemporaryDir)
{
}

FtpServer::~FtpServer()
{
    stop();
}

bool FtpServer::start(const Options &options)
{
    // Any earlier process is stopped first, so a second start replaces it and leaves no old server
    // running.
    stop();
    opts = options;
    error.clear();
    if (!root->isValid() || !work->isValid()) {
        error = QStringLiteral("no temporary directory");
        return false;
    }
    QStringList args { QStringLiteral(LT_TESTS_DIR "/support/ftpd.py"),
                       QStringLiteral("--root"),
                       root->path(),
                       QStringLiteral("--address"),
                       opts.address.toString(),
                       QStringLiteral("--port"),
                       QString::number(opts.port),
                       QStringLiteral("--user"),
                       opts.user,
                       QStringLiteral("--password"),
                       opts.password,
                       QStringLiteral("--events"),
                       work->filePath(QStringLiteral("events")) };
    if (opts.multiLineReplies)
        args << QStringLiteral("--multiline");

    if (opts.boardSide) {
        proc = privatenet::startOnBoardSide(privatenet::systemPython(), args, this);
        // A null process means the board-side launch failed.
        if (!proc) {
            error = QStringLiteral("could not start the server on the board side");
            return false;
        }
    } else {
        proc = new QProcess(this);
        // The script's error output goes straight to the test's own stderr; only its standard
        // output is read, for the READY line.
        proc->setProcessChannelMode(QProcess::ForwardedErrorChannel);
        proc->start(privatenet::systemPython(), args);
        if (!proc->waitForStarted(5000)) {
            error = QStringLiteral("could not start ") + privatenet::systemPython();
            delete proc;
            proc = nullptr;
            return false;
        }
    }

    QElapsedTimer clock;
    clock.start();
    QByteArray out;
    // Reads lines until one starts with READY; the rest of that line is the port actually bound,
    // which matters when port 0 asked for a free one, so READY 40123 gives port 40123. Each wait
    // is capped by the time left, and is at least 1 ms.
    while (clock.elapsed() < opts.readyTimeoutMs) {
        if (proc->canReadLine() ||
            proc->waitForReadyRead(int(qMax<qint64>(1, opts.readyTimeoutMs - clock.elapsed())))) {
            while (proc->canReadLine()) {
                const QByteArray line = proc->readLine().trimmed();
                if (line.startsWith("READY ")) {
                    listenPort = quint16(line.mid(6).toUInt());
                    return true;
                }
            }
        }
        // A process that has exited can no longer print READY, so the wait ends early instead of
        // running out the timeout.
        if (proc->state() != QProcess::Running)
            break;
    }
    error = QStringLiteral("the FTP server did not come up on %1:%2")
                .arg(opts.address.toString())
                .arg(opts.port);
    // Stops the process so that a failed start leaves no stray server behind.
    stop();
    return false;
}

void FtpServer::stop()
{
    if (!proc)
        return;
    if (proc->state() != QProcess::NotRunning) {
        resume(); // a stopped process would not act on the signal
        proc->terminate();
        // terminate is tried first; kill follows only if the process still runs after 3 seconds.
        if (!proc->waitForFinished(3000)) {
            proc->kill();
            proc->waitForFinished(3000);
        }
    }
    delete proc;
    proc = nullptr;
}

bool FtpServer::pause()
{
    // SIGSTOP freezes the process with its sockets still open, so clients see a server that hangs
    // rather than one that refuses connections.
    return isRunning() && ::kill(pid_t(proc->processId()), SIGSTOP) == 0;
}

bool FtpServer::resume()
{
    return isRunning() && ::kill(pid_t(proc->processId()), SIGCONT) == 0;
}

bool FtpServer::isRunning() const
{
    return proc && proc->state() == QProcess::Running;
}

QString FtpServer::rootDir() const
{
    return root->path();
}

QString FtpServer::filePath(const QString &name) const
{
    return QDir(root->path()).filePath(name);
}

bool FtpServer::hasFile(const QString &name) const
{
    return QFile::exists(filePath(name));
}

QByteArray FtpServer::fileContents(const QString &name) const
{
    QFile f(filePath(name));
    if (!f.open(QIODevice::ReadOnly))
        return QByteArray();
    return f.readAll();
}

QStringList FtpServer::events() const
{
    QFile f(work->filePath(QStringLiteral("events")));
    if (!f.open(QIODevice::ReadOnly | QIODevice::Text))
        return {};
    // A missing events file gives an empty list, and empty lines are dropped.
    return QString::fromUtf8(f.readAll()).split(QLatin1Char('\n'), Qt::SkipEmptyParts);
}

QStringList FtpServer::commands() const
{
    QStringList out;
    const QStringList all = events();
    for (const QString &e : all) {
        if (e.startsWith(QLatin1String("CMD ")))
            out << e.mid(4);
    }
    return out;
}

QString FtpServer::lastTransfer(const QString &name) const
{
    const QString prefix = QStringLiteral("TRANSFER STOR ") + name + QLatin1Char(' ');
    const QStringList all = events();
    for (auto it = all.crbegin(); it != all.crend(); ++it) {
        if (it->startsWith(prefix))
            return it->mid(prefix.size());
    }
    return QString();
}
