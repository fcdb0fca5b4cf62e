#pragma once

#include "board/deviceinfo.h"
#include "ftp/qftp.h"
#include "settings/ui.h"

#include <QByteArray>
#include <QObject>
#include <QPointer>
#include <QString>
#include <QTimer>

// One board of a firmware batch: its upload through the program's one upload
// driver, then the watch through discovery until the board is back with the
// archive's version. Holds no widgets; the queue starts it and feeds it what
// discovery hears.
class BatchJob : public QObject
{
    Q_OBJECT
public:
    enum class State {
        Waiting, // the batch has not been started
        Queued,
        Uploading,
        Rebooting, // "reboot" stored, watched through discovery
        Done,
        Failed,
        Cancelled,
        NotAttempted, // unreachable when the batch was opened
    };
    Q_ENUM(State)
    // Why a row ended failed.
    enum class Failure {
        None,
        Connect,
        Login,
        Firmware, // see verdict()
        Reboot, // the firmware was stored, the reboot request failed; see verdict()
        NotBack, // silent, and not heard again within the time-out
        OtherVersion, // back with another version than the archive's
        NotRebooted, // answered all along, never with the archive's version
    };
    Q_ENUM(Failure)

    // What an upload needs; the archive is shared, not copied.
    struct Upload
    {
        QByteArray firmware;
        QString version; // of the archive
        QString password;
        int watchTimeoutMs = 180000;
        QFtp::Timeouts timeouts;
    };

    // A board that is Unreachable starts NotAttempted, any other Waiting.
    explicit BatchJob(const DeviceInfo &board, QObject *parent = nullptr);
    ~BatchJob() override;

    quint64 mac() const { return board.macNum; }
    QString name() const { return board.name; }
    QString macText() const { return board.macText; }
    // As discovery last reported it.
    QString ip() const { return board.ip; }
    QString model() const { return board.devicetype; }
    QString versionBefore() const { return before; }

    State state() const { return current; }
    // The driver's last step while Uploading.
    UI::UploadStep step() const { return uploadStep; }
    // Percent of the archive sent.
    int progress() const { return percent; }
    Failure failure() const { return why; }
    QFtp::PutVerdict verdict() const { return putVerdict; }
    // What the board last reported since the reboot request.
    QString heardVersion() const { return heard; }
    QString archiveVersion() const { return upload.version; }
    int watchTimeoutMs() const { return upload.watchTimeoutMs; }

    // Done, Failed, Cancelled or NotAttempted.
    bool hasEnded() const;
    // Queued, Uploading or Rebooting.
    bool isActive() const;
    // Ended without the archive's version: may be queued again.
    bool canRetry() const;

    // Waiting or retryable: Queued; the earlier outcome is forgotten.
    void enqueue();
    // Queued: the upload begins.
    void start(const Upload &what);
    // Waiting or Queued: Cancelled. Uploading: the upload is aborted at the
    // server as the firmware page's cancel does, and the row is Cancelled,
    // unless the archive is stored already and the reboot request is on its
    // way: that is seen through. A board already asked to reboot stays
    // watched.
    void cancel();

    // A valid discovery reply of this board.
    void boardSeen(const DeviceInfo &reply);
    // A discovery request went out: a board that let one whole cycle pass
    // without a reply since the reboot request has gone silent.
    void discoveryCycle();

signals:
    // State, step or outcome changed.
    void changed();
    void progressed();
    // "reboot" is stored: the board is rebooting.
    void rebootRequested();

private:
    void onCommand(int step);
    void onError(int error);
    void onProgress(qint64 done, qint64 total);
    void onWatchTimeout();
    void setState(State s);
    void fail(Failure failure);
    // Cuts the driver off: nothing it reports reaches the job any more.
    void releaseDriver();

    DeviceInfo board;
    QString before;
    State current = State::Waiting;
    UI::UploadStep uploadStep = UI::OtherCommand;
    int percent = 0;
    Failure why = Failure::None;
    QFtp::PutVerdict putVerdict = QFtp::PutVerdict::NotStored;
    QString heard;
    Upload upload;
    // The running attempt's driver; the last one that ended waits here for
    // its closing QUIT until the next attempt or the job goes.
    QPointer<UI> driver;
    QPointer<UI> spent;
    QTimer watchTimer;
    int cyclesWatched = 0;
    bool heardThisCycle = false;
    bool heardSinceReboot = false;
    bool wentSilent = false;
};
