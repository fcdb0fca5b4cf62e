/*
 * A top-level window that runs one firmware batch and owns its BatchQueue, the BatchModel over
 * that queue, and the generated form. The chosen archive is read and checked once and kept in
 * memory. startBatch then confirms mixed models, asks for the FTP password, pushes the parallel
 * count and archive into the queue, and starts it. From then on the queue drives the rows, while
 * updateControls recounts job states on each job change and selection change to set the buttons
 * and the summary. Retry, copy and CSV export read from the queue and the model, and closing the
 * window cancels the queue.
 */
#include "batch/batchwindow.h"

#include "batch/batchmodel.h"
#include "batch/batchqueue.h"
#include "batch/batchtext.h"
#include "batch/progressdelegate.h"
#include "settings/firmwarecheck.h"
#include "settings/ftppass.h"
#include "settings/remembered.h"
#include "table/tabletext.h"
#include "ui_batchwindow.h"

#include <QBuffer>
#include <QClipboard>
#include <QCloseEvent>
#include <QFile>
#include <QFileDialog>
#include <QFileInfo>
#include <QGuiApplication>
#include <QHeaderView>
#include <QIcon>
#include <QItemSelectionModel>
#include <QMessageBox>
#include <QPushButton>
#include <QSaveFile>

#include <iterator>

BatchWindow::BatchWindow(const QList<DeviceInfo> &boards, QWidget *parent)
    : QWidget(parent, Qt::Window)
    , queue(new BatchQueue(boards, this))
    , ui(new Ui_BatchWindow)
    , boardModels(models(boards))
{
    ui->setupUi(this);
    setWindowIcon(QIcon(QStringLiteral(":/ico2.png")));
    // The model is built after setupUi, since it is set straight on the form's view.
    model = new BatchModel(queue, this);
    ui->jobs->setModel(model);
    // Only the progress column gets the bar painter. The other columns paint as plain text.
    ui->jobs->setItemDelegateForColumn(batchtext::ProgressColumn, new ProgressDelegate(this));
    // Widths are set for the first five columns only, and the state column keeps the view's
    // default.
    const int widths[] = { 170, 120, 110, 80, 120 };
    for (int c = 0; c < int(std::size(widths)); ++c)
        ui->jobs->setColumnWidth(c, widths[c]);
    ui->jobs->verticalHeader()->setDefaultSectionSize(26);
    ui->parallel->setRange(remembered::minParallelUploads, remembered::maxParallelUploads);
    ui->parallel->setValue(remembered::parallelUploads());

    connect(ui->chooseFile, &QPushButton::clicked, this, &BatchWindow::chooseFile);
    connect(ui->start, &QPushButton::clicked, this, &BatchWindow::startBatch);
    connect(ui->cancel, &QPushButton::clicked, this, &BatchWindow::cancelBatch);
    connect(ui->retry, &QPushButton::clicked, this, &BatchWindow::retryFailed);
    connect(ui->copy, &QPushButton::clicked, this, &BatchWindow::copyTable);
    connect(ui->save, &QPushButton::clicked, this, &BatchWindow::saveCsv);
    connect(ui->close, &QPushButton::clicked, this, &QWidget::close);
    // Before the start, changes are not applied here, because startBatch reads the spin box
    // itself. After the start, a change retunes the running queue at once and is remembered.
    connect(ui->parallel, QOverload<int>::of(&QSpinBox::valueChanged), this, [this](int n) {
        if (!queue->hasStarted())
            return;
        queue->setParallel(n);
        remembered::setParallelUploads(n);
    });
    // Progress alone does not refresh the controls, because only state changes send jobChanged.
    connect(queue, &BatchQueue::jobChanged, this, &BatchWindow::updateControls);
    connect(ui->jobs->selectionModel(), &QItemSelectionModel::selectionChanged, this,
            &BatchWindow::updateControls);
    updateControls();
}

BatchWindow::~BatchWindow()
{
    // The queue goes first, and the view lets go of the model that shows it:
    // nothing of the batch may reach a half-gone window.
    ui->jobs->setModel(nullptr);
    delete queue;
    queue = nullptr;
    delete ui;
}

