// Feeds arbitrary bytes to the firmware archive check, as if the user had
// picked any file at all.
#include "settings/firmwarecheck.h"

#include <QBuffer>
#include <QByteArray>
#include <QtGlobal>

#include <cstddef>
#include <cstdint>
#include <cstdlib>

namespace {

void quiet(QtMsgType, const QMessageLogContext &, const QString &)
{
    // The zip reader warns about every broken archive; that is expected here.
}

bool normalised(const QString &path)
{
    return !path.startsWith(QLatin1Char('.')) && !path.startsWith(QLatin1Char('/')) &&
        !path.endsWith(QLatin1Char('/'));
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
    qInstallMessageHandler(quiet);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    QByteArray bytes = QByteArray::fromRawData(reinterpret_cast<const char *>(data), int(size));
    QBuffer buffer(&bytes);
    if (!buffer.open(QIODevice::ReadOnly))
        return 0;
    const firmware::ArchiveCheck check = firmware::checkArchive(&buffer);

    if (check.ok != (check.count == 6))
        std::abort();
    if (check.count > check.entries.size())
        std::abort();
    if (!check.version.isEmpty() && check.count == 0)
        std::abort();
    for (const QString &path : check.entries) {
        if (!normalised(path))
            std::abort();
    }
    return 0;
}
