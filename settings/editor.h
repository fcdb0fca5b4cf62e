#pragma once

#include "board/deviceinfo.h"

#include <QByteArray>
#include <QDialog>
#include <QMap>
#include <QRegExp>
#include <QString>
#include <QtGlobal>

class QMovie;
class UI;
class Ui_editor;

// Settings dialog of one board: network settings on the first page, firmware
// upload on the second. The main window writes rowNumber, calls setDevice,
// runs exec() and, when accepted, reads firmwareMode and pack. It runs once:
// its end cuts the upload driver off for good, and a new board takes a new
// dialog.
class editor : public QDialog
{
    Q_OBJECT

public:
    explicit editor(QWidget *parent = nullptr);
    ~editor() override;

    // Loads the board into the dialog; a record that is not valid is ignored.
    void setDevice(DeviceInfo device);

    // UTF-8 bytes padded with zeros to at least 64 bytes.
    static QByteArray toPadded64(const QString &text);

public slots:
    void blockUpdateButtons(bool on);
    void chooseFile();
    void makeDataPack();
    void makeResetPack();
    void check();
    void updateVersion();
    void ftpError(int n);
    void ftpCommand(int n);
    void testCorrect();

public:
    QMap<QString, QString> modelCodes;
    QRegExp webNameRule;
    QRegExp ipRule;
    bool firmwareMode = false;
    QByteArray pack;
    quint64 mac = 0;
    quint16 rowNumber = 0;
    QString firmwarePath;
    bool fileOk = false;
    UI *ftpDriver = nullptr;
    QMovie *uploadMovie = nullptr;
    QString boardVersion;
    Ui_editor *ui = nullptr;
};
