/*
 * Tests the settings dialog `editor` and the authorisation dialog `pass` on their own, without a
 * main window or network traffic. The data-driven functions pin the form: every widget's class,
 * parent, geometry, font and text, the fixed sizes, the tab order and the window title. Other
 * functions load a `DeviceInfo` through `setDevice`, type into the fields to see the live
 * colouring, and press "Применить" to check refusals, cancellations and the exact datagram left in
 * `pack`. Modal windows open inside the click that shows them, so each test arms a `ModalScript`
 * before that click and checks it with `VERIFY_ANSWERED` afterwards.
 */
#include "support/debugcapture.h"
#include "support/findchild.h"
#include "support/modalscript.h"
#include "support/privatenet.h"
#include "support/programmain.h"
#include "support/settingstexts.h"

#include "settings/editor.h"
#include "settings/pass.h"
#include "settings/ui.h"

#include <QCheckBox>
#include <QComboBox>
#include <QGroupBox>
#include <QLabel>
#include <QLineEdit>
#include <QMetaMethod>
#include <QMovie>
#include <QProxyStyle>
#include <QPushButton>
#include <QScopeGuard>
#include <QSignalSpy>
#include <QStyleFactory>
#include <QTabBar>
#include <QTabWidget>
#include <QTextBrowser>
#include <QtTest>

namespace {

// The MAC of the record that `board()` returns. Its six bytes, most significant first, follow the
// first nine bytes of every packet checked below.
const quint64 boardMac = 0x001A2B3C4D5Eull;

// A valid, reachable record with the web interface on and firmware "1.50". Tests start from it and
// override single fields, such as state, model, name or version.
DeviceInfo board()
{
    DeviceInfo d;
    d.ip = "192.168.1.10";
    d.mask = "255.255.255.0";
    d.gate = "192.168.1.1";
    d.httpPort = "80";
    d.mdbPort = "1";
    d.name = "Board";
    d.devicetype = "TQ-340/rb";
    d.options = { true };
    d.macNum = boardMac;
    d.macText = "0-1a-2b-3c-4d-5e";
    d.version = "1.50";
    d.state = Reachable;
    d.valid = true;
    d.gui = true;
    return d;
}

// The order of the first six entries of `texts()`. Expected lists in `load` and
// `invalidRecordIgnored` follow it: ip, mask, gate, newUser, newPass, lantrName.
const char *const lineEdits[] = { "ip", "mask", "gate", "newUser", "newPass", "lantrName" };
// The order of the letters in `styleCode()`. It differs from `lineEdits`: mask comes first. In
// "---R---" the fourth letter belongs to newUser, whose fresh stylesheet is "color: #f00;".
const char *const styled[] = {
    "mask", "ip", "gate", "newUser", "newPass", "lantrName", "comboBox"
};

// A snapshot of everything the user can edit on the settings page: six line edits, then the model,
// then "on"/"off" for the web checkbox. That makes eight entries. Tests compare snapshots to prove
// that a refused or cancelled action left the form untouched.
QStringList texts(QWidget *dlg)
{
    QStringList out;
    for (const char *n : lineEdits)
        out << child<QLineEdit>(dlg, n)->text();
    out << child<QComboBox>(dlg, "comboBox")->currentText();
    out << (child<QCheckBox>(dlg, "enableWeb")->isChecked() ? "on" : "off");
    return out;
}

// The style letters of the checked widgets (settingstexts::styleLetter).
QString styleCode(QWidget *dlg)
{
    // One letter per widget in `styled`, so the result always has seven characters.
    QString out;
    for (const char *n : styled)
        out += settingstexts::styleLetter(child(dlg, n)->styleSheet());
    return out;
}

// Answers the authorisation dialog with login and password (typed), or
// cancels it when cancel is true.
void authorise(ModalScript &script, const QString &login, const QString &password, bool cancel)
{
    // Captures by value, so the lambda keeps its own copies of the credentials and the cancel
    // choice after this helper returns. Callers must arm it before the press that opens `pass`,
    // because the dialog runs modally inside that press.
    script.expect<pass>("authorisation", [=](pass *auth) {
        modal::authorise(auth, login, password, cancel ? "cancel" : "ok");
    });
}

// The platform's style with tabs of a chosen height.
class TabHeightStyle : public QProxyStyle
{
public:
    // Bases the proxy on Fusion, so tab sizes do not depend on the platform style. The proxy owns
    // the created base style.
    explicit TabHeightStyle(int height)
        : QProxyStyle(QStyleFactory::create(QStringLiteral("fusion")))
        , tabHeight(height)
    {
    }
    // Only the tab size changes. Every other content type, and the tab's width, keep Fusion's
    // values, so the tab bar ends up exactly `tabHeight` high.
    QSize sizeFromContents(ContentsType type, const QStyleOption *option, const QSize &size,
                           const QWidget *widget) const override
    {
        QSize s = QProxyStyle::sizeFromContents(type, option, size, widget);
        if (type == CT_TabBarTab)
            s.setHeight(tabHeight);
        return s;
    }

private:
    int tabHeight;
};

} // namespace

// Each private slot is one QtTest function; a `_data` slot supplies rows to the slot of the same
// name. Every function builds its own `editor` or `pass` on the stack, so no state carries over
// from one test to the next.
class TestEditor : public QObject
{
    Q_OBJECT

private slots:
    // QtTest runs this once, before the first test function.
    void initTestCase() { privatenet::requirePrivateNetwork(); }

