#include "ftp/ftpreplyreader.h"

namespace {

// A reply line or a multi-line reply beyond these is not an FTP server talking.
constexpr int MaxLineLength = 16 * 1024;
constexpr int MaxReplyLength = 256 * 1024;

bool isDigit(char c)
{
    return c >= '0' && c <= '9';
}

} // namespace

void FtpReplyReader::append(const QByteArray &bytes)
{
    if (failure == Fault::None)
        buffer += bytes;
}

bool FtpReplyReader::nextLine(QByteArray *line)
{
    if (failure != Fault::None)
        return false;
    const int nl = buffer.indexOf('\n');
    if (nl < 0) {
        if (buffer.size() > MaxLineLength)
            failure = Fault::LineTooLong;
        return false;
    }
    *line = buffer.left(nl);
    buffer.remove(0, nl + 1);
    if (line->endsWith('\r'))
        line->chop(1);
    return true;
}

bool FtpReplyReader::addLine(const QByteArray &line, Reply *reply)
{
    if (failure != Fault::None)
        return false;
    const bool coded = line.size() >= 3 && isDigit(line[0]) && isDigit(line[1]) && isDigit(line[2]);
    const int code = coded ? line.left(3).toInt() : 0;
    if (multiCode) {
        // Only "ddd " with the opening code ends it; other lines, even ones
        // that start with digits, belong to the text.
        const bool last = coded && code == multiCode && (line.size() == 3 || line[3] == ' ');
        multiText += QLatin1Char('\n') + QString::fromUtf8(last ? line.mid(4) : line);
        if (multiText.size() > MaxReplyLength) {
            failure = Fault::ReplyTooLong;
            return false;
        }
        if (!last)
            return false;
        reply->code = multiCode;
        reply->text = multiText;
        multiCode = 0;
        multiText.clear();
        return true;
    }
    if (!coded)
        return false; // not a reply; nothing to act on
    if (line.size() > 3 && line[3] == '-') {
        multiCode = code;
        multiText = QString::fromUtf8(line.mid(4));
        return false;
    }
    reply->code = code;
    reply->text = QString::fromUtf8(line.mid(4));
    return true;
}

AborReplies::Outcome AborReplies::add(int code)
{
    const int kind = code / 100;
    if (kind == 1)
        return Outcome::Pending;
    ++finals;
    if (storConfirmed)
        return Outcome::Stored;
    if (finals == 1 && kind == 2 && wholeSent) {
        storConfirmed = true; // the STOR's own reply; the ABOR's follows
        return Outcome::Pending;
    }
    return kind == 2 || finals >= 2 ? Outcome::NotStored : Outcome::Pending;
}
