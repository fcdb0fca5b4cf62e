#include "app/mainwindow.h"

#include "app/densemovie.h"
#include "app/startup.h"
#include "board/boardprotocol.h"
#include "board/clock.h"
#include "settings/editor.h"
#include "ui_mainwindow.h"

#include <QColor>
#include <QDebug>
#include <QIcon>
#include <QMessageBox>
#include <QMovie>
#include <QNetworkAddressEntry>
#include <QNetworkDatagram>
#include <QNetworkInterface>
#include <QStringList>
#include <QTableWidgetItem>
#include <QTcpSocket>
#include <QUdpSocket>
#include <QVariant>

namespace {

const int columnCount = 6;
const int statusColumn = 5;
const int rowHeight = 30;
const int cellAlignment = Qt::AlignLeft | Qt::AlignVCenter; // 129

// Every board answers a request at once, so a whole cycle's replies queue up
// while the cycle's probe is being started; the kernel's default buffer holds
// those of a few hundred boards.
const int replyBufferBytes = 4 << 20;

const QColor unreachableColor(255, 230, 230, 255);
const QColor reachableColor(230, 255, 230, 255);
const QColor rebootingColor(230, 230, 230, 255);

QString sendFailedText()
{
    return QStringLiteral("Не удалось отправить настройки на устройство. "
                          "Изменения не будут произведены");
}

// The background role of a cell holds a plain QColor, not a brush.
void paint(QTableWidgetItem *item, const QColor &color)
{
    item->setData(Qt::BackgroundRole, color);
}

// Alignment and read-only flags of one cell; the flags are written only when
// they change, since every write makes the view repaint the cell.
void fixCell(QTableWidgetItem *item)
{
    if (!item)
        return;
    item->setTextAlignment(cellAlignment);
    const Qt::ItemFlags flags = item->flags() & ~Qt::ItemIsEditable;
    if (flags != item->flags())
        item->setFlags(flags);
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

    const int widths[columnCount] = { 205, 120, 140, 130, 135, 130 };
    for (int c = 0; c < columnCount; ++c)
        ui->list->setColumnWidth(c, widths[c]);
    ui->list->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    ui->list->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    setWindowIcon(QIcon(QStringLiteral(":/ico2.png")));

    connect(udpSocket, &QUdpSocket::readyRead, this, &MainWindow::readData);
    connect(udpSocket, &QUdpSocket::errorOccurred, this, &MainWindow::showError);
    connect(&timer, &QTimer::timeout, this, &MainWindow::seek);
    connect(ui->list, &QTableWidget::cellDoubleClicked, this, &MainWindow::setData);
    connect(ui->exit, &QPushButton::clicked, this, &MainWindow::close);

    seek();
}

MainWindow::~MainWindow()
{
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
    if (editing)
        return;
    readPorts();
    broadcastThrough(udpSocket, discoveryRequest(), boardPorts.ports());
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
        const QString texts[5] = { reply.name, reply.devicetype, reply.macText, reply.ip,
                                   reply.version };
        auto known = devices.find(mac);
        if (known != devices.end()) {
            reply.lastSeen = known->lastSeen;
            reply.state = known->state;
            *known = reply;
            // One search instead of contains() followed by indexOf().
            const int row = macList.indexOf(mac);
            if (row >= 0) {
                for (int c = 0; c < 5; ++c) {
                    if (QTableWidgetItem *item = ui->list->item(row, c))
                        item->setText(texts[c]);
                }
                for (int c = 0; c < columnCount; ++c)
                    fixCell(ui->list->item(row, c));
            }
        } else {
            DeviceInfo &stored = devices.insert(mac, reply).value();
            stored.state = Unreachable;
            stored.lastSeen = 0;
            macList.append(mac);

            const int row = ui->list->rowCount();
            ui->list->insertRow(row);
            ui->list->setRowHeight(row, rowHeight);
            for (int c = 0; c < 5; ++c)
                ui->list->setItem(row, c, new QTableWidgetItem(texts[c]));
            auto *status = new QTableWidgetItem(QStringLiteral("Недоступен по IP"));
            paint(status, unreachableColor);
            ui->list->setItem(row, statusColumn, status);
            for (int c = 0; c < columnCount; ++c)
                fixCell(ui->list->item(row, c));
        }

        setTcp(mac, reply.ip);
        if (boardPorts.heard(mac, datagram.interfaceIndex(), reply.ip))
            setRowToolTip(mac, boardPorts.toolTip(mac));
    }
}

void MainWindow::setStatus(quint64 mac)
{
    auto it = devices.find(mac);
    if (it == devices.end())
        return;
    // A record without a row gets no paint (after a refresh while boards are known).
    QTableWidgetItem *cell = ui->list->item(macList.indexOf(mac), statusColumn);
    if (!cell)
        return;

    switch (it->state) {
    case Unreachable:
        paint(cell, unreachableColor);
        cell->setText(QStringLiteral("Недоступен по IP"));
        break;
    case Reachable:
        paint(cell, reachableColor);
        cell->setText(QStringLiteral("Доступен по IP"));
        break;
    case Rebooting: {
        paint(cell, rebootingColor);
        qDebug() << points << "points";
        const QString text =
            QStringLiteral("Идет перезагрузка") + QString(points, QLatin1Char('.'));
        points = (points + 1) % 5;
        cell->setText(text);
        break;
    }
    default:
        break;
    }
}

void MainWindow::refreshPr()
{
    while (ui->list->rowCount() > 0) {
        const int last = ui->list->rowCount() - 1;
        for (int c = 0; c < ui->list->columnCount(); ++c)
            ui->list->setCellWidget(last, c, nullptr);
        ui->list->removeRow(last);
    }
    macList.clear();
    devices = QMap<quint64, DeviceInfo>();
    boardPorts.clearBoards();
}

void MainWindow::setRowToolTip(quint64 mac, const QString &text)
{
    const int row = macList.indexOf(mac);
    if (row < 0)
        return;
    for (int c = 0; c < columnCount; ++c) {
        if (QTableWidgetItem *item = ui->list->item(row, c))
            item->setToolTip(text);
    }
}

void MainWindow::lightRow(int row)
{
    qDebug() << "cell" << row << "activated";
    for (int r = 0; r < ui->list->rowCount(); ++r) {
        for (int c = 0; c < 5; ++c) {
            if (QTableWidgetItem *item = ui->list->item(r, c))
                paint(item, QColor(255, 255, 255, 255));
        }
    }
    // A row outside the table only clears the highlight.
    for (int c = 0; c < 5; ++c) {
        if (QTableWidgetItem *item = ui->list->item(row, c))
            paint(item, QColor(200, 200, 200, 255));
    }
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

void MainWindow::sortDeviceList() { }

// --- editing a board ----------------------------------------------------------
// Runs the settings dialog of the double-clicked row and acts on its outcome.
// Discovery stays paused while the dialog (and the box after an upload) is up.
void MainWindow::setData(int item)
{
    if (item < 0 || item >= macList.size()) {
        qDebug() << "((((((" << item;
        return;
    }
    const quint64 mac = macList.at(item);
    qDebug() << mac;
    auto it = devices.constFind(mac);
    if (it == devices.constEnd() || it->state == Rebooting) {
        qDebug() << "no device has mac " << mac;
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
        DeviceInfo &rec = devices[mac];
        rec.state = Rebooting;
        rec.lastSeen = clock->nowMs();
        setStatus(mac);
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
            DeviceInfo &rec = devices[mac];
            rec.state = Rebooting;
            rec.lastSeen = clock->nowMs();
            setStatus(mac);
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