    // Every widget of the form where its table puts it.
    void form_data()
    {
        // Rows are tagged by object name. Geometry is relative to the parent named in
        // `parentName`.
        QTest::addColumn<QString>("object");
        QTest::addColumn<QString>("cls");
        QTest::addColumn<QString>("parentName");
        QTest::addColumn<QRect>("geometry");
        // Zero means the widget has no font of its own (`Qt::WA_SetFont` unset). Any other value
        // must equal a default `QFont` with that point size.
        QTest::addColumn<int>("points"); // 0: inherited
        QTest::addColumn<QString>("text");
        auto row = [](const char *o, const char *c, const char *p, QRect g, int pt,
                      const QString &t) {
            QTest::newRow(o) << QString(o) << QString(c) << QString(p) << g << pt << t;
        };
        row("groupBox_3", "QGroupBox", "tab", { 10, 260, 341, 131 }, 0, "Новые логин и пароль");
        row("label_10", "QLabel", "groupBox_3", { 20, 60, 121, 20 }, 10, "Новый пароль *");
        row("newPass", "QLineEdit", "groupBox_3", { 160, 60, 151, 21 }, 10, "");
        row("newUser", "QLineEdit", "groupBox_3", { 160, 30, 151, 21 }, 10, "");
        row("label_11", "QLabel", "groupBox_3", { 20, 20, 121, 41 }, 10, "Новый логин *");
        row("label_12", "QLabel", "groupBox_3", { 10, 90, 311, 31 }, 9,
            "* Если не требуется изменение логина и пароля,\n   то оставьте эти поля пустыми");
        row("label_13", "QLabel", "tab", { 0, 10, 351, 31 }, 12, "Настройка параметров");
        row("groupBox", "QGroupBox", "tab", { 10, 50, 341, 101 }, 0, "Сеть");
        row("gate", "QLineEdit", "groupBox", { 160, 70, 151, 21 }, 10, "");
        row("label_2", "QLabel", "groupBox", { 20, 20, 121, 21 }, 10, "IP-адрес");
        row("ip", "QLineEdit", "groupBox", { 160, 20, 151, 21 }, 10, "");
        row("label_4", "QLabel", "groupBox", { 20, 70, 121, 21 }, 10, "Основной шлюз");
        row("label_3", "QLabel", "groupBox", { 20, 45, 121, 21 }, 10, "Маска подсети");
        row("mask", "QLineEdit", "groupBox", { 160, 45, 151, 21 }, 10, "");
        row("groupBox_2", "QGroupBox", "tab", { 10, 150, 341, 101 }, 0, "WEB-интерфейс");
        row("label_8", "QLabel", "groupBox_2", { 20, 15, 161, 31 }, 10, "Включить WEB-интерфейс");
        row("enableWeb", "QCheckBox", "groupBox_2", { 190, 15, 70, 21 }, 10, "");
        row("label_9", "QLabel", "groupBox_2", { 20, 40, 141, 21 }, 10, "Имя в WEB-интерфейсе");
        row("lantrName", "QLineEdit", "groupBox_2", { 170, 40, 151, 21 }, 10, "");
        row("label_15", "QLabel", "groupBox_2", { 20, 65, 141, 21 }, 10, "Тип прибора");
        // The combo box's first item, which a freshly built dialog shows.
        row("comboBox", "QComboBox", "groupBox_2", { 170, 65, 151, 22 }, 0, "TQ-340/e");
        row("ok", "QPushButton", "tab", { 70, 400, 91, 31 }, 10, "Применить");
        row("cancel", "QPushButton", "tab", { 170, 400, 91, 31 }, 10, "Отмена");
        row("label_14", "QLabel", "tab_2", { 0, 10, 351, 31 }, 12, "Обновление ПО");
        row("groupBox_4", "QGroupBox", "tab_2", { 10, 50, 341, 101 }, 0, "Выбор файла");
        row("filePath", "QLabel", "groupBox_4", { 140, 20, 191, 21 }, 10, "...");
        // Compared as the raw rich-text string, markup included.
        row("version", "QLabel", "groupBox_4", { 190, 60, 121, 21 }, 10,
            "<font color='#f00'>Файл не выбран</font>");
        row("label_7", "QLabel", "groupBox_4", { 30, 60, 121, 21 }, 10, "Версия ПО");
        row("chooseFile", "QPushButton", "groupBox_4", { 10, 20, 111, 23 }, 0, "Выбрать файл");
        row("refresh", "QPushButton", "tab_2", { 70, 360, 101, 31 }, 0, "Обновить");
        row("cancel2", "QPushButton", "tab_2", { 180, 360, 101, 31 }, 0, "Отмена");
        row("groupBox_5", "QGroupBox", "tab_2", { 10, 160, 341, 171 }, 0, "Ход обновления");
        row("log", "QTextBrowser", "groupBox_5", { 10, 20, 321, 141 }, 0, "");
        row("ftpMovie", "QLabel", "tab_2", { 65, 335, 220, 12 }, 0, "");
    }
    void form()
    {
        QFETCH(QString, object);
        QFETCH(QString, cls);
        QFETCH(QString, parentName);
        QFETCH(QRect, geometry);
        QFETCH(int, points);
        QFETCH(QString, text);
        // A fresh dialog with no `setDevice`, so every text is the constructor's default.
        editor dlg;
        QWidget *w = child(&dlg, qPrintable(object));
        QCOMPARE(QString(w->metaObject()->className()), cls);
        QCOMPARE(w->parentWidget()->objectName(), parentName);
        QCOMPARE(w->geometry(), geometry);
        // `WA_SetFont` is set only when a font was given to this widget itself. Rows with zero
        // points must therefore inherit their font.
        QCOMPARE(w->testAttribute(Qt::WA_SetFont), points != 0);
        if (points) {
            // The application's font with only the point size set; one value
            // per size, so every row of a size shows the same font.
            QFont sized;
            sized.setPointSize(points);
            QCOMPARE(w->font(), sized);
        }
        // Picks the accessor that matches the class. A class not listed leaves `shown` empty. The
        // QCheckBox enableWeb goes through `QAbstractButton` and has an empty text.
        QString shown;
        if (auto *l = qobject_cast<QLabel *>(w))
            shown = l->text();
        else if (auto *b = qobject_cast<QAbstractButton *>(w))
            shown = b->text();
        else if (auto *g = qobject_cast<QGroupBox *>(w))
            shown = g->title();
        else if (auto *e = qobject_cast<QLineEdit *>(w))
            shown = e->text();
        else if (auto *c = qobject_cast<QComboBox *>(w))
            shown = c->currentText();
        else if (auto *t = qobject_cast<QTextBrowser *>(w))
            shown = t->toPlainText();
        QCOMPARE(shown, text);
        QVERIFY(w->toolTip().isEmpty());
        if (auto *e = qobject_cast<QLineEdit *>(w)) {
            // 32767 is QLineEdit's default length. Together with no validator and no input mask,
            // the fields accept any text; values are judged by the dialog's own checks (see
            // `liveColours` and `submitRefused`).
            QCOMPARE(e->maxLength(), 32767);
            QVERIFY(!e->validator());
            QVERIFY(e->inputMask().isEmpty());
            // Only newPass hides what is typed on the settings page.
            QCOMPARE(e->echoMode(), object == "newPass" ? QLineEdit::Password : QLineEdit::Normal);
        }
    }

