/*
 * Tests the firmware archive check. checkArchive reads a ZIP from a path or from an open
 * QIODevice. It reports how many expected entries it found, the version taken from a
 * www/version/<digits and dots> entry, and whether the archive passes. Archives come from the
 * firmwarezip helpers or from Qt's QZipWriter; each is written to a temporary file, checked from
 * disk and from memory, and the two results are compared. Two smaller data-driven tests cover
 * entry path normalisation and the 30-unit label used to show a file path.
 */
#include "settings/firmwarecheck.h"
#include "support/firmwarezip.h"

#include <QBuffer>
#include <QTemporaryDir>
#include <QtGui/private/qzipwriter_p.h>
#include <QtTest>

using firmwarezip::Entry;

namespace {

// Puts the helper's required entry names first, so a row only lists its extra entries.
QStringList withRequired(const QStringList &more)
{
    return firmwarezip::requiredNames() + more;
}

// Builds archive bytes that hold one entry for each given name, in the given order.
QByteArray archiveOf(const QStringList &names)
{
    return firmwarezip::build(firmwarezip::named(names));
}

// An archive as Qt's own writer makes it: deflated entries, directories.
QByteArray qtWrittenArchive()
{
    QBuffer buffer;
    buffer.open(QIODevice::WriteOnly);
    QZipWriter writer(&buffer);
    // Forcing compression makes every file entry deflated, so the check must handle the layout
    // QZipWriter produces and not only the helper's archives.
    writer.setCompressionPolicy(QZipWriter::AlwaysCompress);
    writer.addDirectory(QStringLiteral("www"));
    for (const QString &name : firmwarezip::requiredNames())
        writer.addFile(name, QByteArray(2000, 'x') + name.toUtf8());
    // Directory entries are mixed in among the files, and the test expects them not to add to the
    // count of 6.
    writer.addDirectory(QStringLiteral("www/version"));
    writer.addFile(QStringLiteral("www/version/2.0.11"), QByteArray());
    writer.addFile(QStringLiteral("www/images/logo.gif"), QByteArray(500, '\0'));
    writer.close();
    return buffer.data();
}

} // namespace

class tst_FirmwareCheck : public QObject
{
    Q_OBJECT
private slots:
    void archiveRules_data();
    void archiveRules();
    void unreadableFiles_data();
    void unreadableFiles();
    void normalisesPaths_data();
    void normalisesPaths();
    void pathLabel_data();
    void pathLabel();
};

