#include "app/mainwindow.h"

#include "app/densemovie.h"
#include "app/startup.h"
#include "batch/batchqueue.h"
#include "batch/batchwindow.h"
#include "board/boardprotocol.h"
#include "board/clock.h"
#include "settings/editor.h"
#include "settings/remembered.h"
#include "table/devicemodel.h"
#include "table/deviceproxy.h"
#include "table/deviceview.h"
#include "ui_mainwindow.h"

#include <QDebug>
#include <QIcon>
#include <QMenu>
#include <QMessageBox>
#include <QMovie>
#include <QNetworkAddressEntry>
#include <QNetworkDatagram>
#include <QNetworkInterface>
#include <QResizeEvent>
#include <QShortcut>
#include <QStringList>
#include <QTcpSocket>
#include <QUdpSocket>
#include <QVariant>
#include <QWindow>

#include <cmath>

namespace {

const int columnCount = DeviceModel::ColumnCount;
const int defaultWidths[columnCount] = { 205, 120, 140, 130, 135, 130 };
// The pause in typing after which the filter applies.
const int filterDelayMs = 200;

// Every board answers a request at once, so a whole cycle's replies queue up
// while the cycle's probe is being started; the kernel's default buffer holds
// those of a few hundred boards.
const int replyBufferBytes = 4 << 20;

QString sendFailedText()
{
    return QStringLiteral("Не удалось отправить настройки на устройство. "
                          "Изменения не будут произведены");
}

// The largest edge up to limit that falls on a whole device pixel, so that a
// frame line drawn along it is not covered by what lies inside: at 150 % an
// odd edge lies between two pixels. Desktops scale in quarter steps; at any
// other factor the edge stays as it is.
int wholePixelEdge(int limit, qreal ratio)
{
    auto whole = [](qreal x) { return std::abs(x - std::round(x)) < 0.01; };
    if (!whole(ratio * 4))
        return limit;
    for (int edge = limit; edge > limit - 4; --edge) {
        if (whole(edge * ratio))
            return edge;
    }
    return limit;
}

} // namespace

MainWindow::MainWindow(QWidget *parent)
    : QMainWindow(parent)
    , ui(new Ui_MainWindow)
{
    ui->setupUi(this);
    points = 0;
    udpSocket = new QUdpSocket(this);
    searchMovie = new QMovie(QStringLiteral(":/search3.gif"), QByteArray(), this);
    showDenseMovie(ui->movie, searchMovie, 2); // 60 px frames for the 30 px label
    searchMovie->start();

    const bool bound =
        udpSocket->bind(QHostAddress::Any, programPort,
                        QAbstractSocket::ShareAddress | QAbstractSocket::ReuseAddressHint);
    qDebug() << "binding: " << bound;
    if (bound) {
        udpSocket->setSocketOption(QAbstractSocket::ReceiveBufferSizeSocketOption,
                                   replyBufferBytes);
        int granted =
            udpSocket->socketOption(QAbstractSocket::ReceiveBufferSizeSocketOption).toInt();
#ifdef Q_OS_LINUX
        granted /= 2; // the kernel reports twice the size, for its own bookkeeping
#endif
        if (granted < replyBufferBytes)
            qDebug() << "receive buffer" << granted << "bytes instead of" << replyBufferBytes
                     << "(net.core.rmem_max): replies of a large site may be lost";
    }

    setWindowTitle(QStringLiteral("TQ  LINKTUNE v-1.3.6"));
    editing = false;
    timer.setInterval(seekIntervalMs);
    timer.start();

    for (int c = 0; c < columnCount; ++c)
        ui->list->setColumnWidth(c, defaultWidths[c]);
    ui->list->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    ui->list->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    setWindowIcon(QIcon(QStringLiteral(":/ico2.png")));
    restoreLayout();

    connect(udpSocket, &QUdpSocket::readyRead, this, &MainWindow::readData);
    connect(udpSocket, &QUdpSocket::errorOccurred, this, &MainWindow::showError);
    connect(&timer, &QTimer::timeout, this, &MainWindow::seek);
    // The row as shown; setData finds its board.
    connect(ui->list, &QAbstractItemView::doubleClicked, this,
            [this](const QModelIndex &index) { setData(index.row()); });
    connect(ui->exit, &QPushButton::clicked, this, &MainWindow::close);
    connect(ui->updateMany, &QPushButton::clicked, this, &MainWindow::openBatch);
    connect(ui->list->selectionModel(), &QItemSelectionModel::selectionChanged, this,
            &MainWindow::updateBatchAction);
    updateBatchAction();

    // Finding a board: Ctrl+F goes to the field, Esc clears it.
    filterDelay.setSingleShot(true);
    filterDelay.setInterval(filterDelayMs);
    connect(&filterDelay, &QTimer::timeout, this, &MainWindow::applyFilter);
    connect(ui->filter, &QLineEdit::textChanged, this, [this] { filterDelay.start(); });
    auto *find = new QShortcut(QKeySequence::Find, this);
    connect(find, &QShortcut::activated, this, [this] {
        ui->filter->setFocus(Qt::ShortcutFocusReason);
        ui->filter->selectAll();
    });
    auto *clearFilter = new QShortcut(QKeySequence(Qt::Key_Escape), ui->filter, nullptr, nullptr,
                                      Qt::WidgetShortcut);
    connect(clearFilter, &QShortcut::activated, this, [this] {
        ui->filter->clear();
        applyFilter();
    });
    DeviceProxy *shown = ui->list->shown();
    connect(shown, &QAbstractItemModel::rowsInserted, this, &MainWindow::showShownCount);
    connect(shown, &QAbstractItemModel::rowsRemoved, this, &MainWindow::showShownCount);
    connect(shown, &QAbstractItemModel::modelReset, this, &MainWindow::showShownCount);
    connect(shown, &QAbstractItemModel::layoutChanged, this, &MainWindow::showShownCount);
    // A board the filter hides still counts among all.
    connect(ui->list->devices(), &QAbstractItemModel::rowsInserted, this,
            &MainWindow::showShownCount);

    ui->list->setContextMenuPolicy(Qt::CustomContextMenu);
    connect(ui->list, &QWidget::customContextMenuRequested, this, &MainWindow::showTableMenu);

    seek();
}