    void formSettings()
    {
        editor dlg;
        // The title before any record is loaded. An invalid record leaves it unchanged
        // (`invalidRecordIgnored`).
        QCOMPARE(dlg.windowTitle(), QString("Dialog"));
        // Its height follows the tab bar (pagesFitUnderTabBar).
        QCOMPARE(dlg.width(), 370);
        QCOMPARE(dlg.minimumSize(), dlg.size());
        QCOMPARE(dlg.maximumSize(), dlg.size());
        // No layouts anywhere: every widget keeps its absolute geometry. Children named "qt_…" are
        // Qt's own internals and are skipped, because Qt may give them layouts.
        QVERIFY(!dlg.layout());
        auto *tabs = child<QTabWidget>(&dlg, "tabWidget");
        QCOMPARE(tabs->geometry(), QRect(0, 0, 381, dlg.height()));
        QCOMPARE(tabs->minimumSize(), tabs->size());
        QCOMPARE(tabs->maximumSize(), tabs->size());
        QCOMPARE(tabs->tabPosition(), QTabWidget::North);
        QCOMPARE(tabs->tabShape(), QTabWidget::Triangular);
        QCOMPARE(tabs->count(), 2);
        QCOMPARE(tabs->currentIndex(), 0);
        QCOMPARE(tabs->widget(0)->objectName(), QString("tab"));
        QCOMPARE(tabs->widget(1)->objectName(), QString("tab_2"));
        QCOMPARE(tabs->tabText(0), QString("Параметры"));
        QCOMPARE(tabs->tabText(1), QString("Обновление ПО"));
        // The page is off, its tab stays selectable.
        QVERIFY(!tabs->widget(1)->isEnabled());
        QVERIFY(tabs->isTabEnabled(1));
        for (QWidget *w : dlg.findChildren<QWidget *>()) {
            if (!w->objectName().isEmpty() && !w->objectName().startsWith("qt_"))
                QVERIFY2(!w->layout(), qPrintable(w->objectName()));
        }

        auto *combo = child<QComboBox>(&dlg, "comboBox");
        QStringList items;
        for (int i = 0; i < combo->count(); ++i)
            items << combo->itemText(i);
        // The item order also fixes the default: an unmatched model falls back to the first item,
        // "TQ-340/e".
        QCOMPARE(items,
                 (QStringList { "TQ-340/e", "TQ-340/ra", "TQ-340/rb", "TQ-340/v", "TQ-MLP" }));
        QVERIFY(!combo->isEditable());

        auto *note = child<QLabel>(&dlg, "label_12");
        // All three colour groups, so the grey holds whether the dialog is active, inactive or
        // disabled.
        for (auto group : { QPalette::Active, QPalette::Inactive, QPalette::Disabled })
            QCOMPARE(note->palette().color(group, QPalette::WindowText), QColor(120, 120, 120));
        QCOMPARE(note->alignment(), Qt::AlignLeft | Qt::AlignTop);
        QVERIFY(note->wordWrap());
        QCOMPARE(child<QLabel>(&dlg, "label_13")->alignment(), Qt::AlignHCenter | Qt::AlignBottom);
        QCOMPARE(child<QLabel>(&dlg, "label_14")->alignment(), Qt::AlignHCenter | Qt::AlignBottom);
        QCOMPARE(child<QLabel>(&dlg, "filePath")->alignment(), Qt::AlignCenter);
        // This red stylesheet is the "R" in "---R---", the style code of an untouched form.
        QCOMPARE(child(&dlg, "newUser")->styleSheet(), QString("color: #f00;"));

        // Constructor: hidden upload animation, action types, icon, driver.
        auto *movieLabel = child<QLabel>(&dlg, "ftpMovie");
        QVERIFY(movieLabel->isHidden());
        QVERIFY(movieLabel->movie());
        QCOMPARE(movieLabel->movie(), dlg.uploadMovie);
        QCOMPARE(dlg.uploadMovie->fileName(), QString(":/ftp2.gif"));
        QCOMPARE(dlg.uploadMovie->parent(), &dlg);
        QVERIFY(dlg.uploadMovie->isValid());
        QCOMPARE(child(&dlg, "ok")->property("type"), QVariant(0));
        QCOMPARE(child(&dlg, "refresh")->property("type"), QVariant(1));
        QVERIFY(!dlg.windowIcon().isNull());
        QCOMPARE(dlg.ftpDriver->parent(), &dlg);
        QVERIFY(dlg.isModal());
        // Initial state. A row number of 0 selects the MAC-first title form (see `title`).
        // `modelCodes` maps each of the five combo items to the code sent as devicetype:
        // "TQ-340/rb" gives RB, "TQ-MLP" gives MLP and "TQ-340/e" gives E (see `submitAccepted`).
        QCOMPARE(dlg.rowNumber, quint16(0));
        QVERIFY(!dlg.fileOk);
        QVERIFY(!dlg.firmwareMode);
        QVERIFY(dlg.pack.isEmpty());
        QCOMPARE(dlg.modelCodes.value("TQ-340/ra"), QString("RA"));
        QCOMPARE(dlg.modelCodes.size(), 5);

        const Qt::WindowFlags flags = dlg.windowFlags();
        QVERIFY(!(flags & Qt::WindowContextHelpButtonHint));
        QVERIFY(flags & Qt::WindowCloseButtonHint);
        QVERIFY(flags & Qt::WindowTitleHint);
    }

