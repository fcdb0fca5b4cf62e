#pragma once

#include "board/clock.h"
#include "board/deviceinfo.h"
#include "board/ports.h"

#include <QAbstractSocket>
#include <QByteArray>
#include <QHostAddress>
#include <QList>
#include <QMainWindow>
#include <QMap>
#include <QPointer>
#include <QString>
#include <QTimer>

class BatchWindow;
class QMenu;
class QMovie;
class QResizeEvent;
class QTcpSocket;
class QUdpSocket;
class Ui_MainWindow;
class editor;

// The one window: finds the boards by broadcast, keeps their table and
// probes each board's TCP port 21.
class MainWindow : public QMainWindow
{
    Q_OBJECT

public:
    explicit MainWindow(QWidget *parent = nullptr);
    ~MainWindow() override;

    // Decodes one reply; an error status is shown in a message box first.
    DeviceInfo parseReply(QByteArray datagram);
    QString modelName(const QString &code);
    // Repaints the status cell of the board's row from its state.
    void setStatus(quint64 mac);

    // The selected boards in the order shown: a snapshot.
    QList<quint64> selectedMacs() const;
    // A tool tip on every cell of the board's row; the IP cell adds the
    // boards that share its address.
    void setRowToolTip(quint64 mac, const QString &text);
    // The table's context menu, made anew for each use; the caller owns it.
    QMenu *tableMenu();

public slots:
    void readData();
    void updateAddresses();
    void refreshPr();
    void seek();
    void setData(int item);
    void showError(QAbstractSocket::SocketError err);
    void showConnection();
    void pingDevice();
    void sortDeviceList();
    void setTcp(quint64 mac, QString ip);
    void lightRow(int row);
    // Firmware for the selected boards at once; a batch window still open or
    // running comes to the front instead.
    void openBatch();

public:
    QUdpSocket *udpSocket = nullptr;
    QTimer timer;
    QList<QHostAddress> broadcastList;
    QMap<quint64, DeviceInfo> devices;
    QMap<quint64, QTcpSocket *> tcpSockets;
    editor *editorDialog = nullptr;
    QMovie *searchMovie = nullptr;
    int points = 0;
    bool editing = false;
    QList<quint64> macList;
    Ui_MainWindow *ui = nullptr;
    // "now" for the age rule; not owned.
    const Clock *clock = &Clock::system();
    // The ports searched this cycle, and the one each board was heard on.
    BoardPorts boardPorts;
    // Typing in the filter field refilters once it pauses.
    QTimer filterDelay;
    // The one batch window, once opened; kept while it watches boards.
    QPointer<BatchWindow> batch;

protected:
    void resizeEvent(QResizeEvent *event) override;

private:
    // Reads the ports anew; the search label's tool tip and those of the
    // rows follow them.
    void readPorts();
    // The board is rebooting from now on, as after an upload.
    void markRebooting(quint64 mac);
    // A batch runs: discovery goes on for its watch, whatever else.
    bool batchBusy() const;
    void updateBatchAction();
    void applyFilter();
    void showShownCount();
    void showTableMenu(const QPoint &at);
    void placeWidgets();
    void restoreLayout();
    void keepLayout();
};
