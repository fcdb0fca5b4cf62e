#include "app/formfonts.h"
#include "app/mainwindow.h"
#include "batch/batchjob.h"
#include "batch/batchqueue.h"
#include "batch/batchwindow.h"
#include "settings/editor.h"
#include "settings/ftppass.h"
#include "settings/pass.h"
#include "support/batchsteps.h"
#include "support/boardwindow.h"
#include "support/firmwarezip.h"
#include "support/formcheck.h"
#include "support/privatenet.h"
#include "support/programmain.h"
#include "support/simboard.h"
#include "table/deviceview.h"

#include <QGuiApplication>
#include <QLabel>
#include <QLineEdit>
#include <QMovie>
#include <QPixmap>
#include <QScreen>
#include <QSettings>
#include <QTabWidget>
#include <QTableView>
#include <QTemporaryDir>
#include <QWindow>
#include <QtTest>

#include <algorithm>
#include <iterator>

// The windows on the screen the test is given, as the program starts up on
// it: run on an X screen of a fixed dpi (tests/support/xvfb.sh), every text
// of every window shows whole, as it does at 96 dpi.
using namespace boardwindow;

namespace {

QByteArray payload(const QString &name, const QHostAddress &ip, const QString &type,
                   const QString &version)
{
    return QString("lantrname=%1&ip=%2&devicetype=%3&ver=%4&sub=255.255.255.0&gw=10.77.0.1&gui=1")
        .arg(name, ip.toString(), type, version)
        .toUtf8();
}

// One line per fault of a shown window, on its current page.
QStringList faultsOf(QWidget *window)
{
    QCoreApplication::processEvents();
    QStringList faults =
        formcheck::textsCut(window) + formcheck::outside(window) + formcheck::tabsCut(window);
    const auto tables = window->findChildren<QTableView *>();
    for (QTableView *t : tables)
        faults += formcheck::tableCut(t);
    return faults;
}

// The largest difference of one colour channel between two images of one
// size.
int largestDifference(const QImage &a, const QImage &b)
{
    const QImage x = a.convertToFormat(QImage::Format_ARGB32);
    const QImage y = b.convertToFormat(QImage::Format_ARGB32);
    int most = 0;
    for (int row = 0; row < x.height(); ++row) {
        for (int col = 0; col < x.width(); ++col) {
            const QRgb p = x.pixel(col, row), q = y.pixel(col, row);
            most = std::max({ most, qAbs(qRed(p) - qRed(q)), qAbs(qGreen(p) - qGreen(q)),
                              qAbs(qBlue(p) - qBlue(q)), qAbs(qAlpha(p) - qAlpha(q)) });
        }
    }
    return most;
}

// The search animation as sharp as the screen: its frame comes from an image
// of at least the label's device pixels, shown reduced smoothly or pixel for
// pixel, never blown up nor reduced by dropping pixels.
void searchMovieSharp(QLabel *label, QMovie *movie)
{
    movie->setPaused(true); // the label keeps the frame now current
    const QImage frame = movie->currentImage();
    const QImage shown = label->grab().toImage();
    const qreal ratio = label->devicePixelRatioF();
    QCOMPARE(shown.size(), (QSizeF(label->size()) * ratio).toSize());
    QVERIFY2(frame.width() >= shown.width() && frame.height() >= shown.height(),
             qPrintable(QString("frame %1x%2 for %3x%4 device pixels")
                            .arg(frame.width())
                            .arg(frame.height())
                            .arg(shown.width())
                            .arg(shown.height())));
    const QImage expected = frame.size() == shown.size()
        ? frame
        : frame.scaled(shown.size(), Qt::IgnoreAspectRatio, Qt::SmoothTransformation);
    const int difference = largestDifference(shown, expected);
    QVERIFY2(difference <= 24, qPrintable(QString::number(difference)));
    movie->setPaused(false);
}

// With LT_SCREENSHOTS set, the window as the screen shows it goes to that
// folder as NAME-DPI.png (docs/screenshots).
void saveShot(QWidget *window, const QString &name)
{
    const QString folder = qEnvironmentVariable("LT_SCREENSHOTS");
    if (folder.isEmpty())
        return;
    QCoreApplication::processEvents();
    const QPixmap shot = window->windowHandle()->screen()->grabWindow(window->winId());
    const QString path =
        QStringLiteral("%1/%2-%3.png").arg(folder, name).arg(qEnvironmentVariable("LT_SCREEN_DPI"));
    QVERIFY2(shot.save(path), qPrintable(path));
}

void showWhole(QWidget *window, const QString &what)
{
    window->show();
    QVERIFY(QTest::qWaitForWindowExposed(window));
    const QStringList faults = faultsOf(window);
    QVERIFY2(faults.isEmpty(), qPrintable(what + ":\n" + faults.join(QLatin1Char('\n'))));
}

} // namespace

