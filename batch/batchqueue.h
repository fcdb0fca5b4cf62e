#pragma once

#include "batch/batchjob.h"
#include "board/deviceinfo.h"
#include "ftp/qftp.h"

#include <QByteArray>
#include <QHash>
#include <QList>
#include <QObject>
#include <QQueue>
#include <QString>

// A firmware batch: one job per board, in the order given, at most
// parallel() of them uploading at a time. The next one starts from a
// zero-time timer after every upload that ends, never from inside the
// ending job's signal. The archive is held once and shared by every upload.
// Holds no widgets: the main window feeds it what discovery hears.
class BatchQueue : public QObject
{
    Q_OBJECT
public:
    // Boards shown unreachable are listed as not attempted.
    explicit BatchQueue(const QList<DeviceInfo> &boards, QObject *parent = nullptr);
    ~BatchQueue() override;

    const QList<BatchJob *> &jobs() const { return all; }
    BatchJob *job(quint64 mac) const { return byMac.value(mac); }

    // The archive every upload stores, and the version it holds.
    void setArchive(const QByteArray &bytes, const QString &version);
    QString archiveVersion() const { return archiveVer; }
    // Uploads at a time, 1 to 16; those still to start follow it at once.
    void setParallel(int count);
    int parallel() const { return cap; }
    // How long a board asked to reboot may stay away (default 180 s).
    void setWatchTimeoutMs(int ms) { watchMs = ms; }
    int watchTimeoutMs() const { return watchMs; }
    // The FTP client's own time-outs for every upload.
    void setFtpTimeouts(const QFtp::Timeouts &t) { ftpTimeouts = t; }

    // Queues every board not yet started, with this FTP password; false when
    // there is no archive or the batch has been started already.
    bool start(const QString &password);
    bool hasStarted() const { return started; }
    // Queued boards are cancelled, running uploads aborted; boards asked to
    // reboot stay watched.
    void cancel();
    // Queues those of macs that ended without success again, with this
    // password; the number queued.
    int retry(const QList<quint64> &macs, const QString &password);

    // Some board is queued, uploading or watched.
    bool isBusy() const;
    // Some board is queued or uploading.
    bool isUploading() const;
    // The board's row has not ended: it must not be edited meanwhile.
    bool holds(quint64 mac) const;

public slots:
    // Every valid discovery reply.
    void boardSeen(const DeviceInfo &reply);
    // Every discovery request that goes out.
    void discoveryCycle();

signals:
    void jobChanged(quint64 mac);
    void jobProgressed(quint64 mac);
    // "reboot" is stored on the board.
    void rebootRequested(quint64 mac);
    // Nothing is queued, uploading or watched any more.
    void finished();

private:
    void schedulePump();
    void pump();
    void onJobChanged(BatchJob *job);

    QList<BatchJob *> all;
    QHash<quint64, BatchJob *> byMac;
    QQueue<BatchJob *> pending;
    QHash<BatchJob *, QString> passwords; // of the queued jobs
    QByteArray archive;
    QString archiveVer;
    int cap;
    int watchMs = 180000;
    QFtp::Timeouts ftpTimeouts;
    bool started = false;
    bool pumpPosted = false;
    bool wasBusy = false;
};