void tst_FirmwareCheck::archiveRules_data()
{
    QTest::addColumn<QByteArray>("bytes");
    QTest::addColumn<bool>("ok");
    QTest::addColumn<int>("count");
    QTest::addColumn<QString>("version");

    // v30 and v31 sit on either side of the version length limit: 30 characters are accepted, and
    // 31 are rejected and not counted.
    const QString v30(30, QLatin1Char('1'));
    const QString v31(31, QLatin1Char('1'));

    QTest::newRow("five names and a version")
        << archiveOf(withRequired({ "www/version/1.52" })) << true << 6 << "1.52";
    QTest::newRow("other entries do not count")
        << archiveOf(QStringList { "readme.txt", "www/" } + withRequired({ "www/version/1.52" }) +
                     QStringList { "www/a.css", "www/version/", "www/version.htm.bak" })
        << true << 6 << "1.52";
    QTest::newRow("written by QZipWriter") << qtWrittenArchive() << true << 6 << "2.0.11";
    QTest::newRow("two version entries")
        << archiveOf(withRequired({ "www/version/1.52", "www/version/1.53" })) << false << 7
        << "1.53";
    // In every row, ok is true exactly when count is 6, so a second version can make up for a
    // missing name and the archive still passes. When several versions appear, the last one is
    // reported.
    QTest::newRow("two versions, one name missing: the last version wins")
        << archiveOf({ "www/server", "www/version/1.0", "www/index.htm", "www/status.xml",
                       "www/statistics.xml", "www/version/2.5" })
        << true << 6 << "2.5";
    QTest::newRow("no version entry") << archiveOf(withRequired({})) << false << 5 << "";
    QTest::newRow("version of 30 characters")
        << archiveOf(withRequired({ "www/version/" + v30 })) << true << 6 << v30;
    QTest::newRow("version of 31 characters")
        << archiveOf(withRequired({ "www/version/" + v31 })) << false << 5 << "";
    QTest::newRow("version with a letter")
        << archiveOf(withRequired({ "www/version/1.5a" })) << false << 5 << "";
    QTest::newRow("version with a blank")
        << archiveOf(withRequired({ "www/version/1 5" })) << false << 5 << "";
    QTest::newRow("version one level deeper")
        << archiveOf(withRequired({ "www/version/x/1.5" })) << false << 5 << "";
    QTest::newRow("version outside www")
        << archiveOf(withRequired({ "web/www/version/1.5" })) << false << 5 << "";
    // Matching is case-sensitive, so "www/Server" is not counted. The version is still read, which
    // means version can be filled while ok is false.
    QTest::newRow("name differing in case")
        << archiveOf({ "www/Server", "www/index.htm", "www/status.xml", "www/statistics.xml",
                       "www/version.htm", "www/version/1.52" })
        << false << 5 << "1.52";
    // Duplicates are counted, not merged. Here the repeated name brings the count to 6 without any
    // version, and the row passes.
    QTest::newRow("a name twice counts twice, no version")
        << archiveOf(withRequired({ "www/server" })) << true << 6 << "";
    QTest::newRow("a name twice and a version")
        << archiveOf(withRequired({ "www/server", "www/version/1.52" })) << false << 7 << "1.52";
    // A trailing slash is dropped before matching, so a directory entry named after the version
    // still counts.
    QTest::newRow("version as a directory entry")
        << archiveOf(withRequired({ "www/version/1.52/" })) << true << 6 << "1.52";
    QTest::newRow("leading ./ and /")
        << archiveOf({ "./www/server", "/www/index.htm", "www/status.xml", ".//www/statistics.xml",
                       "www/version.htm", "./www/version/3.1/" })
        << true << 6 << "3.1";

    // The rows below damage this one archive. Any input that cannot be read as a ZIP is expected
    // to give count 0 and an empty version.
    const QByteArray good = firmwarezip::validArchive(QStringLiteral("1.52"));
    QTest::newRow("valid archive with extra files") << good << true << 6 << "1.52";
    QTest::newRow("truncated: end record cut") << good.left(good.size() - 10) << false << 0 << "";
    QTest::newRow("truncated: half") << good.left(good.size() / 2) << false << 0 << "";
    // 22 bytes is the size of a ZIP end-of-central-directory record without a comment. This row
    // keeps a record that points at data which is no longer there.
    QTest::newRow("only the end record") << good.right(22) << false << 0 << "";
    QTest::newRow("empty file") << QByteArray() << false << 0 << "";
    QTest::newRow("not a zip") << QByteArray("This is no archive.\n").repeated(50) << false << 0
                               << "";
}

void tst_FirmwareCheck::archiveRules()
{
    QFETCH(QByteArray, bytes);
    QFETCH(bool, ok);
    QFETCH(int, count);
    QFETCH(QString, version);

    // Each row writes its bytes into a fresh temporary directory, which is removed when dir goes
    // out of scope.
    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    const QString path = dir.filePath("firmware.bin");
    QVERIFY(firmwarezip::writeFile(path, bytes));

    const firmware::ArchiveCheck fromFile = firmware::checkArchive(path);
    QCOMPARE(fromFile.count, count);
    QCOMPARE(fromFile.ok, ok);
    QCOMPARE(fromFile.version, version);

    // Reading from memory gives the same verdict.
    QBuffer buffer(&bytes);
    QVERIFY(buffer.open(QIODevice::ReadOnly));
    // The device overload gets the buffer already opened for reading, and its entry list must
    // match the one read from the file.
    const firmware::ArchiveCheck fromMemory = firmware::checkArchive(&buffer);
    QCOMPARE(fromMemory.entries, fromFile.entries);
    QCOMPARE(fromMemory.count, count);

    // The check only reads.
    QFile f(path);
    // Reading the file back and comparing it with bytes shows the file on disk was not changed.
    QVERIFY(f.open(QIODevice::ReadOnly));
    QCOMPARE(f.readAll(), bytes);
}

