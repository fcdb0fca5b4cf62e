/*
 * Runs the firmware page of the editor. chooseFile picks an archive, shows its path and version,
 * and stores in fileOk whether the check passed. updateVersion refuses a failed file, asks for the
 * FTP password and starts the upload in ftpDriver. The driver then reports each step through
 * ftpCommand and each failure through ftpError, and both write to the log. blockUpdateButtons
 * locks the page when an upload starts and unlocks it after a failure.
 */
#include "settings/editor.h"

#include "settings/firmwarecheck.h"
#include "settings/ftppass.h"
#include "settings/remembered.h"
#include "settings/ui.h"
#include "ui_editor.h"

#include <QDebug>
#include <QFileDialog>
#include <QMessageBox>
#include <QMovie>

// The firmware page: choosing and checking the archive, the FTP upload and
// its log.

namespace {

// Colour wrappers for log lines: green marks a step that succeeded, red marks a failure.
QString green(const QString &text)
{
    return QStringLiteral("<font color='#090'>") + text + QStringLiteral("</font>");
}

QString red(const QString &text)
{
    return QStringLiteral("<font color='#f00'>") + text + QStringLiteral("</font>");
}

} // namespace

// While on, the controls that could start another choice or upload are disabled, along with the
// tab bar, and the animation runs; off restores them.
void editor::blockUpdateButtons(bool on)
{
    ui->cancel2->setDisabled(on);
    ui->chooseFile->setDisabled(on);
    ui->refresh->setDisabled(on);
    ui->tab->setDisabled(on);
    if (on)
        uploadMovie->start();
    else
        uploadMovie->stop();
    ui->ftpMovie->setVisible(on);
}

void editor::chooseFile()
{
    const QString path =
        QFileDialog::getOpenFileName(this, QStringLiteral("Выберите файл обновления ПО"),
                                     remembered::firmwareFolder(), QStringLiteral("*.bin"));
    qDebug() << "SELECTED FILENAME:" << path;
    if (path.isEmpty())
        return; // cancelled: the earlier choice stays
    // The folder is stored before the check, so the dialog reopens in this folder even when the
    // file fails.
    remembered::setFirmwareFolder(path);

    firmwarePath = path;
    // A file name is no markup, whatever characters it holds.
    ui->filePath->setTextFormat(Qt::PlainText);
    // For example, a path of 40 code units shows as "..." and its last 27 units, while the tooltip
    // keeps the whole path.
    ui->filePath->setText(firmware::pathLabel(path));
    ui->filePath->setToolTip(path);

    const firmware::ArchiveCheck check = firmware::checkArchive(path);
    for (const QString &entry : check.entries)
        qDebug() << entry;
    // updateVersion reads this flag. Each new choice replaces it, so only the latest file counts.
    fileOk = check.ok;
    ui->version->setText(firmware::versionLabel(check));
}

void editor::updateVersion()
{
    const QObject *button = sender();
    // Without a sending object, as in a direct call, this is false.
    firmwareMode = button && button->property("type").toInt() == 1;

    if (!fileOk) {
        QMessageBox::warning(nullptr, QStringLiteral("Некорректный файл ПО"),
                             QStringLiteral("Выберите верный файл обновления ПО."), QMessageBox::Ok,
                             QMessageBox::NoButton);
        return;
    }

    // The prompt lives only for this call and is deleted after exec returns, whichever button
    // closed it.
    auto *prompt = new ftpPass(this);
    prompt->setModal(true);
    if (prompt->exec() == QDialog::Accepted) {
        ftpDriver->path = firmwarePath;
        ftpDriver->password = prompt->getPassword();
        ftpDriver->writeBoot();
        // The page is locked only once the upload has started; a failure unlocks it through
        // ftpError.
        blockUpdateButtons(true);
    }
    delete prompt;
}

void editor::ftpError(int n)
{
    qDebug() << "FTP ERROR:" << n;
    // The connection is aborted before the page reports, for every code including NoFile.
    ftpDriver->closeCon();
    switch (n) {
    case UI::ConnectFailed:
        ui->log->append(
            red(QStringLiteral("Ошибка подключения. Проверьте наличие устройства в сети.")));
        break;
    case UI::LoginFailed:
        ui->log->append(red(QStringLiteral("Ошибка авторизации. Введите верный пароль.")));
        break;
    case UI::FirmwareFailed:
        ui->log->append(
            red(QStringLiteral("Ошибка загрузки новой версии ПО. Попробуйте еще раз.")));
        break;
    case UI::RebootFailed:
        ui->log->append(red(QStringLiteral("Ошибка перезагрузки. Изменения будут приняты, когда "
                                           "устройство будет перезагружено.")));
        break;
    default: // NoFile and anything unknown add no line
        break;
    }
    blockUpdateButtons(false);
}

void editor::ftpCommand(int n)
{
    qDebug() << "FTP COMMAND:" << n;
    switch (n) {
    case UI::Connecting:
        ui->log->append(QStringLiteral("Подключение..."));
        break;
    case UI::LoggingIn:
        ui->log->append(green(QStringLiteral("Подключение установлено.")));
        ui->log->append(QStringLiteral("Авторизация..."));
        break;
    case UI::SendingFirmware:
        ui->log->append(green(QStringLiteral("Авторизация пройдена.")));
        ui->log->append(QStringLiteral("Загрузка новой версии ПО..."));
        break;
    case UI::SendingReboot:
        ui->log->append(green(QStringLiteral("Версия по успешно загружена.")));
        ui->log->append(QStringLiteral("Перезагрузка устройства..."));
        break;
    // The driver emits Finished only after the reboot upload succeeded, so the page closes by
    // accept only on a full success.
    case UI::Finished:
        accept();
        break;
    default: // OtherCommand (the closing QUIT) and anything unknown
        break;
    }
}
