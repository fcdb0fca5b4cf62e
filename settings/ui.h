#pragma once

#include "ftp/qftp.h"

#include <QByteArray>
#include <QObject>
#include <QString>

// Uploads one firmware archive to one board over FTP and asks it to reboot:
// connect to port 21, log in as "tq340", store "www.bin", store an empty
// "reboot", close. Reports steps and failures as plain ints.
class UI : public QObject
{
    Q_OBJECT
public:
    // Carried by command(int).
    enum UploadStep {
        OtherCommand = 0,
        Connecting = 1,
        LoggingIn = 2,
        SendingFirmware = 3,
        SendingReboot = 4,
        Finished = 5,
    };
    // Carried by error(int).
    enum UploadError {
        NoFile = 0,
        ConnectFailed = 1,
        LoginFailed = 2,
        FirmwareFailed = 3,
        RebootFailed = 4,
    };

    explicit UI(QObject *parent = nullptr);
    // The same with a client that gives up after the given times.
    explicit UI(const QFtp::Timeouts &timeouts, QObject *parent = nullptr);
    ~UI() override;

    QFtp *ftp;
    int connectId;
    int loginId;
    int putFileId;
    int putRebootId;
    QString path;
    // The archive itself, where the caller holds it (shared, not copied):
    // when not empty it is uploaded instead of the file at path.
    QByteArray firmware;
    QString password;
    QString host;

signals:
    void error(int);
    void command(int);

public slots:
    void chooseFile();
    void closeCon();
    void showStateChange(int st);
    void writeBoot();
    void ftpCommandFinished(int id, bool result);
    void ftpCommandStarted(int id);
    void updateDataTransferProgress(qint64 x1, qint64 x2);
};
