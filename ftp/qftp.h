#pragma once

#include "ftp/ftpreplyreader.h"

#include <QByteArray>
#include <QDeadlineTimer>
#include <QList>
#include <QObject>
#include <QString>

#include <optional>

class QTcpSocket;
class QTimer;

// A small FTP client (RFC 959) for storing files on a board: one control
// connection, passive data connections, commands queued and run one at a
// time from the event loop. Every operation returns the id of the queued
// command; ids come from one counter for the whole process, starting at 1.
//
// What every path keeps:
// - Every command accepted ends in exactly one commandFinished(), except
//   those dropped before they started: by abort(), or by the failure of
//   the command they waited behind (whose commandFinished(id, true) ends
//   them too). What a commandFinished() handler queues waits behind
//   nothing, so it always runs, or ends in an error that says why, for
//   instance that the client had ended the session.
// - No signal is emitted from inside abort() or the destructor; what abort()
//   ends is reported from the event loop.
// - Nothing is written through a connection that a flush has just found
//   lost.
// - A put that fails says in errorString() whether its file was not stored,
//   not stored whole, or is not known to be stored.
class QFtp : public QObject
{
    Q_OBJECT
public:
    enum State { Unconnected, HostLookup, Connecting, Connected, LoggedIn, Closing };
    Q_ENUM(State)
    // Firmware travels in image type only.
    enum TransferType { Binary };
    Q_ENUM(TransferType)

    struct Timeouts
    {
        // No answer to a connection attempt within this time fails the connect.
        int connectMs = 15000;
        // No reply and no data moving for this long fails the running command.
        int idleMs = 60000;
    };

    explicit QFtp(QObject *parent = nullptr);
    explicit QFtp(const Timeouts &timeouts, QObject *parent = nullptr);
    // Abandons whatever runs: no signal follows, and an upload in flight ends
    // as failed at the server (see abort()). Neither blocks nor runs the
    // event loop: the server's answer to ABOR is awaited by a helper that
    // then resets the data connection and closes the control one, at most
    // two seconds after ABOR went out, or at once, in that order, when the
    // application deletes it first. From inside one of its own signals, use
    // deleteLater().
    ~QFtp() override;

    int connectToHost(const QString &host, quint16 port = 21);
    int login(const QString &user, const QString &password);
    // Stores bytes under file in the login directory (TYPE I, PASV, ALLO, STOR).
    int put(const QByteArray &bytes, const QString &file, TransferType type = Binary);
    // Sends QUIT and closes the control connection.
    int close();

    // Why the last failed command failed; for diagnostics only.
    QString errorString() const { return lastError; }

    // What a put that failed left of its file on the server, as far as the
    // client can tell (errorString() says the same in words).
    enum class PutVerdict { NotStored, NotStoredWhole, NotKnown };
    Q_ENUM(PutVerdict)
    // The word on the file of the last put that failed.
    PutVerdict putVerdict() const { return lastPutVerdict; }

public slots:
    // Drops the queue and stops the running command, which then finishes
    // from the event loop; does nothing when nothing runs or waits. An
    // upload whose STOR was sent is aborted at the server: ABOR goes out
    // after the Telnet IP and Synch (urgent data), and once the server has
    // answered, or two seconds later regardless, the data connection is
    // reset, never closed in order, which would end the file as if it were
    // complete; then the put finishes. It finishes without an error only
    // where the server confirms that the whole file had been stored before
    // the ABOR. Any other command stops at once. The session ends with
    // either: a login or put queued afterwards fails, saying so, until a new
    // connectToHost.
    //
    // A STOR whose server stops answering for the idle time-out is given up
    // the same way, but where the server then confirms the whole file and
    // answers the ABOR, the put succeeds and the session goes on: what is
    // queued next runs.
    void abort();

signals:
    void commandStarted(int id);
    void commandFinished(int id, bool error);
    void stateChanged(int state);
    void dataTransferProgress(qint64 done, qint64 total);

private:
    enum class Kind { ConnectToHost, Login, Put, Close };
    // Ended: stopped inside abort(); its end is reported from the event loop.
    enum class Step {
        Idle,
        TcpConnect,
        Greeting,
        User,
        Pass,
        Type,
        Pasv,
        Allo,
        Stor,
        Abor,
        Quit,
        Ended
    };
    struct Command
    {
        int id = 0;
        Kind kind = Kind::Close;
        QString host;
        quint16 port = 0;
        QString user;
        QString password;
        QByteArray data;
        QString file;
    };