class TestScreens : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase()
    {
        privatenet::requirePrivateNetwork();
        // The test means the screen it was started on: not a platform with
        // its own fixed 96 dpi.
        const int dpi = qEnvironmentVariableIntValue("LT_SCREEN_DPI");
        QVERIFY2(dpi > 0, "run through tests/support/xvfb.sh DPI");
        QCOMPARE(QGuiApplication::platformName(), QStringLiteral("xcb"));
        const QScreen *screen = QGuiApplication::primaryScreen();
        const qreal physical = screen->physicalDotsPerInch() * screen->devicePixelRatio();
        QVERIFY2(qAbs(physical - dpi) < 2, qPrintable(QString::number(physical)));
        qInfo("screen at %d dpi: device pixel ratio %.3f, logical %.1f dpi", dpi,
              screen->devicePixelRatio(), screen->logicalDotsPerInch());
        useFormFonts();
    }

    // Three boards, one in each state the status column shows (reachable,
    // unreachable, rebooting with the most dots), with addresses and MAC
    // texts as long as the table gets them.
    void mainWindow()
    {
        const auto addrs = privatenet::boardAddresses();
        SimBoard sim;
        QVERIFY(sim.start());
        QVERIFY(sim.addBoard("boiler", 0x001a0bc0ff03ull, addrs[0],
                             payload("Котельная", addrs[0], "RA", "1.3.6")));
        QVERIFY(sim.addBoard("store", 0x00e04c0012abull, addrs[1],
                             payload("Склад", addrs[1], "E", "1.1.4")));
        QVERIFY(sim.addBoard("pumps", 0x001a0bc10a42ull, addrs[2],
                             payload("Насосная 2", addrs[2], "MLP", "1.2.0")));
        QVERIFY(sim.setListening("boiler", true));

        MainWindow w;
        w.timer.setInterval(200);
        w.show();
        QVERIFY(QTest::qWaitForWindowExposed(&w));
        QTRY_COMPARE_WITH_TIMEOUT(rowCount(w), 3, 5000);
        QTRY_COMPARE_WITH_TIMEOUT(status(w, 0), reachableText, 5000);
        w.timer.stop();
        QCOMPARE(status(w, 1), unreachableText);
        const quint64 rebooting = w.macList.at(2);
        w.devices[rebooting].state = Rebooting;
        w.points = 4;
        w.setStatus(rebooting);
        QCOMPARE(status(w, 2), rebootingText + "....");

        // A filter typed, sorted by name, with the count of a large site.
        auto *filter = w.findChild<QLineEdit *>("filter");
        QVERIFY(filter);
        filter->setText(QStringLiteral("1"));
        QTRY_COMPARE(rowCount(w), 3);
        table(w)->sortBy(0, Qt::AscendingOrder);
        w.findChild<QLabel *>("shown")->setText(QStringLiteral("Показано 99999 из 99999"));

        const QStringList faults = faultsOf(&w);
        QVERIFY2(faults.isEmpty(), qPrintable(faults.join(QLatin1Char('\n'))));
        saveShot(&w, QStringLiteral("mainwindow"));
        // The table's frame shows on all four sides, also where the screen's
        // factor puts an edge between two device pixels.
        const QStringList lines = formcheck::frameLinesMissing(table(w));
        QVERIFY2(lines.isEmpty(), qPrintable(lines.join(QLatin1Char('\n'))));
        // The search animation is never smaller than the text beside it, and
        // the window icon comes at the screen's density, not blown up.
        auto *movie = w.findChild<QLabel *>("movie");
        auto *beside = w.findChild<QLabel *>("label_2");
        QVERIFY(movie && beside);
        QVERIFY2(movie->height() >= QFontMetrics(beside->font()).lineSpacing(),
                 qPrintable(QString::number(QFontMetrics(beside->font()).lineSpacing())));
        searchMovieSharp(movie, w.searchMovie);
        const QPixmap icon = w.windowIcon().pixmap(w.windowHandle(), QSize(32, 32));
        QVERIFY2(qAbs(icon.devicePixelRatio() - w.devicePixelRatioF()) < 0.01,
                 qPrintable(QString::number(icon.devicePixelRatio())));
        QCOMPARE(icon.width(), qRound(32 * w.devicePixelRatioF()));
    }

    // The window comes back where and as large as it was left, on a screen
    // that scales too.
    void geometryKept()
    {
        QRect left;
        {
            MainWindow w;
            w.timer.stop();
            w.show();
            QVERIFY(QTest::qWaitForWindowExposed(&w));
            w.setGeometry(QRect(120, 90, 1040, 480));
            QTRY_COMPARE(w.geometry().size(), QSize(1040, 480));
            QTRY_VERIFY(w.windowHandle()->geometry().topLeft() == w.geometry().topLeft());
            left = w.geometry();
        }
        MainWindow w;
        w.timer.stop();
        w.show();
        QVERIFY(QTest::qWaitForWindowExposed(&w));
        QTRY_COMPARE(w.geometry(), left);
        QSettings().clear();
    }

    void settingsDialogBothPages()
    {
        DeviceInfo board;
        board.valid = true;
        board.state = Reachable;
        board.ip = QStringLiteral("10.77.0.11");
        board.mask = QStringLiteral("255.255.255.0");
        board.gate = QStringLiteral("10.77.0.1");
        board.name = QStringLiteral("Насосная 2");
        board.devicetype = QStringLiteral("TQ-MLP");
        board.macNum = 0x001a0bc10a42ull;
        board.macText = QStringLiteral("0-1a-b-c1-a-42");
        board.version = QStringLiteral("1.2.0");
        editor dialog;
        dialog.rowNumber = 2;
        dialog.setDevice(board);
        auto *tabs = dialog.findChild<QTabWidget *>("tabWidget");
        QVERIFY(tabs && tabs->count() == 2);
        QVERIFY(tabs->widget(1)->isEnabled());
        showWhole(&dialog, "settings page");
        tabs->setCurrentIndex(1);
        showWhole(&dialog, "firmware page");
    }

    // A batch after its run, a row in each way one ends: updated, wrong
    // password, no connection, not attempted, and the longest of the texts,
    // a board that never went down.
    void batchWindow()
    {
        const auto addrs = privatenet::boardAddresses();
        SimBoard sim;
        QVERIFY(sim.start());
        const QString pw = QStringLiteral("screens");
        struct Row
        {
            const char *id;
            const char *name;
            quint8 state;
            const char *password; // of its FTP server; none: nothing on port 21
        };
        const Row rows[] = {
            { "boiler", "Котельная", Reachable, "screens" },
            { "store", "Склад", Reachable, "other" },
            { "pumps", "Насосная 2", Reachable, nullptr },
            { "gate", "Проходная", Unreachable, nullptr },
            { "roof", "Вентиляция, крыша корпуса 3", Reachable, "screens" },
        };
        QList<DeviceInfo> boards;
        for (int i = 0; i < int(std::size(rows)); ++i) {
            DeviceInfo d;
            d.macNum = 0x001a0bc0ff00ull + quint64(i);
            d.macText = QStringLiteral("0-1a-b-c0-ff-%1").arg(i, 0, 16);
            d.ip = addrs.at(i).toString();
            d.name = QString::fromUtf8(rows[i].name);
            d.devicetype = QStringLiteral("TQ-340/ra");
            d.version = QStringLiteral("1.47");
            d.state = rows[i].state;
            boards << d;
            QVERIFY(sim.addBoard(rows[i].id, d.macNum, addrs.at(i)));
            if (rows[i].password)
                QVERIFY(sim.serveFtp(rows[i].id, QString::fromUtf8(rows[i].password)));
        }
        QTemporaryDir dir;
        const QString archive = dir.filePath(QStringLiteral("fw-1.52.bin"));
        QVERIFY(firmwarezip::writeFile(archive, firmwarezip::validArchive(QStringLiteral("1.52"))));

        BatchWindow w(boards);
        w.queue->setWatchTimeoutMs(1500);
        w.show();
        QVERIFY(QTest::qWaitForWindowExposed(&w));
        batchsteps::chooseArchive(w, archive);
        batchsteps::start(w, pw);
        QVERIFY(!QTest::currentTestFailed());
        BatchJob *boiler = w.queue->job(boards.at(0).macNum);
        BatchJob *roof = w.queue->job(boards.at(4).macNum);
        QTRY_VERIFY_WITH_TIMEOUT(boiler->state() == BatchJob::State::Rebooting &&
                                     roof->state() == BatchJob::State::Rebooting,
                                 10000);
        // What discovery would tell: the first back with the new version,
        // the last answering with its old one all along.
        for (int cycle = 0; cycle < 2; ++cycle) {
            w.queue->discoveryCycle();
            w.queue->boardSeen(boards.at(4));
        }
        DeviceInfo back = boards.at(0);
        back.version = QStringLiteral("1.52");
        w.queue->boardSeen(back);
        QTRY_VERIFY_WITH_TIMEOUT(!w.queue->isBusy(), 10000);
        QCOMPARE(batchsteps::states(w),
                 (QStringList { "обновлено до 1.52", "ошибка: неверный пароль FTP",
                                "ошибка: нет подключения по FTP", "не начато: недоступна по IP",
                                "ошибка: не перезагрузилась за 1,5 с (версия 1.47)" }));
        const QStringList faults = faultsOf(&w);
        QVERIFY2(faults.isEmpty(), qPrintable(faults.join(QLatin1Char('\n'))));
        saveShot(&w, QStringLiteral("batchwindow"));
    }

    void prompts()
    {
        editor dialog;
        pass authorisation(&dialog);
        showWhole(&authorisation, "pass");
        ftpPass ftp(&dialog);
        showWhole(&ftp, "ftpPass");
    }
};

LT_PROGRAM_SCREEN_TEST_MAIN(TestScreens)
#include "tst_screens.moc"
