/*
 * Turns a BatchJob into the Russian texts of its row in the result table. stateText chooses by job
 * state. uploadText adds the current step and percentage, and failureText gives the reason for a
 * failure. A failed firmware or reboot put is looked up in a small table by failure kind and the
 * FTP client's verdict. rowTexts sets these beside the board's name, MAC, IP and earlier version
 * in the order of the Column enum, and header gives the matching titles.
 */
#include "batch/batchtext.h"

namespace batchtext {

namespace {

using Failure = BatchJob::Failure;
using Verdict = QFtp::PutVerdict;

// A failed put as the row tells it: the FTP client's word on the file.
struct PutText
{
    Failure failure;
    Verdict verdict;
    const char *text;
};
// Each pair of failure kind and verdict has one entry. Only Firmware and Reboot failures are
// looked up here.
const PutText putTexts[] = {
    { Failure::Firmware, Verdict::NotStored, "ошибка: файл ПО не сохранен" },
    { Failure::Firmware, Verdict::NotStoredWhole, "ошибка: файл ПО сохранен не полностью" },
    { Failure::Firmware, Verdict::NotKnown, "ошибка: неизвестно, сохранен ли файл ПО" },
    { Failure::Reboot, Verdict::NotStored, "ошибка: ПО загружено, перезагрузка не запрошена" },
    { Failure::Reboot, Verdict::NotStoredWhole, "ошибка: ПО загружено, перезагрузка не запрошена" },
    { Failure::Reboot, Verdict::NotKnown, "ошибка: ПО загружено, перезагрузка не подтверждена" },
};

// A linear search. A pair that is not in the table gives an empty string.
QString putText(Failure failure, Verdict verdict)
{
    for (const PutText &t : putTexts) {
        if (t.failure == failure && t.verdict == verdict)
            return QString::fromUtf8(t.text);
    }
    return QString();
}

QString uploadText(const BatchJob &job)
{
    // Every step other than the three named ones, connecting included, reads as connecting.
    switch (job.step()) {
    case UI::LoggingIn:
        return QStringLiteral("авторизация...");
    case UI::SendingFirmware:
        return QStringLiteral("загрузка %1%").arg(job.progress());
    case UI::SendingReboot:
        return QStringLiteral("запрос перезагрузки...");
    default:
        return QStringLiteral("подключение...");
    }
}

QString failureText(const BatchJob &job)
{
    switch (job.failure()) {
    case Failure::Connect:
        return QStringLiteral("ошибка: нет подключения по FTP");
    case Failure::Login:
        return QStringLiteral("ошибка: неверный пароль FTP");
    case Failure::Firmware:
    case Failure::Reboot:
        return putText(job.failure(), job.verdict());
    case Failure::NotBack:
        // The limit is the job's watch time-out, formatted by seconds(), for example "180 с".
        return QStringLiteral("ошибка: не вернулась за ") + seconds(job.watchTimeoutMs());
    case Failure::OtherVersion:
        return QStringLiteral("ошибка: вернулась с версией ") + job.heardVersion();
    case Failure::NotRebooted:
        return QStringLiteral("ошибка: не перезагрузилась за %1 (версия %2)")
            .arg(seconds(job.watchTimeoutMs()), job.heardVersion());
    // None, and any value not listed, falls through to the bare word below.
    case Failure::None:
        break;
    }
    return QStringLiteral("ошибка");
}

} // namespace

QString stateText(const BatchJob &job)
{
    switch (job.state()) {
    case BatchJob::State::Waiting:
        // A job not yet queued leaves the state cell empty.
        return QString();
    case BatchJob::State::Queued:
        return QStringLiteral("в очереди");
    case BatchJob::State::Uploading:
        return uploadText(job);
    case BatchJob::State::Rebooting:
        return QStringLiteral("перезагрузка...");
    case BatchJob::State::Done:
        return QStringLiteral("обновлено до ") + job.archiveVersion();
    case BatchJob::State::Failed:
        return failureText(job);
    case BatchJob::State::Cancelled:
        return QStringLiteral("отменено");
    case BatchJob::State::NotAttempted:
        return QStringLiteral("не начато: недоступна по IP");
    }
    return QString();
}

QStringList header()
{
    return { QStringLiteral("Имя"),          QStringLiteral("MAC"),
             QStringLiteral("IP"),           QStringLiteral("Версия до"),
             QStringLiteral("Ход загрузки"), QStringLiteral("Состояние") };
}

bool showsProgress(const BatchJob &job)
{
    // A progress above zero keeps the bar after the upload ends. A job that failed at 40% still
    // shows 40%.
    return job.state() == BatchJob::State::Uploading || job.progress() > 0;
}

QStringList rowTexts(const BatchJob &job)
{
    // The order must match the Column enum and header(), since the model and the exports index
    // these lists by column.
    return { job.name(),
             job.macText(),
             job.ip(),
             job.versionBefore(),
             showsProgress(job) ? QStringLiteral("%1%").arg(job.progress()) : QString(),
             stateText(job) };
}

QString seconds(int ms)
{
    // Whole seconds print as integers: 180000 gives "180 с". Otherwise one decimal is kept, with a
    // comma as separator: 2500 gives "2,5 с".
    if (ms % 1000 == 0)
        return QStringLiteral("%1 с").arg(ms / 1000);
    return QString::number(ms / 1000.0, 'f', 1).replace(QLatin1Char('.'), QLatin1Char(',')) +
        QStringLiteral(" с");
}

} // namespace batchtext