    // The fixed geometry holds where the tab bar is as low as the form was
    // drawn for; a taller one grows the dialog by what the pages lack, so
    // that both pages show their buttons whole.
    void pagesFitUnderTabBar_data()
    {
        // Zero here means the platform style is left in place.
        QTest::addColumn<int>("tabHeight"); // 0: the platform's own style
        QTest::addColumn<int>("height"); // 0: whatever the platform needs
        // 451 is the base height. Tabs up to 18 px fit in it; each pixel above 18 adds one. For
        // example, a 19 px tab gives 451 + 1 = 452, and a 40 px tab gives 451 + 22 = 473.
        QTest::newRow("low tab bar") << 12 << 451;
        QTest::newRow("lowest tab bar that needs no room") << 18 << 451;
        QTest::newRow("one pixel too tall") << 19 << 452;
        QTest::newRow("tall tab bar") << 40 << 473;
        QTest::newRow("platform style") << 0 << 0;
    }
    void pagesFitUnderTabBar()
    {
        QFETCH(int, tabHeight);
        QFETCH(int, height);
        // The style's name is stored so it can be restored by name through the style factory. The
        // scope guard runs even when a failed QCOMPARE returns early, so later tests get the
        // platform style back.
        const QString platformStyle = QApplication::style()->objectName();
        // QApplication takes ownership of the style given to `setStyle`.
        if (tabHeight)
            QApplication::setStyle(new TabHeightStyle(tabHeight));
        const auto restore = qScopeGuard([&] {
            if (tabHeight)
                QApplication::setStyle(platformStyle);
        });

        editor dlg;
        dlg.setDevice(board());
        // The size is read right after loading and before showing. The check after `show()` then
        // proves that showing the dialog resizes nothing.
        const QSize built = dlg.size();
        if (height)
            QCOMPARE(built, QSize(370, height));
        QCOMPARE(dlg.minimumSize(), built);
        QCOMPARE(dlg.maximumSize(), built);
        auto *tabs = child<QTabWidget>(&dlg, "tabWidget");
        // The tab widget always follows the dialog's height.
        QCOMPARE(tabs->geometry(), QRect(0, 0, 381, built.height()));
        QCOMPARE(tabs->minimumSize(), tabs->size());
        QCOMPARE(tabs->maximumSize(), tabs->size());

        dlg.show();
        QVERIFY(QTest::qWaitForWindowExposed(&dlg));
        if (tabHeight)
            QCOMPARE(tabs->tabBar()->height(), tabHeight);
        QCOMPARE(dlg.size(), built);
        // The buttons end 431 px down the settings page: a grown dialog
        // gives the page exactly that.
        if (built.height() > 451)
            QCOMPARE(child(&dlg, "tab")->height(), 431);
        // Every direct child of each page must lie wholly inside the page, so no button is cut off
        // under a tall tab bar.
        for (int page = 0; page < 2; ++page) {
            tabs->setCurrentIndex(page);
            QWidget *shown = tabs->currentWidget();
            QTRY_VERIFY(shown->isVisible());
            const auto widgets =
                shown->findChildren<QWidget *>(QString(), Qt::FindDirectChildrenOnly);
            for (QWidget *w : widgets)
                QVERIFY2(shown->rect().contains(w->geometry()), qPrintable(w->objectName()));
        }
    }

    void tabOrder()
    {
        editor dlg;
        dlg.setDevice(board());
        dlg.show();
        QWidget *tab = child(&dlg, "tab");
        QWidget *start = child(&dlg, "ip");
        QStringList order;
        QWidget *w = start;
        // The walk is capped at 200 steps, so a focus chain that never loops back to ip still
        // ends. Only widgets on the settings page that are enabled and take Tab focus are
        // recorded.
        for (int i = 0; i < 200; ++i) {
            if (tab->isAncestorOf(w) && (w->focusPolicy() & Qt::TabFocus) && w->isEnabled())
                order << w->objectName();
            w = w->nextInFocusChain();
            if (w == start)
                break;
        }
        // lantrName and comboBox come last, after the two buttons, not in on-screen order.
        QCOMPARE(order,
                 (QStringList { "ip", "mask", "gate", "enableWeb", "newUser", "newPass", "ok",
                                "cancel", "lantrName", "comboBox" }));
    }

    void title_data()
    {
        QTest::addColumn<int>("row");
        QTest::addColumn<QString>("name");
        QTest::addColumn<QString>("title");
        // With a row number the form is "row   |   name (mac)", three spaces on each side of the
        // bar. Row 0 gives "mac (name)". An empty name still leaves its space before the
        // parenthesis, so four spaces show.
        QTest::newRow("row 3") << 3 << "Board"
                               << "3   |   Board (0-1a-2b-3c-4d-5e)";
        QTest::newRow("no row") << 0 << "Board"
                                << "0-1a-2b-3c-4d-5e (Board)";
        QTest::newRow("row 3, no name") << 3 << ""
                                        << "3   |    (0-1a-2b-3c-4d-5e)";
    }
    void title()
    {
        QFETCH(int, row);
        QFETCH(QString, name);
        QFETCH(QString, title);
        DeviceInfo d = board();
        d.name = name;
        editor dlg;
        dlg.rowNumber = quint16(row);
        dlg.setDevice(d);
        QCOMPARE(dlg.windowTitle(), title);
    }

    void load_data()
    {
        QTest::addColumn<int>("state");
        QTest::addColumn<QString>("model");
        QTest::addColumn<bool>("gui");
        QTest::addColumn<bool>("firmwarePage");
        QTest::addColumn<QString>("shownModel");
        // The firmware page is enabled only for a Reachable record. Model matching is
        // case-sensitive here: "tq-340/ra" matches no item, so the combo box keeps its first item.
        QTest::newRow("reachable") << int(Reachable) << "TQ-340/rb" << true << true << "TQ-340/rb";
        QTest::newRow("unreachable") << int(Unreachable) << "TQ-MLP" << false << false << "TQ-MLP";
        QTest::newRow("rebooting") << int(Rebooting) << "TQ-340/v" << true << false << "TQ-340/v";
        QTest::newRow("unknown model")
            << int(Reachable) << "tq-340/ra" << false << true << "TQ-340/e";
    }
    void load()
    {
        QFETCH(int, state);
        QFETCH(QString, model);
        QFETCH(bool, gui);
        QFETCH(bool, firmwarePage);
        QFETCH(QString, shownModel);
        DeviceInfo d = board();
        d.state = quint8(state);
        d.devicetype = model;
        d.gui = gui;
        editor dlg;
        // The capture starts after construction, so only `setDevice` is checked for debug output,
        // and it must write none.
        DebugCapture debug(DebugCapture::DebugOnly);
        dlg.setDevice(d);
        QCOMPARE(child(&dlg, "tab_2")->isEnabled(), firmwarePage);
        QCOMPARE(texts(&dlg),
                 (QStringList { "192.168.1.10", "255.255.255.0", "192.168.1.1", "", "", "Board",
                                shownModel, gui ? "on" : "off" }));
        QCOMPARE(dlg.mac, boardMac);
        QCOMPARE(dlg.boardVersion, QString("1.50"));
        QCOMPARE(dlg.ftpDriver->host, QString("192.168.1.10"));
        // Filling ran no live check: the form's styles are untouched.
        QCOMPARE(styleCode(&dlg), QString("---R---"));
        QVERIFY(debug.lines().isEmpty());
    }

