#include "app/mainwindow.h"
#include "settings/editor.h"
#include "settings/remembered.h"
#include "support/boardwindow.h"
#include "support/csvfile.h"
#include "support/debugcapture.h"
#include "support/findchild.h"
#include "support/modalscript.h"
#include "support/privatenet.h"
#include "support/programmain.h"
#include "support/simboard.h"
#include "table/devicemodel.h"
#include "table/deviceview.h"

#include <QClipboard>
#include <QFileDialog>
#include <QHeaderView>
#include <QLabel>
#include <QLineEdit>
#include <QMenu>
#include <QPushButton>
#include <QRandomGenerator>
#include <QSettings>
#include <QStandardPaths>
#include <QTabWidget>
#include <QTemporaryDir>
#include <QtTest>

#include <memory>

// The table of a large site through the real window and simulated boards:
// find, sort, select and copy, export, what a restart keeps, and boards
// that report the same address.
using namespace boardwindow;

namespace {

struct Board
{
    const char *id;
    quint64 mac;
    const char *name;
    const char *type;
    const char *ip; // empty: the board's own address, reachable
    const char *version;
};

// In the order they first reply. Their reported addresses lie in the routed
// board range, whose port 21 refuses at once; "f" reports its own address
// and accepts. Every column sorts differently from its text. A name that a
// spreadsheet would take for a formula: the reply decoder drops any value
// with "=" in it, so here it begins with "+".
const Board boards[] = {
    { "a", 0x0a0000000010ull, "Насосная 10", "RB", "10.78.0.10", "1.10.0" },
    { "b", 0x00000000000bull, "Котельная", "E", "10.78.0.9", "1.9" },
    { "c", 0x0000000000a0ull, "+1+2", "MLP", "10.78.0.200", "2.0" },
    { "d", 0x000000000d00ull, "Ёлка", "RB", "10.78.1.2", "1.50" },
    { "e", 0x0000e0000000ull, "Насосная 9", "RA", "10.78.0.100", "1.9.1" },
    { "f", 0x00000000f000ull, "Дом", "V", "", "" },
};
const int boardCount = int(sizeof boards / sizeof boards[0]);

QByteArray payloadOf(const Board &b, const QHostAddress &own)
{
    const QString ip = *b.ip ? QString::fromLatin1(b.ip) : own.toString();
    return QStringLiteral("lantrname=%1&ip=%2&devicetype=%3&ver=%4&sub=255.255.0.0&gui=1")
        .arg(QString::fromUtf8(b.name), ip, QLatin1String(b.type), QLatin1String(b.version))
        .toUtf8();
}

QList<quint64> shownMacs(MainWindow &w)
{
    QList<quint64> macs;
    for (int r = 0; r < rowCount(w); ++r)
        macs << table(w)->macAt(r);
    return macs;
}

QList<quint64> macsOf(const QString &ids)
{
    QList<quint64> macs;
    for (const QChar id : ids) {
        for (const Board &b : boards) {
            if (id == QLatin1Char(b.id[0]))
                macs << b.mac;
        }
    }
    return macs;
}

void clickHeader(MainWindow &w, int column)
{
    QHeaderView *header = table(w)->horizontalHeader();
    const int x = header->sectionViewportPosition(column) + header->sectionSize(column) / 2;
    QTest::mouseClick(header->viewport(), Qt::LeftButton, Qt::NoModifier,
                      QPoint(x, header->height() / 2));
}

void clickRow(MainWindow &w, int row, Qt::KeyboardModifiers modifiers = Qt::NoModifier)
{
    DeviceView *list = table(w);
    const QRect at = list->visualRect(list->model()->index(row, 0));
    QTest::mouseClick(list->viewport(), Qt::LeftButton, modifiers, at.center());
}

QLineEdit *filterField(MainWindow &w)
{
    return child<QLineEdit>(&w, "filter");
}

// Typed key by key, as a keyboard of any layout does.
void type(QWidget *field, const QString &text)
{
    for (const QChar c : text) {
        QTest::sendKeyEvent(QTest::Press, field, Qt::Key_unknown, QString(c), Qt::NoModifier);
        QTest::sendKeyEvent(QTest::Release, field, Qt::Key_unknown, QString(c), Qt::NoModifier);
    }
}

QString shownCount(MainWindow &w)
{
    return child<QLabel>(&w, "shown")->text();
}

QAction *menuAction(QMenu *menu, const QString &text)
{
    const auto actions = menu->actions();
    for (QAction *a : actions) {
        if (a->text() == text)
            return a;
    }
    return nullptr;
}

QString settingsFile()
{
    return QSettings().fileName();
}

} // namespace

