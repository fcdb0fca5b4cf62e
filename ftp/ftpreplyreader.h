#pragma once

#include <QByteArray>
#include <QString>

// Cuts what a server sends on the control connection into lines, and the
// lines into replies: "ddd text", or "ddd-text" up to the line that starts
// "ddd " with the same code.
class FtpReplyReader
{
public:
    struct Reply
    {
        int code = 0;
        QString text; // the lines of a multi-line reply joined by '\n'
    };
    // Input that no FTP server sends: the reader takes nothing more.
    enum class Fault { None, LineTooLong, ReplyTooLong };

    void append(const QByteArray &bytes);
    // The next whole line, without its line end; false when none is whole yet.
    bool nextLine(QByteArray *line);
    // True when line completes a reply, which is then in *reply.
    bool addLine(const QByteArray &line, Reply *reply);
    Fault fault() const { return failure; }
    void clear() { *this = FtpReplyReader(); }

private:
    QByteArray buffer;
    int multiCode = 0;
    QString multiText;
    Fault failure = Fault::None;
};

// What the final replies that follow ABOR say of the STOR it interrupted. A
// transfer still running is answered 426 or 451 and then the ABOR itself 225
// or 226. One that had already ended is answered with its own completion
// reply and then the ABOR's; only that pair, after every byte left with an
// orderly end of the data connection, means the file was stored whole. Any
// other positive reply ends the abort at once, any other pair too.
class AborReplies
{
public:
    enum class Outcome { Pending, Stored, NotStored };

    // wholeFileSent: every byte had gone, followed by the orderly close that
    // ends the file, before ABOR went out.
    explicit AborReplies(bool wholeFileSent = false)
        : wholeSent(wholeFileSent)
    {
    }
    // Takes the next reply; preliminary ones (1xx) change nothing.
    Outcome add(int code);
    bool wholeFileSent() const { return wholeSent; }

private:
    bool wholeSent;
    int finals = 0;
    bool storConfirmed = false;
};