MainWindow::~MainWindow()
{
    keepLayout();
    udpSocket->close();
    delete ui;
}

// --- board protocol ---------------------------------------------------------

DeviceInfo MainWindow::parseReply(QByteArray datagram)
{
    ReplyDecode decoded = decodeReply(datagram);
    if (decoded.kind == ReplyDecode::Error)
        QMessageBox::critical(this, QStringLiteral("Ошибка!"), decoded.message, QMessageBox::Ok);
    if (decoded.kind == ReplyDecode::Info)
        decoded.record.devicetype = modelName(decoded.typeCode);
    return decoded.record;
}

QString MainWindow::modelName(const QString &code)
{
    return DeviceModels::modelName(code);
}

void MainWindow::seek()
{
    // A batch watches its boards through every cycle: a settings dialog
    // does not pause discovery while one runs.
    if (editing && !batchBusy())
        return;
    readPorts();
    broadcastThrough(udpSocket, discoveryRequest(), boardPorts.ports());
    if (batch)
        batch->queue->discoveryCycle();
    pingDevice();
}

void MainWindow::readPorts()
{
    QList<quint64> retipped;
    if (!boardPorts.setPorts(searchPorts(), &retipped))
        return;
    for (quint64 mac : qAsConst(retipped))
        setRowToolTip(mac, boardPorts.toolTip(mac));
    // The animation lies over the label.
    const QString tip = searchTip(boardPorts.ports());
    ui->label_2->setToolTip(tip);
    ui->movie->setToolTip(tip);
}

void MainWindow::updateAddresses()
{
    broadcastList.clear();
    const auto interfaces = QNetworkInterface::allInterfaces();
    for (const QNetworkInterface &iface : interfaces) {
        const auto entries = iface.addressEntries();
        for (const QNetworkAddressEntry &entry : entries) {
            const QHostAddress broadcast = entry.broadcast();
            if (broadcast.isNull() || entry.ip() == QHostAddress(QHostAddress::LocalHost))
                continue;
            broadcastList.append(broadcast);
        }
    }
    broadcastList.append(QHostAddress(QHostAddress::Broadcast));
    qDebug() << broadcastList;
}

// --- device table -----------------------------------------------------------

