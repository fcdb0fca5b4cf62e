#pragma once

#include "board/deviceinfo.h"

#include <QByteArray>
#include <QList>
#include <QString>
#include <QWidget>

class BatchModel;
class BatchQueue;
class QCloseEvent;
class Ui_BatchWindow;

// Firmware for many boards at once: the archive, the FTP password once and
// the number of parallel uploads, then one row per board until each is back
// with the archive's version or has failed. Modeless: the main window keeps
// working and feeds the queue what discovery hears. Closing it cancels the
// batch; boards already asked to reboot stay watched while it is hidden.
class BatchWindow : public QWidget
{
    Q_OBJECT
public:
    // The boards in the order shown; those unreachable are not attempted.
    explicit BatchWindow(const QList<DeviceInfo> &boards, QWidget *parent = nullptr);
    ~BatchWindow() override;

    // The models among the boards, each once, in order.
    static QStringList models(const QList<DeviceInfo> &boards);

public slots:
    void chooseFile();
    void startBatch();
    void cancelBatch();
    void retryFailed();
    void copyTable();
    void saveCsv();

signals:
    // The user closed the window.
    void closed();

public:
    BatchQueue *queue = nullptr;
    BatchModel *model = nullptr;
    Ui_BatchWindow *ui = nullptr;

protected:
    void closeEvent(QCloseEvent *event) override;

private:
    // Asks for the FTP password; false when the prompt was cancelled.
    bool askPassword(QString *password);
    bool confirmModels();
    void updateControls();

    QStringList boardModels;
    QString archivePath;
    QByteArray archive; // read once, checked, and uploaded as it is
    QString archiveVersion;
};