    // An invalid record loads nothing: the title stays, the MAC stays 0 and the FTP host stays
    // empty. Even real keystrokes afterwards leave the styles at "---R---".
    void invalidRecordIgnored()
    {
        DeviceInfo d = board();
        d.valid = false;
        editor dlg;
        dlg.rowNumber = 3;
        dlg.setDevice(d);
        QCOMPARE(dlg.windowTitle(), QString("Dialog"));
        QVERIFY(!child(&dlg, "tab_2")->isEnabled());
        QCOMPARE(texts(&dlg), (QStringList { "", "", "", "", "", "", "TQ-340/e", "off" }));
        QCOMPARE(dlg.mac, quint64(0));
        QVERIFY(dlg.ftpDriver->host.isEmpty());
        QTest::keyClicks(child(&dlg, "ip"), "1");
        QTest::keyClicks(child(&dlg, "lantrName"), "ab");
        QCOMPARE(styleCode(&dlg), QString("---R---"));
    }

    // One keystroke, one run: a run that reaches the conversion writes the
    // four mask octets as debug lines.
    void firstKeystrokeRunsCheckOnce()
    {
        editor dlg;
        dlg.setDevice(board());
        dlg.show();
        // The capture starts after show, so only the keystroke's output is counted. One run writes
        // four lines; a second run would make eight.
        DebugCapture debug(DebugCapture::DebugOnly);
        auto *ip = child<QLineEdit>(&dlg, "ip");
        ip->setFocus();
        ip->end(false);
        QTest::keyClick(ip, Qt::Key_0); // 192.168.1.100
        QCOMPARE(debug.lines(), (QStringList { "255", "255", "255", "0" }));
        QCOMPARE(styleCode(&dlg), QString("KKKKKKK"));
    }

    // Typing into the page recolours the right widgets with the exact texts.
    void liveColours_data()
    {
        QTest::addColumn<QString>("field");
        QTest::addColumn<QString>("value");
        QTest::addColumn<QString>("field2");
        QTest::addColumn<QString>("value2");
        QTest::addColumn<QString>("styles");
        // An empty `f2` means only one field is typed into.
        auto row = [](const char *tag, const char *f, const QString &v, const QString &s,
                      const char *f2 = "", const QString &v2 = {}) {
            QTest::newRow(tag) << QString(f) << v << QString(f2) << v2 << s;
        };
        row("all good", "lantrName", "Board", "KKKKKKK");
        // An unfinished ip recolours only ip and gate, whose letters are R. The other fields keep
        // "-", and newUser keeps its initial R.
        row("ip halfway", "ip", "192.168.1.", "-R-R---");
        row("other segment", "gate", "192.168.2.1", "RRRKKKK");
        row("same addresses", "gate", "192.168.1.10", "KRRKKKK");
        row("ip network address", "ip", "192.168.1.0", "RRKKKKK");
        row("gate broadcast", "gate", "192.168.1.255", "rKRKKKK");
        // With /30 the gate .9 is accepted; with /31 the gate .11 turns mask, ip and gate red. The
        // mask's letter is then "r".
        row("mask /30", "mask", "255.255.255.252", "KKKKKKK", "gate", "192.168.1.9");
        row("mask /31", "mask", "255.255.255.254", "rRRKKKK", "gate", "192.168.1.11");
        row("mask hole", "mask", "255.0.255.0", "RKKKKKK");
        row("mask zero", "mask", "0.0.0.0", "RKKKKKK");
        row("login 3", "newUser", "abc", "KKKRKKK");
        row("login 4", "newUser", "abcd", "KKKKKKK");
        row("password underscore", "newPass", "ab_cd", "KKKKRKK");
        row("name 2", "lantrName", "ab", "KKKKKRK");
        row("name empty", "lantrName", "", "KKKKKRK");
        // The last full run made the name red; a good name typed while the
        // address is broken leaves it red and the address red.
        row("name while ip broken", "lantrName", "x", "KRKKKRK", "ip", "192.168.1");
    }
    void liveColours()
    {
        QFETCH(QString, field);
        QFETCH(QString, value);
        QFETCH(QString, field2);
        QFETCH(QString, value2);
        QFETCH(QString, styles);
        editor dlg;
        dlg.setDevice(board());
        dlg.show();
        // Select all plus Backspace clears the field by keystroke, and `keyClicks` sends one key
        // per character. Every change therefore goes through the dialog's key handling, unlike
        // `setText`.
        auto type = [&dlg](const QString &name, const QString &text) {
            auto *e = child<QLineEdit>(&dlg, qPrintable(name));
            e->selectAll();
            QTest::keyClick(e, Qt::Key_Backspace);
            QTest::keyClicks(e, text);
        };
        type(field, value);
        if (!field2.isEmpty()) {
            type(field2, value2);
            // Only for the last row: after breaking ip, "Board" is typed into the name again. The
            // name stays R, although "Board" alone gives all K in the first row.
            if (field == "lantrName")
                type(field, "Board");
        }
        QCOMPARE(styleCode(&dlg), styles);
    }