class TestSiteTable : public QObject
{
    Q_OBJECT

    std::unique_ptr<SimBoard> sim;
    std::unique_ptr<MainWindow> window;

    // The six boards, each listed and the one that accepts shown reachable.
    bool start()
    {
        sim = std::make_unique<SimBoard>();
        if (!sim->start())
            return false;
        const auto addrs = privatenet::boardAddresses();
        for (int i = 0; i < boardCount; ++i) {
            if (!sim->addBoard(boards[i].id, boards[i].mac, addrs[i],
                               payloadOf(boards[i], addrs[i])))
                return false;
        }
        if (!sim->setListening("f", true))
            return false;
        window = std::make_unique<MainWindow>();
        window->timer.setInterval(100);
        window->show();
        if (!QTest::qWaitForWindowExposed(window.get()))
            return false;
        const quint64 f = boards[boardCount - 1].mac;
        return QTest::qWaitFor(
            [&] {
                return rowCount(*window) == boardCount &&
                    window->devices.value(f).state == Reachable;
            },
            8000);
    }

private slots:
    void initTestCase() { privatenet::requirePrivateNetwork(); }

    // Every test starts as a fresh install would.
    void init() { QSettings().clear(); }

    void cleanup()
    {
        window.reset();
        sim.reset();
        // Also after a test that put a folder in the file's place.
        QDir(settingsFile()).removeRecursively();
        QSettings().clear();
    }

    // Each column: a click sorts by its value, the second click reverses,
    // the third gives back the order of first replies. Equal keys keep
    // the MAC order, whichever way.
    void sortOrders_data()
    {
        QTest::addColumn<int>("column");
        QTest::addColumn<QString>("ascending"); // board ids as shown
        QTest::addColumn<QString>("descending");
        // Russian order (Д before Ё, unlike their code points), numbers in
        // names as numbers, case ignored.
        QTest::newRow("name") << 0 << "cfdbea"
                              << "aebdfc";
        // Two boards of one model: MAC order within it, both ways.
        QTest::newRow("model") << 1 << "bedafc"
                               << "cfadeb";
        // 0-0-0-0-0-b is the smaller number, though not the smaller text.
        QTest::newRow("MAC") << 2 << "bcdfea"
                             << "aefdcb";
        // 10.78.0.9 before 10.78.0.10; the board's own 10.77.0.x first.
        QTest::newRow("IP") << 3 << "fbaecd"
                            << "dceabf";
        // By numeric parts: 1.9 < 1.9.1 < 1.10.0 < 1.50 < 2.0; none first.
        QTest::newRow("version") << 4 << "fbeadc"
                                 << "cdaebf";
        // As the texts read: reachable before unreachable, these in MAC order.
        QTest::newRow("status") << 5 << "fbcdea"
                                << "aedcbf";
    }

    void sortOrders()
    {
        QFETCH(int, column);
        QFETCH(QString, ascending);
        QFETCH(QString, descending);
        QVERIFY(start());
        MainWindow &w = *window;
        const QList<quint64> firstReplies = macsOf(QStringLiteral("abcdef"));
        QCOMPARE(w.macList, firstReplies);
        QCOMPARE(shownMacs(w), firstReplies);

        clickHeader(w, column);
        QCOMPARE(shownMacs(w), macsOf(ascending));
        QVERIFY(table(w)->horizontalHeader()->isSortIndicatorShown());
        QCOMPARE(table(w)->horizontalHeader()->sortIndicatorSection(), column);
        QCOMPARE(table(w)->horizontalHeader()->sortIndicatorOrder(), Qt::AscendingOrder);
        // Replies and probes go on: the order holds.
        const int seen = discoveryRequests(*sim);
        QVERIFY(QTest::qWaitFor([&] { return discoveryRequests(*sim) >= seen + 2; }, 5000));
        QCOMPARE(shownMacs(w), macsOf(ascending));

        clickHeader(w, column);
        QCOMPARE(shownMacs(w), macsOf(descending));
        // The rows are numbered as shown.
        QCOMPARE(table(w)->model()->headerData(0, Qt::Vertical).toInt(), 1);
        QCOMPARE(table(w)->model()->headerData(5, Qt::Vertical).toInt(), 6);
        QCOMPARE(table(w)->horizontalHeader()->sortIndicatorOrder(), Qt::DescendingOrder);

        clickHeader(w, column);
        QCOMPARE(shownMacs(w), firstReplies);
        QCOMPARE(table(w)->horizontalHeader()->sortIndicatorSection(), -1);
        // The row order of the records never moved.
        QCOMPARE(w.macList, firstReplies);

        // Another column after a sort starts ascending again.
        clickHeader(w, column);
        clickHeader(w, column == 0 ? 3 : 0);
        QCOMPARE(shownMacs(w), macsOf(column == 0 ? "fbaecd" : "cfdbea"));
    }