void MainWindow::readData()
{
    qDebug() << "got data!!!";
    while (udpSocket->hasPendingDatagrams()) {
        // Read with the port it came in on; the sender plays no part.
        const QNetworkDatagram datagram = udpSocket->receiveDatagram();
        if (!datagram.isValid())
            return;

        DeviceInfo reply = parseReply(datagram.data());
        if (!reply.valid)
            continue;

        qDebug() << "name: " << reply.name << "devicetype" << reply.devicetype << "ip: " << reply.ip
                 << "mask: " << reply.mask << "gate: " << reply.gate
                 << "httpPort: " << reply.httpPort << "mdbPort: " << reply.mdbPort
                 << "options: " << reply.options.value(0) << " MAC: " << reply.macText
                 << "MAC num: " << reply.macNum << "version: " << reply.version;

        const quint64 mac = reply.macNum;
        DeviceModel *table = ui->list->devices();
        auto known = devices.find(mac);
        if (known != devices.end()) {
            reply.lastSeen = known->lastSeen;
            reply.state = known->state;
            *known = reply;
            // Columns 0 to 4 of its row; the status cell only through setStatus.
            if (table->rowOf(mac) >= 0)
                table->update(reply, clock->nowMs());
        } else {
            DeviceInfo &stored = devices.insert(mac, reply).value();
            stored.state = Unreachable;
            stored.lastSeen = 0;
            macList.append(mac);
            // A new last row, painted as setStatus paints an unreachable board.
            table->update(stored, clock->nowMs());
        }

        setTcp(mac, reply.ip);
        if (boardPorts.heard(mac, datagram.interfaceIndex(), reply.ip))
            setRowToolTip(mac, boardPorts.toolTip(mac));
        if (batch)
            batch->queue->boardSeen(reply);
    }
}

void MainWindow::setStatus(quint64 mac)
{
    auto it = devices.find(mac);
    if (it == devices.end())
        return;
    DeviceModel *table = ui->list->devices();
    // A record without a row gets no paint (after a refresh while boards are known).
    if (table->rowOf(mac) < 0)
        return;

    switch (it->state) {
    case Unreachable:
    case Reachable:
        table->setStatus(mac, it->state);
        break;
    case Rebooting: {
        qDebug() << points << "points";
        const int dots = points;
        points = (points + 1) % 5;
        table->setStatus(mac, Rebooting, dots);
        break;
    }
    default:
        break;
    }
}

void MainWindow::refreshPr()
{
    ui->list->devices()->clear();
    macList.clear();
    devices = QMap<quint64, DeviceInfo>();
    boardPorts.clearBoards();
}

void MainWindow::lightRow(int row)
{
    qDebug() << "cell" << row << "activated";
    // The row as shown; one outside the table only clears the highlight.
    const int sourceRow = row >= 0 ? ui->list->shown()->sourceRow(row) : -1;
    ui->list->devices()->highlight(sourceRow);
}

QList<quint64> MainWindow::selectedMacs() const
{
    return ui->list->selectedMacs();
}

void MainWindow::setRowToolTip(quint64 mac, const QString &text)
{
    ui->list->devices()->setRowToolTip(mac, text);
}

// --- reachability probe -----------------------------------------------------

void MainWindow::setTcp(quint64 mac, QString ip)
{
    auto it = tcpSockets.constFind(mac);
    if (it != tcpSockets.constEnd()) {
        QTcpSocket *socket = it.value();
        if (socket->property("ip") == QVariant(ip))
            return;
        socket->abort();
        socket->setProperty("mac", QVariant::fromValue<qulonglong>(mac));
        socket->setProperty("ip", ip);
        socket->setObjectName(ip);
        return;
    }

    auto *socket = new QTcpSocket(this);
    tcpSockets.insert(mac, socket);
    socket->setProperty("ip", ip);
    socket->setObjectName(ip);
    socket->setProperty("mac", QVariant::fromValue<qulonglong>(mac));
    connect(socket, &QTcpSocket::connected, this, &MainWindow::showConnection);
}

void MainWindow::pingDevice()
{
    const QMap<quint64, QTcpSocket *> sockets = tcpSockets;
    for (QTcpSocket *socket : sockets) {
        const quint64 mac = socket->property("mac").toULongLong();
        auto it = devices.find(mac);
        if (it == devices.end()) {
            // Its record went with a refresh: no row to paint, nothing to probe
            // until the board replies again.
            socket->abort();
            continue;
        }
        const qint64 now = clock->nowMs();
        if (it->lastSeen + staleAfterMs < now) {
            it->state = Unreachable;
            setStatus(mac);
        } else if (it->state == Rebooting) {
            setStatus(mac);
        }
        const QString ip = socket->property("ip").toString();
        qDebug() << "device " << ip << " pinged";
        socket->abort();
        socket->connectToHost(ip, probePort);
        if (socket->state() == QAbstractSocket::UnconnectedState &&
            socket->error() == QAbstractSocket::SocketResourceError) {
            // No descriptor for the attempt: the board would be shown
            // unreachable although nobody asked it.
            QDebug line = qDebug();
            line << "device " << ip << " not probed:" << socket->errorString();
            const qint64 limit = openFilesLimit();
            if (limit >= 0)
                line << "(open files limit" << limit << ")";
        }
    }
}

