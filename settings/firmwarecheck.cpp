/*
 * Decides whether a zip archive holds a firmware image. The entry paths are read from the zip
 * directory and stripped of leading dots and slashes and of trailing slashes. Each path that is
 * one of five required names, or www/version/ followed by 1 to 30 digits and dots, adds one to a
 * count. The archive passes only with a count of exactly six, and its version is taken from the
 * last versioned path found. A file that is missing or cannot be opened is checked as an empty
 * list, which fails.
 */
#include "settings/firmwarecheck.h"

#include <QFile>
#include <QRegExp>
#include <QtGui/private/qzipreader_p.h>

namespace firmware {

namespace {

const QStringList &requiredNames()
{
    static const QStringList names = { QStringLiteral("www/server"),
                                       QStringLiteral("www/index.htm"),
                                       QStringLiteral("www/status.xml"),
                                       QStringLiteral("www/statistics.xml"),
                                       QStringLiteral("www/version.htm") };
    return names;
}

QStringList entryPaths(QZipReader &reader)
{
    QStringList paths;
    if (!reader.isReadable())
        return paths;
    const QVector<QZipReader::FileInfo> infos = reader.fileInfoList();
    paths.reserve(infos.size());
    for (const QZipReader::FileInfo &info : infos)
        paths << normaliseEntryPath(info.filePath);
    return paths;
}

} // namespace

// For example, "./www/index.htm/" becomes "www/index.htm", and a path made only of dots and
// slashes becomes empty.
QString normaliseEntryPath(const QString &path)
{
    int begin = 0;
    int end = path.size();
    while (begin < end &&
           (path.at(begin) == QLatin1Char('.') || path.at(begin) == QLatin1Char('/')))
        ++begin;
    while (end > begin && path.at(end - 1) == QLatin1Char('/'))
        --end;
    return path.mid(begin, end - begin);
}

ArchiveCheck checkEntries(const QStringList &paths)
{
    // QRegExp is not reentrant in its captures; one per call keeps this safe.
    QRegExp versionRule(QStringLiteral("^www\\/version\\/([0-9\\.]{1,30})$"), Qt::CaseSensitive,
                        QRegExp::RegExp);
    ArchiveCheck result;
    result.entries = paths;
    for (const QString &path : paths) {
        if (requiredNames().contains(path)) {
            ++result.count;
        } else if (versionRule.indexIn(path) != -1) {
            ++result.count;
            result.version = versionRule.cap(1);
        }
    }
    result.ok = result.count == 6;
    return result;
}

QString versionLabel(const ArchiveCheck &check)
{
    return check.ok
        ? QStringLiteral("<font color='#090'>") + check.version + QStringLiteral("</font>")
        : QStringLiteral("<font color='#f00'>Неверный файл</font>");
}

QString pathLabel(const QString &path)
{
    if (path.size() <= 30)
        return path;
    // Keeps the label at 30 characters: three dots, then the path's last 27.
    return QStringLiteral("...") + path.right(27);
}

ArchiveCheck checkArchive(const QString &path)
{
    QFile file(path);
    if (!file.exists() || !file.open(QIODevice::ReadOnly))
        return checkEntries({});
    return checkArchive(&file);
}

ArchiveCheck checkArchive(QIODevice *device)
{
    QZipReader reader(device);
    const QStringList paths = entryPaths(reader);
    reader.close();
    return checkEntries(paths);
}

} // namespace firmware
