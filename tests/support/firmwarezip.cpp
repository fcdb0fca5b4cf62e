/*
 * Builds ZIP archives in memory with every entry stored uncompressed. build writes each local
 * header and its data in turn, gathers the central directory records alongside, then appends the
 * directory and its end record. named, requiredNames and validArchive supply entry lists, and
 * writeFile puts the bytes on disk.
 */
#include "support/firmwarezip.h"

#include <QFile>

namespace firmwarezip {

namespace {

quint32 crc32(const QByteArray &data)
{
    // Reflected CRC-32 as ZIP uses it: start with all bits set, shift right once per bit, XOR in
    // 0xedb88320 whenever the dropped bit was 1, and invert at the end.
    quint32 crc = 0xffffffffu;
    for (char c : data) {
        crc ^= quint8(c);
        for (int k = 0; k < 8; ++k)
            crc = (crc >> 1) ^ (0xedb88320u & (0u - (crc & 1u)));
    }
    return ~crc;
}

void put16(QByteArray &out, quint32 v)
{
    // Little endian, low byte first: put16(out, 0x1234) appends 0x34, then 0x12.
    out.append(char(v & 0xff));
    out.append(char((v >> 8) & 0xff));
}

void put32(QByteArray &out, quint32 v)
{
    put16(out, v & 0xffff);
    put16(out, v >> 16);
}

} // namespace

QByteArray build(const QList<Entry> &entries)
{
    QByteArray out;
    QByteArray central;
    for (const Entry &e : entries) {
        // This is where the entry's local header starts; the central record stores it so readers
        // can find the entry.
        const quint32 offset = quint32(out.size());
        const quint32 crc = crc32(e.data);
        const quint32 size = quint32(e.data.size());
        // local file header
        put32(out, 0x04034b50);
        put16(out, 20); // version needed
        put16(out, 0x0800); // names in UTF-8
        put16(out, 0); // stored
        put16(out, 0); // time
        put16(out, 0x21); // date 1980-01-01
        put32(out, crc);
        // A stored entry has the same compressed and uncompressed size.
        put32(out, size);
        put32(out, size);
        put16(out, quint32(e.name.size()));
        put16(out, 0);
        out.append(e.name);
        out.append(e.data);
        // central directory record, made on Unix
        put32(central, 0x02014b50);
        // The high byte 3 marks the record as made on Unix, which tells readers to take the mode
        // bits written below.
        put16(central, (3 << 8) | 20);
        put16(central, 20);
        put16(central, 0x0800);
        put16(central, 0);
        put16(central, 0);
        put16(central, 0x21);
        put32(central, crc);
        put32(central, size);
        put32(central, size);
        put16(central, quint32(e.name.size()));
        put16(central, 0); // extra
        put16(central, 0); // comment
        put16(central, 0); // disk
        put16(central, 0); // internal attributes
        // The Unix st_mode goes in the high half of the external attributes: a directory with 0755
        // or a regular file with 0644.
        put32(central, (e.directory ? 0040755u : 0100644u) << 16);
        put32(central, offset);
        central.append(e.name);
    }
    const quint32 centralOffset = quint32(out.size());
    out.append(central);
    put32(out, 0x06054b50);
    // This is a single-disk archive: both disk numbers are zero, and the entry count is written
    // twice, once for this disk and once in total.
    put16(out, 0);
    put16(out, 0);
    put16(out, quint32(entries.size()));
    put16(out, quint32(entries.size()));
    put32(out, quint32(central.size()));
    put32(out, centralOffset);
    put16(out, 0);
    return out;
}

QList<Entry> named(const QStringList &names)
{
    QList<Entry> entries;
    for (const QString &n : names) {
        Entry e;
        e.name = n.toUtf8();
        // A name ending in "/" is a directory and gets no data. A file's content includes its own
        // name, so files can be told apart.
        e.directory = n.endsWith(QLatin1Char('/'));
        if (!e.directory)
            e.data = "content of " + e.name + "\n";
        entries << e;
    }
    return entries;
}

QStringList requiredNames()
{
    return { QStringLiteral("www/server"), QStringLiteral("www/index.htm"),
             QStringLiteral("www/status.xml"), QStringLiteral("www/statistics.xml"),
             QStringLiteral("www/version.htm") };
}

QByteArray validArchive(const QString &version)
{
    QList<Entry> entries = named(QStringList { QStringLiteral("www/") } + requiredNames() +
                                 QStringList { QStringLiteral("www/style.css") });
    Entry v;
    v.name = "www/version/" + version.toUtf8();
    entries << v;
    // Bytes that a careless upload would mangle: NUL, CR LF, high bytes.
    Entry blob;
    blob.name = "www/logo.bin";
    for (int i = 0; i < 4096; ++i)
        blob.data.append(char((i * 37) & 0xff));
    // The literal is passed with its length, 5, because it contains a NUL that would otherwise end
    // it.
    blob.data.append("\r\n\0\r\n", 5);
    entries << blob;
    return build(entries);
}

bool writeFile(const QString &path, const QByteArray &bytes)
{
    QFile f(path);
    if (!f.open(QIODevice::WriteOnly | QIODevice::Truncate))
        return false;
    return f.write(bytes) == bytes.size();
}

} // namespace firmwarezip
