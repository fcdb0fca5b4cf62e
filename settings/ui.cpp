#include "settings/ui.h"

#include "ftp/qftp.h"

#include <QDebug>
#include <QFile>
#include <QFileDialog>

namespace {
const QString ftpUser = QStringLiteral("tq340");
constexpr quint16 ftpPort = 21;
} // namespace

UI::UI(QObject *parent)
    : UI(QFtp::Timeouts(), parent)
{
}

// The ids stay 0 until their command is issued; every started or finished command id is compared
// against them.
UI::UI(const QFtp::Timeouts &timeouts, QObject *parent)
    : QObject(parent)
    , ftp(new QFtp(timeouts, this))
    , connectId(0)
    , loginId(0)
    , putFileId(0)
    , putRebootId(0)
{
    connect(ftp, &QFtp::commandStarted, this, &UI::ftpCommandStarted);
    connect(ftp, &QFtp::commandFinished, this, &UI::ftpCommandFinished);
    connect(ftp, &QFtp::stateChanged, this, &UI::showStateChange);
    connect(ftp, &QFtp::dataTransferProgress, this, &UI::updateDataTransferProgress);
}

UI::~UI() = default;

void UI::chooseFile()
{
    path = QFileDialog::getOpenFileName(nullptr, QStringLiteral("Выберите файл прошивки"));
}

void UI::closeCon()
{
    ftp->abort();
}

void UI::showStateChange(int st)
{
    qDebug().noquote().nospace() << "FTP STATE:: SHOW FTP STATE " << st;
}

void UI::writeBoot()
{
    // Either a chosen path or bytes already held in firmware is enough; with neither, nothing is
    // sent.
    if (path.isEmpty() && firmware.isEmpty()) {
        emit error(NoFile);
        return;
    }
    connectId = ftp->connectToHost(host, ftpPort);
}

void UI::ftpCommandFinished(int id, bool result)
{
    // In every branch, a true flag from the finished command counts as failure.
    if (id == connectId) {
        if (result) {
            emit error(ConnectFailed);
            ftp->close();
            return;
        }
        loginId = ftp->login(ftpUser, password);
    } else if (id == loginId) {
        if (result) {
            emit error(LoginFailed);
            ftp->close();
            return;
        }
        // Bytes held in memory take precedence over the file at path.
        QByteArray bytes = firmware;
        bool ok = !bytes.isEmpty();
        if (!ok) {
            // Read only now: the file may have changed since it was chosen.
            QFile file(path);
            ok = file.open(QIODevice::ReadOnly);
            if (ok) {
                bytes = file.readAll();
                // A short read counts as failure: a 100-byte file that yields 60 bytes is not
                // sent.
                ok = file.error() == QFileDevice::NoError && bytes.size() == file.size();
            }
        }
        if (!ok) {
            emit error(FirmwareFailed);
            ftp->close();
            return;
        }
        putFileId = ftp->put(bytes, QStringLiteral("www.bin"), QFtp::Binary);
    } else if (id == putFileId) {
        if (result) {
            emit error(FirmwareFailed);
            ftp->close();
            return;
        }
        // The last step is an empty upload named reboot, and its outcome decides between
        // RebootFailed and Finished.
        putRebootId = ftp->put(QByteArray(), QStringLiteral("reboot"), QFtp::Binary);
    } else if (id == putRebootId) {
        if (result)
            emit error(RebootFailed);
        else
            emit command(Finished);
        ftp->close();
    } else {
        // Commands with no stored id, such as the closing one, land here and are only logged.
        qDebug().noquote() << QStringLiteral("Неизвестный процесс")
                           << (result ? QStringLiteral("true") : QStringLiteral("false"));
    }
}

void UI::ftpCommandStarted(int id)
{
    if (id == connectId)
        emit command(Connecting);
    else if (id == loginId)
        emit command(LoggingIn);
    else if (id == putFileId)
        emit command(SendingFirmware);
    else if (id == putRebootId)
        emit command(SendingReboot);
    else
        emit command(OtherCommand);
}

void UI::updateDataTransferProgress(qint64 x1, qint64 x2)
{
    qDebug().noquote().nospace() << "Bytes sended: " << x1 << " of " << x2;
}