    // "Применить" with one bad value: the first failing rule's box, and the
    // dialog stays as the user left it.
    void submitRefused_data()
    {
        using namespace settingstexts;
        // The firmware version is checked before any field. The "no firmware version" row also has
        // a bad ip, but only the version message appears.
        QTest::addColumn<QString>("version");
        QTest::addColumn<QString>("field");
        QTest::addColumn<QString>("value");
        QTest::addColumn<QString>("field2");
        QTest::addColumn<QString>("value2");
        QTest::addColumn<QString>("message");
        auto row = [](const char *tag, const char *ver, const char *f, const QString &v,
                      const QString &m, const char *f2 = "", const QString &v2 = {}) {
            QTest::newRow(tag) << QString(ver) << QString(f) << v << QString(f2) << v2 << m;
        };
        // Each row breaks one rule and expects the message of the first rule that fails. "gate
        // form before login" also has a too-short login, yet the gate message wins.
        row("old firmware 1.100", "1.100", "", "", msgVersion);
        row("no firmware version", "", "ip", "bad", msgVersion);
        row("ip trailing blank", "1.5", "ip", "192.168.1.10 ", msgIp);
        row("ip leading zero", "1.5", "ip", "192.168.01.10", msgIp);
        row("mask form", "1.5", "mask", "255.255.255", msgMask);
        row("mask arabic-indic zero", "1.5", "mask", QString::fromUtf8("255.255.255.\u0660"),
            msgMask);
        row("gate form before login", "1.5", "gate", "192.168.1.1.", msgGate, "newUser", "ab");
        row("mask /31", "1.5", "mask", "255.255.255.254", msgMask);
        row("segment", "1.5", "gate", "192.168.2.1", msgSegment);
        row("same address", "1.5", "gate", "192.168.1.10", msgSame);
        row("ip broadcast", "1.5", "ip", "192.168.1.255", msgIp);
        row("gate network", "1.5", "gate", "192.168.1.0", msgGate);
        row("login underscore", "1.5", "newUser", "ad_min", msgLogin);
        row("password 33", "1.5", "newPass", QString(33, 'p'), msgPass);
        row("name with yo", "1.5", "lantrName", "Ёлка", msgName);
    }
    void submitRefused()
    {
        QFETCH(QString, version);
        QFETCH(QString, field);
        QFETCH(QString, value);
        QFETCH(QString, field2);
        QFETCH(QString, value2);
        QFETCH(QString, message);
        DeviceInfo d = board();
        d.version = version;
        editor dlg;
        dlg.setDevice(d);
        dlg.show();
        if (!field.isEmpty())
            child<QLineEdit>(&dlg, qPrintable(field))->setText(value);
        if (!field2.isEmpty())
            child<QLineEdit>(&dlg, qPrintable(field2))->setText(value2);
        // Snapshots taken before the press. A refused submit must leave the texts and colours
        // exactly as they were.
        const QStringList before = texts(&dlg);
        const QString stylesBefore = styleCode(&dlg);
        // No `finished` signal proves that the dialog was neither accepted nor rejected.
        QSignalSpy finished(&dlg, &QDialog::finished);

        BoxSeen box;
        // Armed before the click, because the error box runs modally inside it.
        ModalScript answer(5000);
        answer.expectBox("error box", &box);
        QTest::mouseClick(child(&dlg, "ok"), Qt::LeftButton);
        VERIFY_ANSWERED(answer);
        QCOMPARE(box.title, QString("Ошибка!"));
        QCOMPARE(box.text, message);
        QCOMPARE(box.icon, QMessageBox::Critical);
        QCOMPARE(box.buttons, QMessageBox::StandardButtons(QMessageBox::Ok));
        // The cast gives both sides the same pointer type for QCOMPARE. The box must be parented
        // to the dialog.
        QCOMPARE(box.parent, static_cast<QWidget *>(&dlg));

        QVERIFY(dlg.isVisible());
        QCOMPARE(finished.count(), 0);
        QCOMPARE(texts(&dlg), before);
        QCOMPARE(styleCode(&dlg), stylesBefore);
        QVERIFY(dlg.pack.isEmpty());
        QVERIFY(!dlg.firmwareMode);
    }

    // Authorisation not given (its cancel button, Escape, the window's close
    // button): nothing built, dialog open; the next press asks again with
    // empty fields.
    void authorisationCancelled_data()
    {
        QTest::addColumn<QString>("how");
        QTest::newRow("cancel button") << "cancel";
        QTest::newRow("escape") << "escape";
        QTest::newRow("close button") << "close";
    }
    void authorisationCancelled()
    {
        QFETCH(QString, how);
        editor dlg;
        dlg.setDevice(board());
        dlg.show();
        child<QLineEdit>(&dlg, "newUser")->setText("newuser");
        const QStringList before = texts(&dlg);
        QSignalSpy finished(&dlg, &QDialog::finished);
        // Two rounds: the second must again see empty fields, and no `pass` child may remain. Each
        // press therefore asks with a fresh authorisation dialog.
        for (int attempt = 0; attempt < 2; ++attempt) {
            QStringList seen;
            QList<int> results;
            ModalScript answer(5000);
            answer.expect<pass>("authorisation", [&](pass *auth) {
                // `results` must end up as exactly one Rejected, so the dialog finishes once.
                connect(auth, &QDialog::finished, [&results](int r) { results << r; });
                seen << child<QLineEdit>(auth, "user")->text()
                     << child<QLineEdit>(auth, "pass_2")->text();
                if (how == "cancel") {
                    modal::authorise(auth, "admin", "secret", "cancel");
                    return;
                }
                // The escape and close paths type credentials first. This shows that typed but
                // unconfirmed values are dropped as well.
                auto *password = child<QLineEdit>(auth, "pass_2");
                QTest::keyClicks(child(auth, "user"), "admin");
                QTest::keyClicks(password, "secret");
                if (how == "escape")
                    QTest::keyClick(password, Qt::Key_Escape);
                else
                    auth->close();
            });
            QTest::mouseClick(child(&dlg, "ok"), Qt::LeftButton);
            VERIFY_ANSWERED(answer);
            QCOMPARE(results, QList<int> { QDialog::Rejected });
            QCOMPARE(seen, (QStringList { "", "" }));
            QVERIFY(dlg.isVisible());
            QCOMPARE(finished.count(), 0);
            QVERIFY(dlg.pack.isEmpty());
            QCOMPARE(texts(&dlg), before);
            QCOMPARE(dlg.findChildren<pass *>().size(), 0);
        }
    }