    // A cycle that brings nothing new tells the views nothing, so that a
    // sorted, filtered table of many boards costs no more than a plain one;
    // a reply with a new name tells them of that one cell alone.
    void onlyChangesReachTheView()
    {
        QVERIFY(start());
        MainWindow &w = *window;
        clickHeader(w, 0);
        type(filterField(w), QStringLiteral("10.78.0"));
        QTRY_COMPARE_WITH_TIMEOUT(rowCount(w), 4, 5000);
        QList<QPair<QModelIndex, QModelIndex>> changes;
        int moves = 0;
        DeviceModel *model = table(w)->devices();
        QObject watching;
        connect(model, &QAbstractItemModel::dataChanged, &watching,
                [&](const QModelIndex &from, const QModelIndex &to) {
                    changes << qMakePair(from, to);
                });
        connect(table(w)->model(), &QAbstractItemModel::layoutChanged, &watching, [&] { ++moves; });
        // n more cycles, until the window has read every reply the last
        // board sent since the capture began, and so every reply before.
        DebugCapture debug(DebugCapture::DebugOnly);
        const int sentBefore = sim->repliesSent("f");
        auto cycles = [&](int n) {
            const int until = sim->repliesSent("f") + n;
            return QTest::qWaitFor(
                [&] {
                    const int read =
                        debug.containing(QStringLiteral("MAC:  \"0-0-0-0-f0-0\"")).size();
                    return sim->repliesSent("f") >= until &&
                        read >= sim->repliesSent("f") - sentBefore;
                },
                5000);
        };
        QVERIFY(cycles(3));
        QVERIFY2(changes.isEmpty(), qPrintable(QString::number(changes.size())));
        QCOMPARE(moves, 0);

        Board renamed = boards[1];
        renamed.name = "Котельная 2";
        QVERIFY(sim->setPayload("b", payloadOf(renamed, privatenet::boardAddresses()[1])));
        QTRY_VERIFY_WITH_TIMEOUT(!changes.isEmpty(), 5000);
        QVERIFY(cycles(2));
        QCOMPARE(changes.size(), 1);
        QCOMPARE(changes[0].first, model->index(1, 0));
        QCOMPARE(changes[0].second, model->index(1, 0));
    }

    // A sorted and filtered table keeps following the boards: a renamed
    // board moves to its place, one that now matches the filter shows, one
    // that no longer does goes, and the status cells follow the probe.
    void rowsFollowWhileSortedAndFiltered()
    {
        QVERIFY(start());
        MainWindow &w = *window;
        const auto addrs = privatenet::boardAddresses();
        clickHeader(w, 0);
        QCOMPARE(shownMacs(w), macsOf("cfdbea"));

        // Котельная becomes Аптека: first among the letters.
        Board renamed = boards[1];
        renamed.name = "Аптека";
        QVERIFY(sim->setPayload("b", payloadOf(renamed, addrs[1])));
        QTRY_COMPARE_WITH_TIMEOUT(shownMacs(w), macsOf("cbfdea"), 5000);
        QCOMPARE(w.devices.value(boards[1].mac).name, QString("Аптека"));

        type(filterField(w), QStringLiteral("насосная"));
        QTRY_COMPARE_WITH_TIMEOUT(shownMacs(w), macsOf("ea"), 5000);
        QCOMPARE(shownCount(w), QString("Показано 2 из 6"));
        // Ёлка joins them as Насосная 1; Насосная 9 leaves as Склад.
        Board joins = boards[3];
        joins.name = "Насосная 1";
        QVERIFY(sim->setPayload("d", payloadOf(joins, addrs[3])));
        Board leaves = boards[4];
        leaves.name = "Склад";
        QVERIFY(sim->setPayload("e", payloadOf(leaves, addrs[4])));
        QTRY_COMPARE_WITH_TIMEOUT(shownMacs(w), macsOf("da"), 5000);
        QCOMPARE(shownCount(w), QString("Показано 2 из 6"));

        // The reachable board goes away: its row follows to unreachable in
        // place, as row 0 of a sort by status.
        filterField(w)->clear();
        QTRY_COMPARE_WITH_TIMEOUT(rowCount(w), 6, 5000);
        clickHeader(w, 5);
        QCOMPARE(shownMacs(w).first(), boards[5].mac);
        QCOMPARE(status(w, 0), reachableText);
        QVERIFY(sim->setListening("f", false));
        // Long ago, until no connection made before the listener closed
        // counts any more: the next probe gives up.
        DeviceInfo &f = w.devices[boards[5].mac];
        QTRY_VERIFY_WITH_TIMEOUT((f.lastSeen = 1, f.state == Unreachable), 5000);
        QCOMPARE(shownMacs(w), macsOf("bcdfea"));
        QCOMPARE(status(w, 3), unreachableText);
    }