// Duplicates are dropped and first appearance decides the order: types A, B, A give A, B.
QStringList BatchWindow::models(const QList<DeviceInfo> &boards)
{
    QStringList out;
    for (const DeviceInfo &board : boards) {
        if (!out.contains(board.devicetype))
            out << board.devicetype;
    }
    return out;
}

void BatchWindow::chooseFile()
{
    const QString path =
        QFileDialog::getOpenFileName(this, QStringLiteral("Выберите файл обновления ПО"),
                                     remembered::firmwareFolder(), QStringLiteral("*.bin"));
    if (path.isEmpty())
        return; // cancelled: the earlier choice stays
    // The folder is remembered even if the file then fails its check.
    remembered::setFirmwareFolder(path);
    archivePath = path;
    ui->filePath->setText(firmware::pathLabel(path));
    ui->filePath->setToolTip(path);

    // The bytes checked are the bytes uploaded: the file is read once.
    QByteArray bytes;
    QFile file(path);
    if (file.open(QIODevice::ReadOnly)) {
        bytes = file.readAll();
        // A read error or a short read empties the bytes, so the check below is skipped.
        if (file.error() != QFileDevice::NoError || bytes.size() != file.size())
            bytes.clear();
    }
    QBuffer buffer(&bytes);
    firmware::ArchiveCheck check;
    // Without bytes, the check keeps its default-constructed value.
    if (!bytes.isEmpty() && buffer.open(QIODevice::ReadOnly))
        check = firmware::checkArchive(&buffer);
    ui->version->setText(firmware::versionLabel(check));
    // Only a checked archive is kept. Otherwise archive is empty and startBatch warns instead of
    // starting.
    archive = check.ok ? bytes : QByteArray();
    archiveVersion = check.ok ? check.version : QString();
    updateControls();
}

void BatchWindow::startBatch()
{
    if (queue->hasStarted())
        return;
    if (archive.isEmpty()) {
        QMessageBox::warning(this, QStringLiteral("Некорректный файл ПО"),
                             QStringLiteral("Выберите верный файл обновления ПО."), QMessageBox::Ok,
                             QMessageBox::NoButton);
        return;
    }
    // The model question comes before the password. Cancelling either one leaves the batch
    // unstarted, and it can be started again.
    if (!confirmModels())
        return;
    QString password;
    if (!askPassword(&password))
        return;
    // The spin box value is applied here because its change handler ignores changes made before
    // the start.
    remembered::setParallelUploads(ui->parallel->value());
    queue->setParallel(ui->parallel->value());
    queue->setArchive(archive, archiveVersion);
    // The result is ignored: the archive is known to be non-empty and the batch not yet started.
    queue->start(password);
    updateControls();
}

void BatchWindow::cancelBatch()
{
    // The buttons follow through jobChanged as each job changes state.
    queue->cancel();
}

void BatchWindow::retryFailed()
{
    // The selected rows that can be retried, or else every one of them.
    QList<quint64> chosen;
    QList<quint64> all;
    const QModelIndexList selected = ui->jobs->selectionModel()->selectedRows();
    for (const BatchJob *job : queue->jobs()) {
        if (!job->canRetry())
            continue;
        all << job->mac();
        for (const QModelIndex &index : selected) {
            // Selected rows are turned into MACs through the model, so each retryable job is
            // matched against every selected row.
            if (model->macAt(index.row()) == job->mac())
                chosen << job->mac();
        }
    }
    // With nothing retryable selected, every retryable job is taken. If there are none, no
    // password is asked for.
    if (chosen.isEmpty())
        chosen = all;
    if (chosen.isEmpty())
        return;
    QString password;
    if (!askPassword(&password))
        return;
    queue->retry(chosen, password);
    updateControls();
}

void BatchWindow::copyTable()
{
    // The same header and row texts that the CSV export uses, as tab-separated text.
    QGuiApplication::clipboard()->setText(tabletext::toTsv(batchtext::header(), model->texts()));
}