void tst_FirmwareCheck::unreadableFiles_data()
{
    QTest::addColumn<QString>("name");
    QTest::newRow("missing file") << "missing.bin";
    QTest::newRow("a directory") << "adir.bin";
    QTest::newRow("empty path") << "";
}

void tst_FirmwareCheck::unreadableFiles()
{
    QFETCH(QString, name);
    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    // The directory is created in every row, but only the "a directory" row passes its path,
    // giving a path that exists but is not a file.
    QVERIFY(QDir(dir.path()).mkdir("adir.bin"));
    // An empty name becomes a null QString instead of the directory path, so the empty-path row
    // checks a truly empty argument.
    const firmware::ArchiveCheck check =
        firmware::checkArchive(name.isEmpty() ? QString() : dir.filePath(name));
    QVERIFY(check.entries.isEmpty());
    QCOMPARE(check.count, 0);
    QVERIFY(!check.ok);
}

void tst_FirmwareCheck::normalisesPaths_data()
{
    QTest::addColumn<QString>("raw");
    QTest::addColumn<QString>("normal");
    QTest::newRow("plain") << "www/server"
                           << "www/server";
    QTest::newRow("./") << "./www/server"
                        << "www/server";
    QTest::newRow("/") << "/www/server"
                       << "www/server";
    // Every leading run of "/" and "./" pieces is removed, not just the first one.
    QTest::newRow("mixed lead") << "/././/www/server"
                                << "www/server";
    QTest::newRow("trailing") << "www/version/1.52//"
                              << "www/version/1.52";
    // Only leading and trailing separators are removed; a "./" inside the path and a trailing dot
    // stay as they are.
    QTest::newRow("dots inside stay") << "www/./version/1.5."
                                      << "www/./version/1.5.";
    // A path made only of separators normalises to an empty string.
    QTest::newRow("only separators") << "././/"
                                     << "";
}

void tst_FirmwareCheck::normalisesPaths()
{
    QFETCH(QString, raw);
    QFETCH(QString, normal);
    QCOMPARE(firmware::normaliseEntryPath(raw), normal);
}

void tst_FirmwareCheck::pathLabel_data()
{
    QTest::addColumn<QString>("path");
    QTest::addColumn<QString>("label");
    const QString p30 = "/home/user/firmware/www-01.bin";
    QCOMPARE(p30.size(), 30);
    QTest::newRow("30 shown whole") << p30 << p30;
    // A path over 30 units becomes "..." plus its last 27 units, 30 in all. For example, the
    // 31-unit path keeps its final 27 characters.
    QTest::newRow("31 shortened") << "/" + p30 << "..." + p30.right(27);
    QTest::newRow("short") << "/a.bin"
                           << "/a.bin";
    const QString cyr = QString::fromUtf8("/home/техник/прошивки/плата/www-1.52.bin");
    QTest::newRow("long, Cyrillic") << cyr << "..." + cyr.right(27);
    // A character outside the BMP counts as two.
    const QString wide = QString::fromUtf8("/tmp/\xF0\x9F\x93\xA6/firmware-v1.52-xyz.bin");
    // The emoji takes two UTF-16 units, so this path is 30 units long and is shown whole, because
    // size() counts units, not characters.
    QCOMPARE(wide.size(), 30);
    QTest::newRow("surrogate pair, 30 units") << wide << wide;
}

void tst_FirmwareCheck::pathLabel()
{
    QFETCH(QString, path);
    QFETCH(QString, label);
    QCOMPARE(firmware::pathLabel(path), label);
    // Whatever the input, the label is never longer than 30 units.
    QVERIFY(firmware::pathLabel(path).size() <= 30);
}

QTEST_GUILESS_MAIN(tst_FirmwareCheck)
#include "tst_firmwarecheck.moc"