    // As typed, in any column, whatever the case; for boards that arrive
    // later too; Esc clears, Ctrl+F goes to the field.
    void filter_data()
    {
        QTest::addColumn<QString>("typed");
        QTest::addColumn<QString>("shown"); // board ids, in first-reply order
        // Whether a later board with none of the text in its name shows.
        QTest::addColumn<bool>("otherShows");
        QTest::newRow("name, other case") << "НАСОС"
                                          << "ae" << false;
        QTest::newRow("model") << "tq-340/rb"
                               << "ad" << false;
        QTest::newRow("MAC") << "0-0-0-0-0-a0"
                             << "c" << false;
        QTest::newRow("IP") << "10.78.0.1"
                            << "ae" << false;
        QTest::newRow("version") << "1.9"
                                 << "be" << false;
        QTest::newRow("status") << "недоступен"
                                << "abcde" << true;
        QTest::newRow("formula text") << "+1"
                                      << "c" << false;
        QTest::newRow("none") << "нет такой"
                              << "" << false;
    }

    void filter()
    {
        QFETCH(QString, typed);
        QFETCH(QString, shown);
        QFETCH(bool, otherShows);
        QVERIFY(start());
        MainWindow &w = *window;
        QVERIFY(shownCount(w).isEmpty());

        QTest::keyClick(&w, Qt::Key_F, Qt::ControlModifier);
        QVERIFY(filterField(w)->hasFocus());
        type(filterField(w), typed);
        QTRY_COMPARE_WITH_TIMEOUT(shownMacs(w), macsOf(shown), 5000);
        QCOMPARE(shownCount(w), QString("Показано %1 из 6").arg(shown.size()));

        // Two boards arrive, one named with the text and one not.
        const auto addrs = privatenet::boardAddresses();
        const quint64 named = 0xff, other = 0xfe;
        QVERIFY(sim->addBoard("m", named, addrs[6],
                              QStringLiteral("lantrname=Щит %1&ip=10.78.9.8&devicetype=E&ver=0")
                                  .arg(typed)
                                  .toUtf8()));
        QVERIFY(sim->addBoard("x", other, addrs[7], "lantrname=Z&ip=10.78.9.9&devicetype=E&ver=0"));
        QTRY_COMPARE_WITH_TIMEOUT(w.devices.size(), 8, 5000);
        QList<quint64> expected = macsOf(shown) << named;
        if (otherShows)
            expected << other;
        QTRY_COMPARE_WITH_TIMEOUT(shownMacs(w), expected, 5000);
        QCOMPARE(shownCount(w), QString("Показано %1 из 8").arg(expected.size()));

        QTest::keyClick(filterField(w), Qt::Key_Escape);
        QVERIFY(filterField(w)->text().isEmpty());
        QCOMPARE(rowCount(w), 8);
        QVERIFY(shownCount(w).isEmpty());
    }

    // A double click opens the board it hit, whatever the sort and filter;
    // the dialog's title number is the row as shown.
    void doubleClickAfterSorting_data()
    {
        QTest::addColumn<int>("column");
        QTest::addColumn<int>("clicks");
        QTest::addColumn<QString>("filter");
        QTest::addColumn<int>("row");
        QTest::addColumn<QString>("title");
        QTest::newRow("IP descending, first") << 3 << 2 << "" << 0 << "1   |   Ёлка (0-0-0-0-d-0)";
        QTest::newRow("name, third") << 0 << 1 << "" << 2 << "3   |   Ёлка (0-0-0-0-d-0)";
        QTest::newRow("MAC, last") << 2 << 1 << "" << 5 << "6   |   Насосная 10 (a-0-0-0-0-10)";
        QTest::newRow("filtered and sorted")
            << 4 << 2 << "насосная" << 1 << "2   |   Насосная 9 (0-0-e0-0-0-0)";
    }

