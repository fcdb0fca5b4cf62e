/*
 * Drives FtpReplyReader and AborReplies with byte pieces and reply codes. read() appends each
 * chunk and takes out whole lines with nextLine(). It hands each line to addLine(), which reports
 * when a reply is complete, and collects the replies as "code:text". The data rows cover line
 * ends, splits at any byte, several replies per read, multi-line replies, lines that are no reply,
 * unfinished lines and UTF-8. faults() checks the two size limits and clear(). aborReplies() feeds
 * codes to AborReplies and records the outcome after each one.
 */
#include "ftp/ftpreplyreader.h"

#include <QtTest>

// How the control connection's bytes become replies, fed in pieces as a
// socket delivers them.
class TestFtpReplyReader : public QObject
{
    Q_OBJECT

    // Feeds chunks one by one; each reply as "code:text".
    static QStringList read(const QList<QByteArray> &chunks, FtpReplyReader &reader)
    {
        QStringList replies;
        for (const QByteArray &chunk : chunks) {
            reader.append(chunk);
            // A fresh Reply is made for each chunk, yet the multi-line row spans two chunks, so
            // the unfinished reply lives in the reader and reply is only an output.
            QByteArray line;
            FtpReplyReader::Reply reply;
            // nextLine() stops at the last complete line; a tail such as "226 tra" stays buffered
            // for the next append().
            while (reader.nextLine(&line)) {
                if (reader.addLine(line, &reply))
                    replies << QString::number(reply.code) + ':' + reply.text;
            }
        }
        return replies;
    }

private slots:
    void replies_data()
    {
        QTest::addColumn<QList<QByteArray>>("chunks");
        QTest::addColumn<QStringList>("replies");
        QTest::newRow("one line") << QList<QByteArray> { "220 ready\r\n" }
                                  << QStringList { "220:ready" };
        // A bare LF ends a line too, and a code with no text gives empty text, hence "226:".
        QTest::newRow("bare LF, code alone")
            << QList<QByteArray> { "226\n331 user ok\n" } << QStringList { "226:", "331:user ok" };
        QTest::newRow("split anywhere")
            << QList<QByteArray> { "2", "20 he", "llo\r", "\n230 in\r\n" }
            << QStringList { "220:hello", "230:in" };
        QTest::newRow("several in one read")
            << QList<QByteArray> { "150 go\r\n226 done\r\n221 bye\r\n" }
            << QStringList { "150:go", "226:done", "221:bye" };
        // "220-" opens the reply and the lines are joined with '\n'. Only "220 " closes it, and
        // its text after the code is kept; the opening line loses its "220-", while the middle
        // lines stay verbatim.
        QTest::newRow("multi-line")
            << QList<QByteArray> { "220-Welcome\r\n", "  to the board\r\n220 ready\r\n" }
            << QStringList { "220:Welcome\n  to the board\nready" };
        // Only the opening code followed by a space ends the reply, so "226 …" and "211-still not"
        // are kept as text.
        QTest::newRow("other codes inside a multi-line reply")
            << QList<QByteArray> { "211-Status\r\n226 not the end\r\n211-still not\r\n211 end\r\n" }
            << QStringList { "211:Status\n226 not the end\n211-still not\nend" };
        // Lines without a three-digit code, such as "hello" or "12 short", are dropped without a
        // fault.
        QTest::newRow("text that is no reply")
            << QList<QByteArray> { "hello\r\n12 short\r\n200 ok\r\n" } << QStringList { "200:ok" };
        QTest::newRow("half a line waits")
            << QList<QByteArray> { "200 ok\r\n226 tra" } << QStringList { "200:ok" };
        QTest::newRow("UTF-8 text") << QList<QByteArray> { "550 Нет файла\r\n" }
                                    << QStringList { QString::fromUtf8("550:Нет файла") };
    }
    void replies()
    {
        QFETCH(QList<QByteArray>, chunks);
        QFETCH(QStringList, replies);
        FtpReplyReader reader;
        QCOMPARE(read(chunks, reader), replies);
        QCOMPARE(reader.fault(), FtpReplyReader::Fault::None);
    }