void BatchWindow::saveCsv()
{
    QString path = QFileDialog::getSaveFileName(this, QStringLiteral("Сохранить результаты"),
                                                QString(), QStringLiteral("CSV (*.csv)"));
    if (path.isEmpty())
        return;
    // A name with no suffix gets ".csv", so "results" becomes "results.csv".
    if (QFileInfo(path).suffix().isEmpty())
        path += QStringLiteral(".csv");
    QSaveFile file(path);
    const QByteArray bytes = tabletext::toCsv(batchtext::header(), model->texts());
    // QSaveFile replaces the target only on commit. The error box shows if open, a full write or
    // commit fails, and then the earlier file, if any, is left as it was.
    if (!file.open(QIODevice::WriteOnly) || file.write(bytes) != bytes.size() || !file.commit()) {
        QMessageBox::critical(this, QStringLiteral("Ошибка!"),
                              QStringLiteral("Не удалось сохранить файл ") + path, QMessageBox::Ok);
    }
}

void BatchWindow::closeEvent(QCloseEvent *event)
{
    // The batch is cancelled before the close goes through, and closed is emitted only after it.
    queue->cancel();
    QWidget::closeEvent(event);
    emit closed();
}

bool BatchWindow::askPassword(QString *password)
{
    // The prompt is deleted right after exec, so no dialog is kept between asks.
    auto *prompt = new ftpPass(this);
    prompt->setModal(true);
    const bool accepted = prompt->exec() == QDialog::Accepted;
    if (accepted)
        *password = prompt->getPassword();
    delete prompt;
    return accepted;
}

bool BatchWindow::confirmModels()
{
    // With fewer than two models there is nothing to confirm.
    if (boardModels.size() < 2)
        return true;
    QMessageBox box(QMessageBox::Question, QStringLiteral("Разные модели"),
                    QStringLiteral("Выбраны платы разных моделей: %1. Архив ПО не указывает "
                                   "модель. Загрузить его на все эти платы?")
                        .arg(boardModels.join(QStringLiteral(", "))),
                    QMessageBox::NoButton, this);
    QPushButton *go = box.addButton(QStringLiteral("Загрузить"), QMessageBox::AcceptRole);
    box.addButton(QStringLiteral("Отмена"), QMessageBox::RejectRole);
    box.exec();
    // Only the accept button counts. Closing the box without a choice means no.
    return box.clickedButton() == go;
}

void BatchWindow::updateControls()
{
    if (!queue)
        return;
    // Waiting jobs are not counted, only flagged. The default branch counts the states in
    // progress, such as queued, uploading and rebooting.
    int done = 0, failed = 0, cancelled = 0, skipped = 0, active = 0, retryable = 0;
    bool waiting = false;
    for (const BatchJob *job : queue->jobs()) {
        switch (job->state()) {
        case BatchJob::State::Done:
            ++done;
            break;
        case BatchJob::State::Failed:
            ++failed;
            break;
        case BatchJob::State::Cancelled:
            ++cancelled;
            break;
        case BatchJob::State::NotAttempted:
            ++skipped;
            break;
        case BatchJob::State::Waiting:
            waiting = true;
            break;
        default:
            ++active;
            break;
        }
        if (job->canRetry())
            ++retryable;
    }
    const bool started = queue->hasStarted();
    ui->chooseFile->setEnabled(!started);
    // Start stays enabled only before the start and only while some job is still waiting.
    ui->start->setEnabled(!started && waiting);
    // Cancel is enabled only while something is queued or uploading, not while boards are only
    // rebooting.
    ui->cancel->setEnabled(queue->isUploading());
    ui->retry->setEnabled(started && retryable > 0);
    ui->summary->setText(QStringLiteral("Плат: %1. Обновлено: %2, ошибок: %3, отменено: %4, "
                                        "не начато: %5, в работе: %6.")
                             .arg(queue->jobs().size())
                             .arg(done)
                             .arg(failed)
                             .arg(cancelled)
                             .arg(skipped)
                             .arg(active));
}