    void doubleClickAfterSorting()
    {
        QFETCH(int, column);
        QFETCH(int, clicks);
        QFETCH(QString, filter);
        QFETCH(int, row);
        QFETCH(QString, title);
        QVERIFY(start());
        MainWindow &w = *window;
        for (int k = 0; k < clicks; ++k)
            clickHeader(w, column);
        if (!filter.isEmpty()) {
            type(filterField(w), filter);
            QTRY_COMPARE_WITH_TIMEOUT(rowCount(w), 2, 5000);
        }
        const quint64 mac = table(w)->macAt(row);
        QString seen;
        ModalScript script;
        script.expect<editor>("settings dialog", [&](editor *dlg) {
            seen = dlg->windowTitle();
            dlg->reject();
        });
        doubleClickRow(w, row, 1);
        VERIFY_ANSWERED(script);
        QCOMPARE(seen, title);
        // The rejection stamped that board's record alone (and the probe the
        // reachable one's).
        for (const DeviceInfo &d : qAsConst(w.devices))
            QCOMPARE(d.lastSeen > 0, d.macNum == mac || d.macNum == boards[5].mac);
    }

    // Ctrl and Shift clicks and Ctrl+A select rows; Ctrl+C and the menu copy
    // them in the order shown, with a header line, as a spreadsheet pastes
    // them; a name that reads as a formula stays text.
    void selectAndCopy()
    {
        QVERIFY(start());
        MainWindow &w = *window;
        clickHeader(w, 3); // by IP: f b a e c d
        clickRow(w, 1); // b
        clickRow(w, 2, Qt::ShiftModifier); // b to a
        QCOMPARE(w.selectedMacs(), macsOf("ba"));
        clickRow(w, 5, Qt::ControlModifier); // d
        clickRow(w, 4, Qt::ControlModifier); // c
        clickRow(w, 5, Qt::ControlModifier); // d no more
        QCOMPARE(w.selectedMacs(), macsOf("bac"));

        QApplication::clipboard()->clear();
        QTest::keyClick(table(w), Qt::Key_C, Qt::ControlModifier);
        const auto addrs = privatenet::boardAddresses();
        const QString header =
            QStringLiteral("Имя\tТип прибора\tMAC-адрес\tIP-адрес\tВерсия ПО\tСтатус\n");
        const QString copied = header +
            "Котельная\tTQ-340/e\t0-0-0-0-0-b\t10.78.0.9\t1.9\tНедоступен по IP\n"
            "Насосная 10\tTQ-340/rb\ta-0-0-0-0-10\t10.78.0.10\t1.10.0\tНедоступен по IP\n"
            "'+1+2\tTQ-MLP\t0-0-0-0-0-a0\t10.78.0.200\t2.0\tНедоступен по IP\n";
        QCOMPARE(QApplication::clipboard()->text(), copied);

        // The snapshot stays as it was while the table re-sorts.
        const QList<quint64> snapshot = w.selectedMacs();
        clickHeader(w, 0);
        QCOMPARE(snapshot, macsOf("bac"));
        QCOMPARE(w.selectedMacs(), macsOf("cba"));

        // The menu's copy, after Ctrl+A: every row shown, in the order shown.
        QTest::keyClick(table(w), Qt::Key_A, Qt::ControlModifier);
        QCOMPARE(w.selectedMacs(), macsOf("cfdbea"));
        QApplication::clipboard()->clear();
        std::unique_ptr<QMenu> menu(w.tableMenu());
        QAction *copy = menu->actions().value(0);
        QVERIFY(copy && copy->isEnabled());
        QCOMPARE(copy->text(), QString("Копировать"));
        copy->trigger();
        const QStringList lines = QApplication::clipboard()->text().split('\n');
        QCOMPARE(lines.size(), 1 + 6 + 1); // header, rows, the final line break
        QCOMPARE(lines[1].section('\t', 0, 0), QString("'+1+2"));
        QCOMPARE(lines[2],
                 QString("Дом\tTQ-340/v\t0-0-0-0-f0-0\t%1\t\t%2")
                     .arg(addrs[5].toString(), reachableText));

        // Nothing selected: nothing to copy.
        table(w)->clearSelection();
        menu.reset(w.tableMenu());
        QVERIFY(!menuAction(menu.get(), "Копировать")->isEnabled());
        QApplication::clipboard()->setText("before");
        QTest::keyClick(table(w), Qt::Key_C, Qt::ControlModifier);
        QCOMPARE(QApplication::clipboard()->text(), QString("before"));
    }

