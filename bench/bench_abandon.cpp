// How soon a real FTP server ends the session of a firmware upload whose
// settings dialog was closed in the middle of the transfer, while the program
// keeps running. The dialog uploads a FILE_MB file as a board's "www.bin" to
// port 21 of HOST and is closed, then deleted, once CUT_MB have gone; the
// figure is the time from then until no TCP connection of this network
// namespace is open at either end, that is until the server has closed the
// control and the data connection of the session (the client's own ends are
// closed by then). Run inside the private test network, with the server
// listening there:
//   scripts/netns.sh sh -c 'start the server; build/bench/bench_abandon HOST PASSWORD [FILE_MB
//   [CUT_MB]]'
// pyftpdlib (tests/support/ftpd.py) is started by the program itself when
// HOST is "pyftpdlib".
#include "board/deviceinfo.h"
#include "app/startup.h"
#include "settings/editor.h"
#include "settings/ui.h"
#include "support/ftpserver.h"
#include "support/privatenet.h"

#include <QApplication>
#include <QElapsedTimer>
#include <QFile>
#include <QLoggingCategory>
#include <QRandomGenerator>
#include <QTemporaryDir>
#include <QTimer>

#include <cstdio>

namespace {

QElapsedTimer sinceClose;

// Sockets of this namespace that are established, or half closed by their
// peer and still open here.
int openConnections()
{
    int open = 0;
    for (const char *path : { "/proc/net/tcp", "/proc/net/tcp6" }) {
        QFile f(QString::fromLatin1(path));
        if (!f.open(QIODevice::ReadOnly))
            continue;
        const QList<QByteArray> lines = f.readAll().split('\n');
        for (int i = 1; i < lines.size(); ++i) {
            const QList<QByteArray> cols = lines.at(i).simplified().split(' ');
            if (cols.size() > 3 && (cols.at(3) == "01" || cols.at(3) == "08"))
                ++open;
        }
    }
    return open;
}

// The client's own lines on the end of the upload, timed.
void trace(QtMsgType, const QMessageLogContext &context, const QString &msg)
{
    if (qstrcmp(context.category, "linktune.ftp") != 0 || !sinceClose.isValid() ||
        msg.startsWith(QLatin1String("<- 1")))
        return;
    const double at = sinceClose.isValid() ? sinceClose.elapsed() / 1000.0 : -1;
    std::printf("  [%6.2f s] %s\n", at, qPrintable(msg));
}

} // namespace

int main(int argc, char *argv[])
{
    std::setvbuf(stdout, nullptr, _IOLBF, 0);
    enableHighDpiScaling();
    raiseOpenFilesLimit();
    installEventDispatcher();
    QApplication app(argc, argv);
    // The program's main window stays open after the dialog.
    app.setQuitOnLastWindowClosed(false);
    if (argc < 3) {
        std::fprintf(stderr, "usage: bench_abandon HOST|pyftpdlib PASSWORD [FILE_MB [CUT_MB]]\n");
        return 2;
    }
    privatenet::requirePrivateNetwork();
    const QString password = QString::fromLocal8Bit(argv[2]);
    const qint64 fileMb = argc > 3 ? QByteArray(argv[3]).toLongLong() : 200;
    const qint64 cutMb = argc > 4 ? QByteArray(argv[4]).toLongLong() : 20;

    QString host = QString::fromLocal8Bit(argv[1]);
    FtpServer pyftpd;
    if (host == QLatin1String("pyftpdlib")) {
        FtpServer::Options o;
        o.password = password;
        o.port = 21;
        if (!pyftpd.start(o)) {
            std::fprintf(stderr, "pyftpdlib: %s\n", qPrintable(pyftpd.errorString()));
            return 1;
        }
        host = pyftpd.address().toString();
    }

    QTemporaryDir dir;
    const QString path = dir.filePath(QStringLiteral("firmware.bin"));
    {
        QFile f(path);
        if (!f.open(QIODevice::WriteOnly))
            return 1;
        QByteArray chunk(1 << 20, Qt::Uninitialized);
        for (qint64 i = 0; i < fileMb; ++i) {
            QRandomGenerator::global()->fillRange(reinterpret_cast<quint32 *>(chunk.data()),
                                                  chunk.size() / 4);
            f.write(chunk);
        }
    }

    QLoggingCategory::setFilterRules(QStringLiteral("linktune.ftp.debug=true"));
    qInstallMessageHandler(trace);

    // As the main window runs the dialog, and the firmware page starts its
    // upload once the password has been typed.
    auto *dialog = new editor;
    DeviceInfo board;
    board.valid = true;
    board.ip = host;
    board.state = Reachable;
    dialog->setDevice(board);
    dialog->show();
    dialog->ftpDriver->path = path;
    dialog->ftpDriver->password = password;
    dialog->ftpDriver->writeBoot();
    dialog->blockUpdateButtons(true);

    bool closed = false;
    QObject::connect(dialog->ftpDriver->ftp, &QFtp::dataTransferProgress, dialog,
                     [&](qint64 done, qint64) {
                         if (closed || done < cutMb << 20)
                             return;
                         closed = true;
                         sinceClose.start();
                         std::printf("dialog closed at %lld MiB of %lld\n", done >> 20, fileMb);
                         dialog->reject();
                         dialog->deleteLater(); // once its run is over, as the main window does
                     });

    QTimer poll;
    int result = 1;
    QObject::connect(&poll, &QTimer::timeout, &app, [&] {
        if (!closed)
            return;
        if (openConnections() == 0) {
            std::printf("session ended at the server %.2f s after the dialog was closed\n",
                        sinceClose.elapsed() / 1000.0);
            result = 0;
            app.quit();
        } else if (sinceClose.elapsed() > 120000) {
            std::printf("session still open 120 s after the dialog was closed\n");
            app.quit();
        }
    });
    poll.start(20);
    QTimer::singleShot(180000, &app, [&] {
        std::printf("no progress: the upload never reached %lld MiB\n", cutMb);
        app.quit();
    });
    app.exec();
    if (pyftpd.isRunning()) {
        QElapsedTimer wait;
        wait.start();
        while (pyftpd.lastTransfer(QStringLiteral("www.bin")).isEmpty() && wait.elapsed() < 5000)
            QCoreApplication::processEvents(QEventLoop::AllEvents, 50);
        std::printf("pyftpdlib: %s\n", qPrintable(pyftpd.lastTransfer(QStringLiteral("www.bin"))));
    }
    return result;
}