void MainWindow::showConnection()
{
    auto *socket = qobject_cast<QTcpSocket *>(sender());
    if (!socket)
        return;
    const quint64 mac = socket->property("mac").toULongLong();
    auto it = devices.find(mac);
    if (it == devices.end()) {
        setStatus(mac);
        return;
    }
    const bool fresh = it->lastSeen + staleAfterMs >= clock->nowMs();
    if (fresh || it->state != Rebooting) {
        qDebug() << "conncted to host" << socket->property("ip").toString();
        it->state = Reachable;
        it->lastSeen = clock->nowMs();
    }
    setStatus(mac);
}

// --- main window --------------------------------------------------------------

void MainWindow::showError(QAbstractSocket::SocketError err)
{
    qDebug() << "ERROR" << err;
}

// The table sorts itself when a header is clicked; nothing calls this.
void MainWindow::sortDeviceList() { }

// --- the table's tools ----------------------------------------------------------

QMenu *MainWindow::tableMenu()
{
    auto *menu = new QMenu(this);
    QAction *copy =
        menu->addAction(QStringLiteral("Копировать"), ui->list, &DeviceView::copySelection);
    copy->setShortcut(QKeySequence::Copy);
    copy->setEnabled(ui->list->selectionModel()->hasSelection());
    menu->addAction(QStringLiteral("Экспорт в CSV…"), ui->list, &DeviceView::exportShown);
    QAction *update = menu->addAction(ui->updateMany->text(), this, &MainWindow::openBatch);
    update->setEnabled(ui->updateMany->isEnabled());
    return menu;
}

// --- firmware for many boards -------------------------------------------------

void MainWindow::openBatch()
{
    if (batch && (batch->isVisible() || batch->queue->isBusy())) {
        batch->show();
        batch->raise();
        batch->activateWindow();
        return;
    }
    QList<DeviceInfo> boards;
    const QList<quint64> macs = selectedMacs();
    for (quint64 mac : macs) {
        if (devices.contains(mac))
            boards << devices.value(mac);
    }
    if (boards.isEmpty())
        return;
    delete batch; // the last one, hidden and done
    batch = new BatchWindow(boards, this);
    connect(batch->queue, &BatchQueue::rebootRequested, this, &MainWindow::markRebooting);
    connect(batch->queue, &BatchQueue::finished, this, &MainWindow::updateBatchAction);
    // Once it is hidden.
    connect(batch, &BatchWindow::closed, this, &MainWindow::updateBatchAction,
            Qt::QueuedConnection);
    batch->show();
    updateBatchAction();
}

bool MainWindow::batchBusy() const
{
    return batch && batch->queue->isBusy();
}

void MainWindow::updateBatchAction()
{
    ui->updateMany->setEnabled(ui->list->selectionModel()->hasSelection() ||
                               (batch && batch->isVisible()) || batchBusy());
}

void MainWindow::markRebooting(quint64 mac)
{
    auto it = devices.find(mac);
    if (it == devices.end())
        return;
    it->state = Rebooting;
    it->lastSeen = clock->nowMs();
    setStatus(mac);
}

void MainWindow::showTableMenu(const QPoint &at)
{
    QMenu *menu = tableMenu();
    menu->exec(ui->list->viewport()->mapToGlobal(at));
    delete menu;
}

void MainWindow::applyFilter()
{
    filterDelay.stop();
    ui->list->shown()->setFilterText(ui->filter->text());
    showShownCount();
}

void MainWindow::showShownCount()
{
    const DeviceProxy *shown = ui->list->shown();
    const QString text = shown->filterText().isEmpty() ? QString()
                                                       : QStringLiteral("Показано %1 из %2")
                                                             .arg(shown->rowCount())
                                                             .arg(ui->list->devices()->rowCount());
    if (ui->shown->text() != text)
        ui->shown->setText(text);
}