    // The rows shown, all six columns and the time each board last replied,
    // as a CSV file that a real CSV reader takes back field for field.
    void exportCsv()
    {
        QVERIFY(start());
        MainWindow &w = *window;
        clickHeader(w, 4); // by version
        type(filterField(w), QStringLiteral("недоступен"));
        QTRY_COMPARE_WITH_TIMEOUT(rowCount(w), 5, 5000);
        const QDateTime before = QDateTime::currentDateTime().addSecs(-60);

        QTemporaryDir folder;
        const QString chosen = folder.filePath("участок"); // the suffix comes by itself
        QString caption;
        ModalScript script;
        script.expect<QFileDialog>("save dialog", [&](QFileDialog *fd) {
            caption = fd->windowTitle();
            QCOMPARE(fd->acceptMode(), QFileDialog::AcceptSave);
            modal::chooseFile(fd, chosen);
        });
        std::unique_ptr<QMenu> menu(w.tableMenu());
        QAction *exportAction = menuAction(menu.get(), "Экспорт в CSV…");
        QVERIFY(exportAction);
        exportAction->trigger();
        VERIFY_ANSWERED(script);
        QCOMPARE(caption, QString("Экспорт в CSV"));

        const QString path = chosen + ".csv";
        QFile raw(path);
        QVERIFY(raw.open(QIODevice::ReadOnly));
        QVERIFY(raw.readAll().startsWith("\xEF\xBB\xBF\"Имя\";"));
        QString error;
        const QList<QStringList> rows = readCsv(path, &error);
        QVERIFY2(error.isEmpty(), qPrintable(error));
        QCOMPARE(rows.size(), 1 + 5);
        QCOMPARE(rows[0],
                 (QStringList { "Имя", "Тип прибора", "MAC-адрес", "IP-адрес", "Версия ПО",
                                "Статус", "Последний ответ" }));
        const QStringList expected[] = {
            { "Котельная", "TQ-340/e", "0-0-0-0-0-b", "10.78.0.9", "1.9" },
            { "Насосная 9", "TQ-340/ra", "0-0-e0-0-0-0", "10.78.0.100", "1.9.1" },
            { "Насосная 10", "TQ-340/rb", "a-0-0-0-0-10", "10.78.0.10", "1.10.0" },
            { "Ёлка", "TQ-340/rb", "0-0-0-0-d-0", "10.78.1.2", "1.50" },
            { "'+1+2", "TQ-MLP", "0-0-0-0-0-a0", "10.78.0.200", "2.0" },
        };
        for (int r = 0; r < 5; ++r) {
            QCOMPARE(rows[r + 1].mid(0, 5), expected[r]);
            QCOMPARE(rows[r + 1][5], unreachableText);
            const QDateTime heard =
                QDateTime::fromString(rows[r + 1][6], QStringLiteral("dd.MM.yyyy HH:mm:ss"));
            QVERIFY2(heard.isValid() && heard >= before && heard <= QDateTime::currentDateTime(),
                     qPrintable(rows[r + 1][6]));
        }
    }

    // A file that cannot be written leaves nothing behind and says so.
    void exportFails()
    {
        QVERIFY(start());
        MainWindow &w = *window;
        QTemporaryDir folder;
        const QString path = folder.filePath("нет/такой/папки.csv");
        QString error;
        QVERIFY(!table(w)->saveCsv(path, &error));
        QVERIFY(!error.isEmpty());
        QVERIFY(!QFile::exists(path));
    }