    // Shown, the dialog makes "Применить" its default button: Enter in a line
    // edit of the settings page submits.
    void enterSubmits()
    {
        editor dlg;
        dlg.setDevice(board());
        dlg.show();
        // Checked after `show()`, when "Применить" has become the default button.
        QVERIFY(child<QPushButton>(&dlg, "ok")->isDefault());
        auto *name = child<QLineEdit>(&dlg, "lantrName");
        name->setFocus();
        ModalScript answer(5000);
        authorise(answer, "admin", "secret", true);
        QTest::keyClick(name, Qt::Key_Return);
        VERIFY_ANSWERED(answer);
        QVERIFY(dlg.isVisible());
    }

    // Accepted authorisation: pack holds the datagram, the dialog accepts.
    void submitAccepted_data()
    {
        QTest::addColumn<QString>("login");
        QTest::addColumn<QString>("password");
        QTest::addColumn<QString>("newUser");
        QTest::addColumn<QString>("newPass");
        QTest::addColumn<bool>("web");
        QTest::addColumn<QString>("model");
        QTest::addColumn<QByteArray>("params");
        // The login and password given at authorisation fill the two 64-byte fields; usr/psw in
        // the parameters carry the new credentials. When the new fields are empty, usr/psw reuse
        // the authorised ones, as the third row shows. Blanks in a login are kept verbatim. gui
        // follows the checkbox and devicetype follows `modelCodes`.
        QTest::newRow("empty credentials")
            << ""
            << ""
            << ""
            << "" << true << "TQ-340/rb"
            << QByteArray("ip=192.168.1.10&sub=255.255.255.0&gw=192.168.1.1&lantrname=Board"
                          "&devicetype=RB&gui=1&usr=&psw=");
        QTest::newRow("blanks kept, new credentials")
            << " admin "
            << "pass word"
            << "newuser1"
            << "NewPass2" << false << "TQ-MLP"
            << QByteArray("ip=192.168.1.10&sub=255.255.255.0&gw=192.168.1.1&lantrname=Board"
                          "&devicetype=MLP&gui=0&usr=newuser1&psw=NewPass2");
        QTest::newRow("current credentials reused")
            << "admin"
            << "secret"
            << ""
            << "" << false << "TQ-340/e"
            << QByteArray("ip=192.168.1.10&sub=255.255.255.0&gw=192.168.1.1&lantrname=Board"
                          "&devicetype=E&gui=0&usr=admin&psw=secret");
    }
    void submitAccepted()
    {
        QFETCH(QString, login);
        QFETCH(QString, password);
        QFETCH(QString, newUser);
        QFETCH(QString, newPass);
        QFETCH(bool, web);
        QFETCH(QString, model);
        QFETCH(QByteArray, params);
        editor dlg;
        dlg.setDevice(board());
        // Set beforehand so the test can show that an accepted submit clears it.
        dlg.firmwareMode = true; // as after a refused firmware start
        dlg.show();
        child<QLineEdit>(&dlg, "newUser")->setText(newUser);
        child<QLineEdit>(&dlg, "newPass")->setText(newPass);
        child<QCheckBox>(&dlg, "enableWeb")->setChecked(web);
        child<QComboBox>(&dlg, "comboBox")->setCurrentText(model);
        QSignalSpy accepted(&dlg, &QDialog::accepted);

        ModalScript answer(5000);
        authorise(answer, login, password, false);
        QTest::mouseClick(child(&dlg, "ok"), Qt::LeftButton);
        VERIFY_ANSWERED(answer);
        QCOMPARE(accepted.count(), 1);
        QCOMPARE(dlg.result(), int(QDialog::Accepted));
        QVERIFY(!dlg.firmwareMode);
        QVERIFY(!dlg.isVisible());

        const QByteArray &p = dlg.pack;
        // 22 header bytes, 64 for the login and 64 for the password make 150; the parameters
        // follow, then one NUL. The first row's parameters are 94 bytes, giving 245 in all.
        QCOMPARE(p.size(), 151 + params.size());
        QCOMPARE(p.left(22), QByteArray::fromHex("030406030406030406001a2b3c4d5effffffffffff01"));
        // The rows use ASCII only, so the character count equals the UTF-8 byte count and the
        // padding reaches exactly 64.
        QCOMPARE(p.mid(22, 64), QByteArray(login.toUtf8()).append(64 - login.size(), '\0'));
        QCOMPARE(p.mid(86, 64), QByteArray(password.toUtf8()).append(64 - password.size(), '\0'));
        QCOMPARE(p.mid(150, params.size()), params);
        QCOMPARE(p.right(1), QByteArray(1, '\0'));
        QCOMPARE(dlg.findChildren<pass *>().size(), 0);
    }

    // The reset packet is built only after an accepted authorisation. It has the same 22-byte
    // header except a final 03 instead of 01, then the two 64-byte fields, with no parameters and
    // no trailing NUL: 150 bytes.
    void resetPack()
    {
        editor dlg;
        dlg.setDevice(board());
        dlg.show();
        {
            ModalScript answer(5000);
            authorise(answer, "admin", "secret", true);
            // Called by name through the meta-object system. For an object in the same thread this
            // is a direct call, so the modal authorisation runs inside it.
            QMetaObject::invokeMethod(&dlg, "makeResetPack");
            VERIFY_ANSWERED(answer);
            QVERIFY(dlg.isVisible());
            QVERIFY(dlg.pack.isEmpty());
        }
        ModalScript answer(5000);
        authorise(answer, "admin", "secret", false);
        QMetaObject::invokeMethod(&dlg, "makeResetPack");
        VERIFY_ANSWERED(answer);
        QCOMPARE(dlg.result(), int(QDialog::Accepted));
        QCOMPARE(dlg.pack.size(), 150);
        QCOMPARE(dlg.pack.left(22),
                 QByteArray::fromHex("030406030406030406001a2b3c4d5effffffffffff03"));
        QCOMPARE(dlg.pack.mid(22, 5), QByteArray("admin"));
        // Everything from offset 86 on is the password field: "secret" plus 58 NULs, 64 bytes.
        QCOMPARE(dlg.pack.mid(86), QByteArray("secret").append(58, '\0'));
        QCOMPARE(editor::toPadded64("ab"), QByteArray("ab").append(62, '\0'));
    }

