#include "settings/ui.h"

#include "ftp/qftp.h"

UI::UI(QObject *parent)
    : QObject(parent)
    , ftp(new QFtp(this))
    , connectId(0)
    , loginId(0)
    , putFileId(0)
    , putRebootId(0)
{
}

UI::~UI() = default;

void UI::chooseFile() { }
void UI::closeCon() { ftp->abort(); }
void UI::showStateChange(int) { }
void UI::writeBoot() { }
void UI::ftpCommandFinished(int, bool) { }
void UI::ftpCommandStarted(int) { }
void UI::updateDataTransferProgress(qint64, qint64) { }