    // A restart brings back the window's size, the column widths, the sort
    // and the folder of the last firmware file; nothing is written for a
    // run that changed nothing.
    void restartRestores()
    {
        QVERIFY(start());
        QTemporaryDir firmware;
        const QString archive = firmware.filePath("www.bin");
        {
            QFile f(archive);
            QVERIFY(f.open(QIODevice::WriteOnly));
            f.write("not a zip");
        }
        {
            MainWindow &w = *window;
            w.resize(1200, 640);
            QTRY_COMPARE(w.size(), QSize(1200, 640));
            table(w)->setColumnWidth(0, 260);
            table(w)->setColumnWidth(4, 90);
            clickHeader(w, 3);
            clickHeader(w, 3);
            QCOMPARE(shownMacs(w), macsOf("dceabf"));
            // The firmware file dialog opens where nothing was chosen yet,
            // and remembers the chosen file's folder.
            QString opened = "unset";
            ModalScript script;
            script.expect<editor>(
                "settings dialog",
                [&](editor *dlg) {
                    child<QTabWidget>(dlg, "tabWidget")->setCurrentIndex(1);
                    QTimer::singleShot(0, dlg, [dlg] {
                        child<QPushButton>(dlg, "chooseFile")->click();
                        dlg->reject();
                    });
                },
                true);
            script.expect<QFileDialog>("file dialog", [&](QFileDialog *fd) {
                opened = fd->directory().absolutePath();
                modal::chooseFile(fd, archive);
            });
            script.answerEveryBox();
            // The reachable board, whose firmware page is open.
            QCOMPARE(table(w)->macAt(5), boards[5].mac);
            doubleClickRow(w, 5, 0);
            QVERIFY(script.waitFinished(10000));
            VERIFY_ANSWERED(script);
            QVERIFY(opened != firmware.path());
            window.reset();
        }

        QSettings().sync();
        const QDateTime written = QFileInfo(settingsFile()).lastModified();
        QVERIFY(written.isValid());
        window = std::make_unique<MainWindow>();
        MainWindow &w = *window;
        w.timer.setInterval(200);
        w.show();
        QVERIFY(QTest::qWaitForWindowExposed(&w));
        QCOMPARE(w.size(), QSize(1200, 640));
        QCOMPARE(table(w)->geometry().size(), QSize(1180, 550));
        QCOMPARE(table(w)->columnWidth(0), 260);
        QCOMPARE(table(w)->columnWidth(1), 120);
        QCOMPARE(table(w)->columnWidth(4), 90);
        QCOMPARE(table(w)->horizontalHeader()->sortIndicatorSection(), 3);
        QCOMPARE(table(w)->horizontalHeader()->sortIndicatorOrder(), Qt::DescendingOrder);
        QTRY_COMPARE_WITH_TIMEOUT(rowCount(w), 6, 5000);
        QCOMPARE(shownMacs(w), macsOf("dceabf"));
        // The next click returns to first replies, as it would have.
        clickHeader(w, 3);
        QCOMPARE(shownMacs(w), w.macList);
        clickHeader(w, 3);
        clickHeader(w, 3);
        QCOMPARE(remembered::firmwareFolder(), firmware.path());

        QString opened;
        ModalScript script;
        editor dlg;
        DeviceInfo reachable = w.devices.value(boards[5].mac);
        reachable.state = Reachable; // the firmware page is open
        dlg.setDevice(reachable);
        dlg.show();
        child<QTabWidget>(&dlg, "tabWidget")->setCurrentIndex(1);
        script.expect<QFileDialog>("file dialog", [&](QFileDialog *fd) {
            opened = fd->directory().absolutePath();
            fd->reject();
        });
        child<QPushButton>(&dlg, "chooseFile")->click();
        VERIFY_ANSWERED(script);
        QCOMPARE(opened, firmware.path());

        // What did not change is not written again. (The offscreen platform
        // places a restored window lower by its frame, so the geometry is
        // left out here.)
        remembered::setTableLayout(remembered::tableLayout(6));
        remembered::setFirmwareFolder(archive);
        QSettings().sync();
        QCOMPARE(QFileInfo(settingsFile()).lastModified(), written);
    }

    // Whatever the settings file holds, the window starts with the defaults
    // and goes on working; it does not crash.
    void unusableSettings_data()
    {
        QTest::addColumn<QByteArray>("content"); // "folder": a folder in its place
        QByteArray noise(16384, '\0');
        QRandomGenerator random(25);
        for (char &c : noise)
            c = char(random.bounded(256));
        QTest::newRow("random bytes") << noise;
        QTest::newRow("random bytes under the keys")
            << QByteArray("[window]\ngeometry=@ByteArray(") + noise.left(200) +
                ")\n[table.v1]\nwidths=" + noise.mid(200, 40) + "\nsort=" + noise.mid(240, 20) +
                "\n[firmware]\nfolder=" + noise.mid(260, 30) + "\n";
        QTest::newRow("wrong values")
            << QByteArray("[window]\ngeometry=12\n[table.v1]\nwidths=205 120 0 99999 -5 x\n"
                          "sort=9 ascending\n[firmware]\nfolder=/no/such/folder\n");
        QTest::newRow("wrong number of widths")
            << QByteArray("[table.v1]\nwidths=300 300 300\nsort=2 sideways\n");
        QTest::newRow("a folder instead") << QByteArray("folder");
        QTest::newRow("missing") << QByteArray();
    }

    void unusableSettings()
    {
        QFETCH(QByteArray, content);
        const QString path = settingsFile();
        QVERIFY(QDir().mkpath(QFileInfo(path).path()));
        QFile::remove(path);
        if (content == "folder") {
            QVERIFY(QDir().mkpath(path));
        } else if (!content.isEmpty()) {
            QFile f(path);
            QVERIFY(f.open(QIODevice::WriteOnly));
            f.write(content);
        }

        MainWindow w;
        w.show();
        QVERIFY(QTest::qWaitForWindowExposed(&w));
        QCOMPARE(w.size(), QSize(900, 350));
        const int widths[6] = { 205, 120, 140, 130, 135, 130 };
        for (int c = 0; c < 6; ++c)
            QCOMPARE(table(w)->columnWidth(c), widths[c]);
        QCOMPARE(table(w)->horizontalHeader()->sortIndicatorSection(), -1);
        QVERIFY(remembered::firmwareFolder().isEmpty());
        // It still finds a board and keeps the layout on closing.
        const QHostAddress at = privatenet::boardAddresses().at(0);
        SimBoard board;
        QVERIFY(board.start());
        QVERIFY(board.addBoard("a", 0x0a, at, payloadOf(boards[0], at)));
        w.seek();
        QTRY_COMPARE_WITH_TIMEOUT(rowCount(w), 1, 5000);
        w.close();
    }

