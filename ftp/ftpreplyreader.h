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