    int enqueue(Command cmd);
    void scheduleNext();
    void startNext();
    void finishCurrent(bool failed, const QString &why = QString());
    // Enters s, then ends the running command successfully.
    void finishInState(State s);
    // The command id still runs: no handler has ended or stopped it.
    bool stillRunning(int id) const;
    // What a put that fails now leaves on the server, as far as is known.
    PutVerdict verdict() const;
    // why, and for a put what became of its file (by default as verdict()
    // tells), which is what putVerdict() reports once the put has failed.
    QString failure(const QString &why, std::optional<PutVerdict> verdict = std::nullopt);
    void fail(const QString &why, std::optional<PutVerdict> verdict = std::nullopt);
    void failAndDrop(const QString &why, std::optional<PutVerdict> verdict = std::nullopt);
    // Drops the connections now and reports the failure from the event
    // loop: for abort(), which emits nothing itself.
    void failLater(const QString &why);
    bool controlConnected() const;
    // Every byte went out and the orderly close that ends the file followed.
    bool wholeFileSent() const;
    // Tells the server that the STOR in flight is given up and waits, for
    // AborAnswerMs at most, for its answer; the answer ends the put.
    void beginAbor(const QString &why, bool byCaller);
    // ABOR after the Telnet IP and Synch; its answer, read afresh, is due
    // AborAnswerMs later. False when the control connection was found lost
    // on the way: then nothing more may be written to it.
    bool sendAbor();
    // Gives up the STOR in flight without waiting: ABOR goes out, and the
    // sockets are handed to a helper that resets the data connection once
    // the server has answered.
    void abandonStor();
    void setState(State s);
    void sendLine(const QByteArray &line, bool secret = false);
    void armTimer(int ms);
    void onTimeout();

    void onControlStateChanged(int socketState);
    void onControlConnected();
    void onControlReadyRead();
    void onControlLost();
    void handleReply(int code, const QString &text);
    void handlePutReply(int code, const QString &text);
    void handleAborReply(int code);

    bool openDataConnection(const QString &reply);
    void onDataConnected();
    void onDataBytesWritten(qint64 n);
    void onDataError();
    void onDataClosed();
    void writeMoreData();
    void dropData();
    void dropControl();

    const Timeouts timeouts;
    QTcpSocket *control = nullptr;
    QTcpSocket *data = nullptr;
    QTimer *timer = nullptr;

    QList<Command> queue;
    Command current;
    bool running = false;
    bool startPosted = false;
    int finishing = 0; // inside a commandFinished emission
    Step step = Step::Idle;
    State currentState = Unconnected;
    QString lastError;
    PutVerdict failingPutVerdict = PutVerdict::NotStored; // of the running put
    PutVerdict lastPutVerdict = PutVerdict::NotStored;

    // Control line buffer and the multi-line reply being collected.
    FtpReplyReader reader;

    // Bookkeeping of the running put.
    qint64 queuedBytes = 0; // handed to the data socket
    qint64 writtenBytes = 0; // reported written by the data socket
    bool dataConnected = false;
    bool transferAllowed = false; // 125 or 150 came
    bool closeRequested = false; // every byte queued, graceful close asked for
    AborReplies aborReplies; // what the server said since ABOR went out
    QDeadlineTimer aborDue; // when its answer is overdue
    QString aborWhy; // the failure the put ends with unless it was stored
    bool aborByCaller = false; // abort() asked for it, not the idle time-out
    QString endedWhy; // the failure of a command in Step::Ended
    // Why the client itself ended the last session; what needs a connection
    // fails with it until the next connectToHost.
    QString sessionEndedWhy;
};
