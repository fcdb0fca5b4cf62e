#include "settings/remembered.h"

#include <QDir>
#include <QFileInfo>
#include <QSettings>
#include <QVariant>

namespace {
const QString firmwareFolderKey = QStringLiteral("firmware/folder");
const QString parallelUploadsKey = QStringLiteral("batch/parallelUploads");
} // namespace

namespace remembered {

QString firmwareFolder()
{
    const QVariant value = QSettings().value(firmwareFolderKey);
    if (value.userType() != QMetaType::QString)
        return QString();
    const QString folder = value.toString();
    return !folder.isEmpty() && QFileInfo(folder).isDir() ? folder : QString();
}

void setFirmwareFolder(const QString &archivePath)
{
    const QString folder = QFileInfo(archivePath).absolutePath();
    QSettings settings;
    if (settings.value(firmwareFolderKey).toString() != folder)
        settings.setValue(firmwareFolderKey, folder);
}

int parallelUploads()
{
    bool ok = false;
    const int n = QSettings().value(parallelUploadsKey).toInt(&ok);
    return ok && n >= minParallelUploads && n <= maxParallelUploads ? n : defaultParallelUploads;
}

void setParallelUploads(int count)
{
    QSettings().setValue(parallelUploadsKey, qBound(minParallelUploads, count, maxParallelUploads));
}

} // namespace remembered
