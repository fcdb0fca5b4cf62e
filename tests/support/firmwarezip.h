#pragma once

#include <QByteArray>
#include <QList>
#include <QString>
#include <QStringList>

// Builds zip archives byte by byte for the firmware tests, so that entry
// names the usual tools refuse ("./www/server", "/www/index.htm", directory
// entries, duplicates) can be written exactly as a board's archive might
// hold them.
namespace firmwarezip {

struct Entry
{
    QByteArray name;
    QByteArray data;
    bool directory = false;
};

// A stored (uncompressed) zip archive with the entries in this order.
QByteArray build(const QList<Entry> &entries);

// Entries holding only names, each with a few bytes of content.
QList<Entry> named(const QStringList &names);

// The five required web files.
QStringList requiredNames();

// A valid firmware archive for version, with some extra files.
QByteArray validArchive(const QString &version);

bool writeFile(const QString &path, const QByteArray &bytes);

} // namespace firmwarezip
