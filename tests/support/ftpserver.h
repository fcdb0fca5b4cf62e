#pragma once

#include <QByteArray>
#include <QHostAddress>
#include <QObject>
#include <QString>
#include <QStringList>

#include <memory>

class QProcess;
class QTemporaryDir;

// A real FTP server for tests: Debian's pyftpdlib (tests/support/ftpd.py run
// by /usr/bin/python3) with one user, "tq340", whose home is a fresh
// temporary directory. Only inside the private test network.
//
//     FtpServer server;
//     FtpServer::Options o;
//     o.password = "secret";
//     o.address = privatenet::boardAddresses().first();
//     o.port = 21;
//     o.boardSide = true;          // listen in the board-side namespace
//     QVERIFY2(server.start(o), qPrintable(server.errorString()));
//     ... upload to server.address():server.port() ...
//     QCOMPARE(server.fileContents("www.bin"), firmware);
//     QVERIFY(server.commands().contains("STOR reboot"));
//
// The server stops when stop() is called or the object is destroyed; the
// root directory is removed with the object.
class FtpServer : public QObject
{
    Q_OBJECT
public:
    struct Options
    {
        QString user = QStringLiteral("tq340");
        QString password;
        QHostAddress address = QHostAddress(QHostAddress::LocalHost);
        quint16 port = 0; // 0: a free port, see port() after start()
        bool boardSide = false; // run through privatenet::startOnBoardSide
        // Multi-line greeting and login reply with lines that begin with digits.
        bool multiLineReplies = false;
        int readyTimeoutMs = 10000;
    };
    // A board's own server: port 21 of address on the board side.
    static Options onBoard(const QHostAddress &address, const QString &password)
    {
        Options o;
        o.password = password;
        o.address = address;
        o.port = 21;
        o.boardSide = true;
        return o;
    }

    explicit FtpServer(QObject *parent = nullptr);
    ~FtpServer() override;

    // Starts the server and waits until it listens. False (see errorString())
    // when it did not come up within readyTimeoutMs. Restarting keeps the
    // root directory.
    bool start(const Options &options);
    void stop();
    bool isRunning() const;
    // Stops and resumes the server process, as a board that hangs for a
    // while; false when there is no process.
    bool pause();
    bool resume();

    QHostAddress address() const { return opts.address; }
    quint16 port() const { return listenPort; }
    QString errorString() const { return error; }

    // The user's home: uploads land here; tests may put files in it.
    QString rootDir() const;
    QString filePath(const QString &name) const;
    bool hasFile(const QString &name) const;
    // Empty when the file is missing.
    QByteArray fileContents(const QString &name) const;

    // Everything the server saw, in order: "CMD USER tq340", "CMD PASS ******"
    // (the password is never recorded), "CMD STOR www.bin",
    // "RECEIVED www.bin 1234" (an upload that ended), "INCOMPLETE name",
    // "TRANSFER STOR www.bin completed=1 bytes=1234 end=eof".
    QStringList events() const;
    // Only the commands of events(), without the "CMD " prefix.
    QStringList commands() const;
    // The server's verdict on the last transfer of name, as
    // "completed=<0|1> bytes=<n> end=<eof|reset|abor|closed>" (see ftpd.py);
    // empty while none has ended. completed=0 is a failed upload; end=eof is
    // the client's orderly close, which ends a file as complete.
    QString lastTransfer(const QString &name) const;

private:
    Options opts;
    quint16 listenPort = 0;
    QString error;
    QProcess *proc = nullptr;
    std::unique_ptr<QTemporaryDir> root;
    std::unique_ptr<QTemporaryDir> work;
};
