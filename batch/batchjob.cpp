#include "batch/batchjob.h"

BatchJob::BatchJob(const DeviceInfo &device, QObject *parent)
    : QObject(parent)
    , board(device)
    , before(device.version)
    , current(device.state == Unreachable ? State::NotAttempted : State::Waiting)
{
    watchTimer.setSingleShot(true);
    connect(&watchTimer, &QTimer::timeout, this, &BatchJob::onWatchTimeout);
}

BatchJob::~BatchJob()
{
    // While the job is whole: a client that goes abandons its upload at the
    // server and says nothing more.
    delete driver;
    delete spent;
}

bool BatchJob::hasEnded() const
{
    return current == State::Done || current == State::Failed || current == State::Cancelled ||
        current == State::NotAttempted;
}

bool BatchJob::isActive() const
{
    return current == State::Queued || current == State::Uploading || current == State::Rebooting;
}

bool BatchJob::canRetry() const
{
    return hasEnded() && current != State::Done;
}

void BatchJob::enqueue()
{
    if (current != State::Waiting && !canRetry())
        return;
    why = Failure::None;
    putVerdict = QFtp::PutVerdict::NotStored;
    heard.clear();
    percent = 0;
    uploadStep = UI::OtherCommand;
    setState(State::Queued);
}

void BatchJob::start(const Upload &what)
{
    if (current != State::Queued)
        return;
    upload = what;
    if (spent)
        spent->deleteLater();
    driver = new UI(upload.timeouts, this);
    driver->host = board.ip;
    driver->firmware = upload.firmware;
    driver->password = upload.password;
    upload.password.clear(); // the driver holds it for this attempt only
    connect(driver, &UI::command, this, &BatchJob::onCommand);
    connect(driver, &UI::error, this, &BatchJob::onError);
    connect(driver->ftp, &QFtp::dataTransferProgress, this, &BatchJob::onProgress);
    setState(State::Uploading);
    driver->writeBoot();
}

void BatchJob::cancel()
{
    switch (current) {
    case State::Waiting:
    case State::Queued:
        setState(State::Cancelled);
        return;
    case State::Uploading:
        // The archive is on the board and the request nearly so: stopping
        // now would leave a stored update and an unknown reboot.
        if (uploadStep == UI::SendingReboot)
            return;
        // As the settings dialog ends an upload: cut off, abort, then gone;
        // the client sees the abort through at the server (ABOR, then a
        // reset of the data connection).
        disconnect(driver, nullptr, this, nullptr);
        disconnect(driver->ftp, nullptr, this, nullptr);
        driver->closeCon();
        driver->deleteLater();
        driver = nullptr;
        setState(State::Cancelled);
        return;
    default:
        return; // a rebooting board stays watched
    }
}

void BatchJob::boardSeen(const DeviceInfo &reply)
{
    if (reply.macNum != board.macNum)
        return;
    const bool shown = reply.ip != board.ip || reply.name != board.name;
    board.ip = reply.ip;
    board.name = reply.name;
    if (current == State::Rebooting) {
        heardThisCycle = true;
        heardSinceReboot = true;
        heard = reply.version;
        // The same version as before proves nothing until the board has
        // been away; another version counts only once it has been away,
        // since a board answers for a while before it goes down.
        if (reply.version == upload.version && (wentSilent || before != upload.version)) {
            setState(State::Done);
            return;
        }
        if (wentSilent) {
            fail(Failure::OtherVersion);
            return;
        }
    }
    if (shown)
        emit changed();
}

void BatchJob::discoveryCycle()
{
    if (current != State::Rebooting)
        return;
    // The first cycle began before the request: the board may have
    // answered it just before it went down.
    if (cyclesWatched > 0 && !heardThisCycle)
        wentSilent = true;
    heardThisCycle = false;
    ++cyclesWatched;
}

void BatchJob::onCommand(int step)
{
    switch (step) {
    case UI::Connecting:
    case UI::LoggingIn:
    case UI::SendingFirmware:
    case UI::SendingReboot:
        uploadStep = UI::UploadStep(step);
        emit changed();
        return;
    case UI::Finished:
        // The driver closes the session on its own; it is not needed again.
        releaseDriver();
        percent = 100;
        cyclesWatched = 0;
        heardThisCycle = heardSinceReboot = wentSilent = false;
        watchTimer.start(upload.watchTimeoutMs);
        setState(State::Rebooting);
        emit rebootRequested();
        return;
    default:
        return;
    }
}

void BatchJob::onError(int error)
{
    // As the firmware page does: abort the client on any error first.
    driver->closeCon();
    putVerdict = driver->ftp->putVerdict();
    releaseDriver();
    switch (error) {
    case UI::ConnectFailed:
        fail(Failure::Connect);
        return;
    case UI::LoginFailed:
        fail(Failure::Login);
        return;
    case UI::RebootFailed:
        fail(Failure::Reboot);
        return;
    default: // FirmwareFailed, and NoFile, which an archive in memory never gives
        if (error == UI::NoFile)
            putVerdict = QFtp::PutVerdict::NotStored;
        fail(Failure::Firmware);
        return;
    }
}

void BatchJob::onProgress(qint64 done, qint64 total)
{
    if (uploadStep != UI::SendingFirmware || total <= 0)
        return;
    const int p = int(qBound<qint64>(0, done * 100 / total, 100));
    if (p == percent)
        return;
    percent = p;
    emit progressed();
}

void BatchJob::onWatchTimeout()
{
    if (current != State::Rebooting)
        return;
    fail(heardSinceReboot && !wentSilent ? Failure::NotRebooted : Failure::NotBack);
}

void BatchJob::setState(State s)
{
    if (s == current)
        return;
    current = s;
    if (current != State::Rebooting)
        watchTimer.stop();
    emit changed();
}

void BatchJob::fail(Failure failure)
{
    why = failure;
    setState(State::Failed);
}

void BatchJob::releaseDriver()
{
    if (!driver)
        return;
    disconnect(driver, nullptr, this, nullptr);
    disconnect(driver->ftp, nullptr, this, nullptr);
    driver->firmware.clear();
    spent = driver;
    driver = nullptr;
}