    // Boards that report one address: each one's IP cell is marked and its
    // tool tip names the others; the mark goes once the address is theirs
    // alone.
    void ipConflicts()
    {
        QVERIFY(start());
        MainWindow &w = *window;
        const auto addrs = privatenet::boardAddresses();
        const QColor mark = DeviceModel::conflictColor;
        for (const QColor &state :
             { DeviceModel::statusColor(Unreachable), DeviceModel::statusColor(Reachable),
               DeviceModel::statusColor(Rebooting) })
            QVERIFY(mark != state);
        // The IP cell's tool tip is the row's (the board's network port),
        // with the conflict after it.
        const auto ipTip = [&w](int row, const QString &conflict) {
            const QString rowTip = toolTip(w, row, 0);
            if (conflict.isEmpty() || rowTip.isEmpty())
                return rowTip + conflict;
            return rowTip + '\n' + conflict;
        };
        for (int r = 0; r < 6; ++r) {
            QVERIFY(!background(w, r, 3).isValid());
            QVERIFY(!toolTip(w, r, 0).isEmpty());
            QCOMPARE(toolTip(w, r, 3), ipTip(r, QString()));
        }

        // b and e take the address of a (rows 0, 1, 4).
        Board b = boards[1];
        b.ip = "10.78.0.10";
        Board e = boards[4];
        e.ip = "10.78.0.10";
        QVERIFY(sim->setPayload("b", payloadOf(b, addrs[1])));
        QVERIFY(sim->setPayload("e", payloadOf(e, addrs[4])));
        QTRY_COMPARE_WITH_TIMEOUT(background(w, 4, 3), mark, 5000);
        QCOMPARE(background(w, 0, 3), mark);
        QCOMPARE(background(w, 1, 3), mark);
        for (int r : { 2, 3, 5 })
            QVERIFY(!background(w, r, 3).isValid());
        QCOMPARE(toolTip(w, 0, 3), ipTip(0, "Тот же IP-адрес у: 0-0-0-0-0-b, 0-0-e0-0-0-0"));
        QCOMPARE(toolTip(w, 1, 3), ipTip(1, "Тот же IP-адрес у: a-0-0-0-0-10, 0-0-e0-0-0-0"));
        QVERIFY(!toolTip(w, 1, 0).contains("Тот же"));
        QCOMPARE(toolTip(w, 4, 3), ipTip(4, "Тот же IP-адрес у: a-0-0-0-0-10, 0-0-0-0-0-b"));
        // The status cells keep their own colours.
        QCOMPARE(background(w, 0, 5), DeviceModel::statusColor(Unreachable));
        // Also sorted: the mark belongs to the boards, not the rows.
        clickHeader(w, 2);
        QCOMPARE(shownMacs(w), macsOf("bcdfea"));
        QCOMPARE(background(w, 0, 3), mark); // b
        QCOMPARE(background(w, 4, 3), mark); // e
        QCOMPARE(background(w, 5, 3), mark); // a
        QVERIFY(!background(w, 1, 3).isValid());

        // e moves away: a and b still share theirs.
        QVERIFY(sim->setPayload("e", payloadOf(boards[4], addrs[4])));
        QTRY_VERIFY_WITH_TIMEOUT(!background(w, 4, 3).isValid(), 5000);
        QCOMPARE(toolTip(w, 4, 3), ipTip(4, QString()));
        QCOMPARE(toolTip(w, 5, 3), ipTip(5, "Тот же IP-адрес у: 0-0-0-0-0-b"));
        // b too: no conflict is left.
        QVERIFY(sim->setPayload("b", payloadOf(boards[1], addrs[1])));
        QTRY_VERIFY_WITH_TIMEOUT(!background(w, 0, 3).isValid(), 5000);
        for (int r = 0; r < 6; ++r)
            QVERIFY(!background(w, r, 3).isValid());
        for (int r = 0; r < 6; ++r)
            QCOMPARE(toolTip(w, r, 3), ipTip(r, QString()));
    }
};

LT_PROGRAM_TEST_MAIN(TestSiteTable)
#include "tst_sitetable.moc"