    // A peer that never ends a line or a reply is no FTP server: the reader
    // says so and takes nothing more, however much follows.
    void faults()
    {
        FtpReplyReader longLine;
        // 20000 bytes with no line end exceed the line limit.
        QCOMPARE(read({ QByteArray(20000, 'x') }, longLine), QStringList());
        QCOMPARE(longLine.fault(), FtpReplyReader::Fault::LineTooLong);
        // Once faulted, the reader gives nothing more, even for a well-formed reply.
        QCOMPARE(read({ "\r\n200 ok\r\n" }, longLine), QStringList());

        FtpReplyReader longReply;
        QList<QByteArray> chunks { "220-start\r\n" };
        // Each 1000-byte line passes the line limit on its own, but about 300 KB in one unclosed
        // reply trips ReplyTooLong instead.
        for (int i = 0; i < 300; ++i)
            chunks << QByteArray(1000, 'y') + "\r\n";
        chunks << "220 end\r\n";
        QCOMPARE(read(chunks, longReply), QStringList());
        QCOMPARE(longReply.fault(), FtpReplyReader::Fault::ReplyTooLong);

        // clear() lifts the fault, and the same reader reads normally again.
        longReply.clear();
        QCOMPARE(read({ "200 ok\r\n" }, longReply), QStringList { "200:ok" });
    }

    // What the replies after ABOR say of the interrupted STOR; each reply
    // code in turn, and the outcome after each.
    void aborReplies_data()
    {
        QTest::addColumn<bool>("wholeSent");
        QTest::addColumn<QList<int>>("codes");
        QTest::addColumn<QString>("outcomes"); // P pending, S stored, N not stored
        // With the file cut short, the first reply leaves the outcome open and the second settles
        // it as not stored.
        QTest::newRow("running transfer") << false << QList<int> { 426, 226 } << "PN";
        QTest::newRow("running, 451 and 225") << false << QList<int> { 451, 225 } << "PN";
        QTest::newRow("no transfer, one answer") << false << QList<int> { 225 } << "N";
        // Without the whole file sent, a lone 226 already means not stored.
        QTest::newRow("truncated file, 226 for it") << false << QList<int> { 226 } << "N";
        QTest::newRow("whole file, stored") << true << QList<int> { 226, 225 } << "PS";
        QTest::newRow("whole file, 250 and 226") << true << QList<int> { 250, 226 } << "PS";
        QTest::newRow("whole file, ABOR refused after it")
            << true << QList<int> { 226, 502 } << "PS";
        // A 426 first outweighs a whole file sent: the transfer was aborted, so nothing is stored.
        QTest::newRow("whole file, aborted anyway") << true << QList<int> { 426, 226 } << "PN";
        QTest::newRow("whole file, refused") << true << QList<int> { 552, 225 } << "PN";
        // 1xx replies keep the outcome pending and do not count toward the two final replies.
        QTest::newRow("preliminary replies count for nothing")
            << true << QList<int> { 150, 226, 110, 225 } << "PPPS";
    }
    void aborReplies()
    {
        QFETCH(bool, wholeSent);
        QFETCH(QList<int>, codes);
        QFETCH(QString, outcomes);
        // wholeSent says whether all of the file went out before ABOR; it changes how a leading
        // 226 or 250 is taken.
        AborReplies replies(wholeSent);
        QString seen;
        for (int code : codes) {
            switch (replies.add(code)) {
            case AborReplies::Outcome::Pending:
                seen += 'P';
                break;
            case AborReplies::Outcome::Stored:
                seen += 'S';
                break;
            case AborReplies::Outcome::NotStored:
                seen += 'N';
                break;
            }
        }
        QCOMPARE(seen, outcomes);
    }
};

QTEST_GUILESS_MAIN(TestFtpReplyReader)
#include "tst_ftpreplyreader.moc"