    // Both cancel buttons and the close button reject.
    void rejected_data()
    {
        QTest::addColumn<QString>("how");
        QTest::newRow("cancel") << "cancel";
        QTest::newRow("cancel2") << "cancel2";
        QTest::newRow("close button") << "close";
        QTest::newRow("escape") << "escape";
    }
    // Runs the dialog with `exec()`, so the script meets it as the active modal window. For
    // "cancel2" the firmware page is made current first, so that button is on the page shown.
    void rejected()
    {
        QFETCH(QString, how);
        editor dlg;
        dlg.setDevice(board());
        if (how == "cancel2")
            child<QTabWidget>(&dlg, "tabWidget")->setCurrentIndex(1);
        ModalScript script(3000);
        script.expect<editor>("settings dialog", [how](editor *d) {
            if (how == "close")
                d->close();
            else if (how == "escape")
                QTest::keyClick(d, Qt::Key_Escape);
            else
                QTest::mouseClick(child(d, qPrintable(how)), Qt::LeftButton);
        });
        QCOMPARE(dlg.exec(), int(QDialog::Rejected));
        VERIFY_ANSWERED(script);
        QVERIFY(dlg.pack.isEmpty());
    }

    // With no record loaded, the `check` slot still accepts the dialog and writes a single debug
    // line.
    void checkAccepts()
    {
        editor dlg;
        dlg.show();
        DebugCapture debug(DebugCapture::DebugOnly);
        QMetaObject::invokeMethod(&dlg, "check");
        QCOMPARE(dlg.result(), int(QDialog::Accepted));
        QCOMPARE(debug.lines(), QStringList { "checked!!!" });
    }

    void passForm()
    {
        pass auth;
        QCOMPARE(auth.objectName(), QString("pass"));
        QCOMPARE(auth.windowTitle(), QString("Авторизация"));
        // A 228 × 210 size, but no minimum size, unlike the fixed-size `editor`.
        QCOMPARE(auth.size(), QSize(228, 210));
        QCOMPARE(auth.minimumSize(), QSize(0, 0));
        QVERIFY(!auth.layout());
        struct Row
        {
            const char *name, *cls;
            QRect g;
            int pt;
            QString text;
        };
        const Row rows[] = {
            { "label", "QLabel", { -2, 50, 231, 31 }, 12, "Логин" },
            { "user", "QLineEdit", { 10, 80, 201, 22 }, 12, "" },
            { "label_2", "QLabel", { -2, 100, 231, 31 }, 12, "Пароль" },
            { "pass_2", "QLineEdit", { 10, 130, 201, 22 }, 12, "" },
            { "ok", "QPushButton", { 10, 180, 93, 28 }, 10, "Ок" },
            { "cancel", "QPushButton", { 110, 180, 93, 28 }, 10, "Отмена" },
            { "label_3",
              "QLabel",
              { 0, 10, 231, 41 },
              9,
              "Для сохранения новых параметров\nнеобходимо пройти авторизацию" },
        };
        // Widget children listed in creation order, which is the order given here.
        QStringList order;
        for (QObject *o : auth.children())
            if (o->isWidgetType())
                order << o->objectName();
        QCOMPARE(order,
                 (QStringList { "label", "user", "label_2", "pass_2", "ok", "cancel", "label_3" }));
        for (const Row &r : rows) {
            QWidget *w = child(&auth, r.name);
            QCOMPARE(QString(w->metaObject()->className()), QString(r.cls));
            QCOMPARE(w->geometry(), r.g);
            QCOMPARE(w->font().pointSize(), r.pt);
            if (auto *l = qobject_cast<QLabel *>(w)) {
                QCOMPARE(l->text(), r.text);
                QCOMPARE(l->alignment(), Qt::AlignCenter);
            } else if (auto *b = qobject_cast<QPushButton *>(w)) {
                QCOMPARE(b->text(), r.text);
            }
        }
        // Pins the exact code points of the OK text, so a look-alike spelling would fail.
        QCOMPARE(child<QPushButton>(&auth, "ok")->text(), QString::fromUtf8("\u041e\u043a"));
        QCOMPARE(child<QLineEdit>(&auth, "user")->echoMode(), QLineEdit::Normal);
    }

    // Typed passwords never show in clear; logins come back as typed.
    void passwordsMasked()
    {
        pass auth;
        auth.show();
        auto *pw = child<QLineEdit>(&auth, "pass_2");
        QTest::keyClicks(pw, "secret");
        QCOMPARE(pw->echoMode(), QLineEdit::Password);
        QVERIFY(!pw->displayText().contains("secret"));
        // One mask character per typed character: six for "secret".
        QCOMPARE(pw->displayText().size(), 6);
        QTest::keyClicks(child(&auth, "user"), "  admin ");
        // The login comes back untrimmed, blanks included.
        QCOMPARE(auth.getLogin(), QString("  admin "));
        QCOMPARE(auth.getPassword(), QString("secret"));
        // Shown already, so never the active modal widget: answered directly.
        QTimer::singleShot(0, &auth, [&auth] { child<QPushButton>(&auth, "ok")->click(); });
        QCOMPARE(auth.exec(), int(QDialog::Accepted));

        editor dlg;
        dlg.setDevice(board());
        dlg.show();
        auto *newPass = child<QLineEdit>(&dlg, "newPass");
        QTest::keyClicks(newPass, "NewPass2");
        QCOMPARE(newPass->echoMode(), QLineEdit::Password);
        QVERIFY(!newPass->displayText().contains("NewPass2"));
    }
};

// The generated moc file included below supplies the meta-object code for TestEditor, which
// declares Q_OBJECT in this source file.
LT_PROGRAM_TEST_MAIN(TestEditor)
#include "tst_editor.moc"
