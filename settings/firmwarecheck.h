#pragma once

#include <QString>
#include <QStringList>

class QIODevice;

// The firmware archive of the board family: a zip archive whose entry list
// holds the board's five web files and one version entry. Only the list of
// entries is read; the archive is uploaded as it is.
namespace firmware {

struct ArchiveCheck
{
    QStringList entries; // every entry path, normalised, in the archive's order
    int count = 0; // entries that matched a required name or the version pattern
    QString version; // capture of the last version entry, empty when none
    bool ok = false; // count is exactly 6
};

// An entry path as the rules compare it: "/" separators, leading "." and "/"
// characters and trailing "/" characters removed.
QString normaliseEntryPath(const QString &path);

// Applies the counting rules to a list of entry paths (already normalised).
ArchiveCheck checkEntries(const QStringList &paths);

// Reads the entry list of the zip archive at path. A missing, unreadable or
// non-zip file gives an empty list and so fails.
ArchiveCheck checkArchive(const QString &path);

// Same for an archive held by an open device (the fuzzer feeds memory).
ArchiveCheck checkArchive(QIODevice *device);

// The version found, as the firmware page shows it: the version in green, or
// a red "Неверный файл" (rich text).
QString versionLabel(const ArchiveCheck &check);

// The chosen path as the firmware page shows it: whole up to 30 characters
// (UTF-16 code units), else "..." and the last 27.
QString pathLabel(const QString &path);

} // namespace firmware
