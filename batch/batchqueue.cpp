/*
 * Holds one BatchJob per distinct board MAC and decides when each one starts uploading. start and
 * retry put jobs on a FIFO, each with the password it should use, and mark them queued. pump then
 * starts queued jobs, oldest first, until the number in the Uploading state reaches the cap. pump
 * runs only from a zero-time single-shot posted by schedulePump, and at most one such post is
 * pending, so a burst of job changes collapses into one pass. Each job's signals are sent on
 * tagged with its MAC, and finished fires when the batch turns from busy to idle.
 */
#include "batch/batchqueue.h"

#include "settings/remembered.h"

#include <QTimer>

BatchQueue::BatchQueue(const QList<DeviceInfo> &boards, QObject *parent)
    : QObject(parent)
    , cap(remembered::defaultParallelUploads)
{
    for (const DeviceInfo &board : boards) {
        // A repeated MAC keeps its first board, and the later ones get no job.
        if (byMac.contains(board.macNum))
            continue;
        auto *job = new BatchJob(board, this);
        all.append(job);
        byMac.insert(board.macNum, job);
        // Each lambda captures its job so the signal can be sent on with that job's MAC.
        connect(job, &BatchJob::changed, this, [this, job] { onJobChanged(job); });
        connect(job, &BatchJob::progressed, this, [this, job] { emit jobProgressed(job->mac()); });
        connect(job, &BatchJob::rebootRequested, this,
                [this, job] { emit rebootRequested(job->mac()); });
    }
}

BatchQueue::~BatchQueue()
{
    // The jobs go first, while the queue they report to is whole.
    for (BatchJob *job : qAsConst(all)) {
        // Cutting the connections first means nothing the job emits while it is deleted reaches
        // onJobChanged or the relays.
        disconnect(job, nullptr, this, nullptr);
        delete job;
    }
}

void BatchQueue::setArchive(const QByteArray &bytes, const QString &version)
{
    archive = bytes;
    archiveVer = version;
}

void BatchQueue::setParallel(int count)
{
    // The count is clamped into the remembered range, so a value below the minimum becomes the
    // minimum. The pump that follows lets a raised cap start more queued jobs at once.
    cap = qBound(remembered::minParallelUploads, count, remembered::maxParallelUploads);
    schedulePump();
}

bool BatchQueue::start(const QString &password)
{
    // A batch starts only once, and only with an archive set.
    if (started || archive.isEmpty())
        return false;
    started = true;
    for (BatchJob *job : qAsConst(all)) {
        // Only jobs still Waiting are queued. Others, such as NotAttempted, keep their state.
        if (job->state() != BatchJob::State::Waiting)
            continue;
        // Each password stays here only until pump takes it for that job.
        passwords.insert(job, password);
        pending.enqueue(job);
        job->enqueue();
    }
    schedulePump();
    return true;
}

void BatchQueue::cancel()
{
    pending.clear();
    passwords.clear();
    for (BatchJob *job : qAsConst(all))
        job->cancel();
}

int BatchQueue::retry(const QList<quint64> &macs, const QString &password)
{
    if (!started)
        return 0;
    int queued = 0;
    for (BatchJob *job : qAsConst(all)) {
        // A MAC is queued again only if its job says it can be retried. MACs that match no job are
        // ignored.
        if (!macs.contains(job->mac()) || !job->canRetry())
            continue;
        passwords.insert(job, password);
        pending.enqueue(job);
        job->enqueue();
        ++queued;
    }
    schedulePump();
    return queued;
}

bool BatchQueue::isBusy() const
{
    for (const BatchJob *job : all) {
        if (job->isActive())
            return true;
    }
    return false;
}

bool BatchQueue::isUploading() const
{
    for (const BatchJob *job : all) {
        if (job->state() == BatchJob::State::Queued || job->state() == BatchJob::State::Uploading)
            return true;
    }
    return false;
}

bool BatchQueue::holds(quint64 mac) const
{
    const BatchJob *job = byMac.value(mac);
    return job && job->isActive();
}

void BatchQueue::boardSeen(const DeviceInfo &reply)
{
    if (BatchJob *job = byMac.value(reply.macNum))
        job->boardSeen(reply);
}

void BatchQueue::discoveryCycle()
{
    for (BatchJob *job : qAsConst(all))
        job->discoveryCycle();
}

void BatchQueue::schedulePump()
{
    // The flag is cleared before pump runs, so job changes caused by pump's own starts can post
    // the next pass.
    if (pumpPosted)
        return;
    pumpPosted = true;
    QTimer::singleShot(0, this, [this] {
        pumpPosted = false;
        pump();
    });
}

void BatchQueue::pump()
{
    // Running uploads are recounted on every pass rather than tracked in a counter.
    int running = 0;
    for (const BatchJob *job : qAsConst(all)) {
        if (job->state() == BatchJob::State::Uploading)
            ++running;
    }
    while (running < cap && !pending.isEmpty()) {
        BatchJob *job = pending.dequeue();
        const QString password = passwords.take(job);
        // A job that left Queued after it was enqueued, for example because it was cancelled, is
        // dropped here. Its password has already been taken.
        if (job->state() != BatchJob::State::Queued)
            continue;
        BatchJob::Upload upload;
        upload.firmware = archive;
        upload.version = archiveVer;
        upload.password = password;
        upload.watchTimeoutMs = watchMs;
        upload.timeouts = ftpTimeouts;
        job->start(upload);
        // A job that fails straight away inside start does not take a slot, and the loop goes on
        // to the next one.
        if (job->state() == BatchJob::State::Uploading)
            ++running;
    }
}

void BatchQueue::onJobChanged(BatchJob *job)
{
    emit jobChanged(job->mac());
    // A job leaving Uploading or Queued may free a slot, so another pass is posted.
    if (job->state() != BatchJob::State::Uploading && job->state() != BatchJob::State::Queued)
        schedulePump();
    const bool busy = isBusy();
    // finished fires only on the step from busy to idle. A change that leaves the batch idle again
    // emits nothing.
    if (wasBusy && !busy)
        emit finished();
    wasBusy = busy;
}