// The forms place their widgets by fixed pixels for a window of 900 x 350;
// a larger window gives the table the room and keeps the rest at the edges.
void MainWindow::placeWidgets()
{
    const QSize room = ui->centralWidget->size();
    const int right = room.width() - 900;
    const int below = room.height() - 350;
    const qreal ratio = devicePixelRatioF();
    ui->label->setGeometry(20, 0, 811 + right, 31);
    const QRect table(10, 40, 880 + right, 260 + below);
    ui->list->setGeometry(QRect(table.topLeft(),
                                QPoint(wholePixelEdge(table.right() + 1, ratio) - 1,
                                       wholePixelEdge(table.bottom() + 1, ratio) - 1)));
    ui->exit->move(770 + right, 310 + below);
    ui->updateMany->move(630 + right, 310 + below);
    ui->label_2->move(10, 310 + below);
    ui->movie->move(80, 310 + below);
    ui->filter->move(130, 313 + below);
    ui->shown->move(380, 310 + below);
}

void MainWindow::resizeEvent(QResizeEvent *event)
{
    QMainWindow::resizeEvent(event);
    placeWidgets();
}

// --- what is kept between runs ----------------------------------------------------

void MainWindow::restoreLayout()
{
    restoreGeometry(remembered::windowGeometry());
    const remembered::TableLayout layout = remembered::tableLayout(columnCount);
    for (int c = 0; c < layout.widths.size(); ++c)
        ui->list->setColumnWidth(c, layout.widths[c]);
    ui->list->sortBy(layout.sortColumn,
                     layout.descending ? Qt::DescendingOrder : Qt::AscendingOrder);
}

void MainWindow::keepLayout()
{
    // A window never shown has no geometry of its own to keep.
    if (windowHandle())
        remembered::setWindowGeometry(saveGeometry());
    remembered::TableLayout layout;
    for (int c = 0; c < columnCount; ++c)
        layout.widths << ui->list->columnWidth(c);
    layout.sortColumn = ui->list->sortColumn();
    layout.descending = ui->list->sortOrder() == Qt::DescendingOrder;
    remembered::setTableLayout(layout);
}

// --- editing a board ----------------------------------------------------------
// Runs the settings dialog of the double-clicked row and acts on its outcome.
// Discovery stays paused while the dialog (and the box after an upload) is up.
void MainWindow::setData(int item)
{
    // item: the row as shown, whatever the sort and filter.
    if (item < 0 || item >= ui->list->shown()->rowCount()) {
        qDebug() << "((((((" << item;
        return;
    }
    const quint64 mac = ui->list->macAt(item);
    qDebug() << mac;
    auto it = devices.constFind(mac);
    if (it == devices.constEnd() || it->state == Rebooting) {
        qDebug() << "no device has mac " << mac;
        return;
    }
    if (batch && batch->queue->holds(mac)) {
        qDebug() << "in a firmware batch:" << mac;
        return;
    }

    editing = true;
    searchMovie->stop();
    editorDialog = new editor();
    qDebug() << "mac " << mac << "in array";
    editorDialog->rowNumber = quint16(item + 1);
    editorDialog->setDevice(devices[mac]);
    qDebug() << "STATUS: " << int(devices[mac].state);

    const int result = editorDialog->exec();
    if (result == QDialog::Accepted && editorDialog->firmwareMode) {
        markRebooting(mac);
        QMessageBox::information(nullptr, QStringLiteral("Обновление ПО"),
                                 QStringLiteral("Версия ПО успешно обновлена!"), QMessageBox::Ok,
                                 QMessageBox::NoButton);
        qDebug() << "ОБНОВЛЕНИЕ ПО";
    } else if (result == QDialog::Accepted) {
        // Through the port the board was last heard on, as it is now. The
        // packet carries the board's login and password: only its size goes
        // to the debug output.
        readPorts();
        const QList<NetworkPort> through = boardPorts.portsFor(mac);
        const qint64 sent = broadcastThrough(udpSocket, editorDialog->pack, through);
        QStringList names;
        for (const NetworkPort &port : through)
            names << port.name;
        qDebug() << "settings through" << names;
        qDebug() << "sending" << sent;
        if (sent != editorDialog->pack.size()) {
            // Nothing reached the board (no network, say): tell the user
            // instead of showing the board as rebooting.
            devices[mac].lastSeen = clock->nowMs();
            QMessageBox::critical(this, QStringLiteral("Ошибка!"), sendFailedText(),
                                  QMessageBox::Ok);
        } else {
            qDebug() << "it was accepted";
            markRebooting(mac);
        }
    } else {
        devices[mac].lastSeen = clock->nowMs();
        qDebug() << "it was rejected";
    }

    editing = false;
    searchMovie->start();
    delete editorDialog;
    editorDialog = nullptr;
}
// --- end of editing a board ---------------------------------------------------
