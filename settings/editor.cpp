#include "settings/editor.h"

#include "settings/pass.h"
#include "settings/settingspacket.h"
#include "settings/settingsrules.h"
#include "settings/ui.h"
#include "ui_editor.h"

#include <QComboBox>
#include <QDebug>
#include <QIcon>
#include <QLineEdit>
#include <QMessageBox>
#include <QMovie>
#include <QStringList>
#include <QStyle>
#include <QStyleOptionTabWidgetFrame>
#include <QTabBar>
#include <QTabWidget>

namespace {

// The widgets that the settings checks read and colour, each with its place
// in PageWidgets.
struct PageWidget
{
    QString SettingsRules::PageWidgets::*value;
    QWidget *(*widget)(const Ui_editor *);
};

const PageWidget pageWidgets[] = {
    { &SettingsRules::PageWidgets::ip, [](const Ui_editor *ui) -> QWidget * { return ui->ip; } },
    { &SettingsRules::PageWidgets::mask,
      [](const Ui_editor *ui) -> QWidget * { return ui->mask; } },
    { &SettingsRules::PageWidgets::gate,
      [](const Ui_editor *ui) -> QWidget * { return ui->gate; } },
    { &SettingsRules::PageWidgets::newUser,
      [](const Ui_editor *ui) -> QWidget * { return ui->newUser; } },
    { &SettingsRules::PageWidgets::newPass,
      [](const Ui_editor *ui) -> QWidget * { return ui->newPass; } },
    { &SettingsRules::PageWidgets::lantrName,
      [](const Ui_editor *ui) -> QWidget * { return ui->lantrName; } },
    { &SettingsRules::PageWidgets::comboBox,
      [](const Ui_editor *ui) -> QWidget * { return ui->comboBox; } },
};

SettingsRules::Fields pageFields(const Ui_editor *ui)
{
    SettingsRules::Fields f;
    for (const PageWidget &p : pageWidgets) {
        QWidget *w = p.widget(ui);
        // The model box is read by its current text.
        if (auto *box = qobject_cast<QComboBox *>(w))
            f.*p.value = box->currentText();
        else
            f.*p.value = static_cast<QLineEdit *>(w)->text();
    }
    return f;
}

SettingsRules::Styles pageStyles(const Ui_editor *ui)
{
    SettingsRules::Styles s;
    for (const PageWidget &p : pageWidgets)
        s.*p.value = p.widget(ui)->styleSheet();
    return s;
}

// Only a changed style is set: setting one restyles the widget.
void restyle(const Ui_editor *ui, const SettingsRules::Styles &styles)
{
    for (const PageWidget &p : pageWidgets) {
        QWidget *w = p.widget(ui);
        if (w->styleSheet() != styles.*p.value)
            w->setStyleSheet(styles.*p.value);
    }
}

// The form's fixed sizes leave room for a tab bar as low as the one it was
// drawn with. Where the style draws a taller one (Fusion), the pages would
// cut their lowest widgets, the buttons, short: grow the dialog by what the
// pages lack. Elsewhere the form keeps its sizes.
void fitPagesUnderTabBar(QDialog *dialog, QTabWidget *tabs)
{
    // The pages' place as the tab widget will lay them out once shown (tabs
    // at the top, no corner widgets).
    QStyleOptionTabWidgetFrame frame;
    frame.initFrom(tabs);
    frame.shape = tabs->tabShape() == QTabWidget::Triangular ? QTabBar::TriangularNorth
                                                             : QTabBar::RoundedNorth;
    frame.tabBarSize = tabs->tabBar()->sizeHint();
    frame.lineWidth = tabs->style()->pixelMetric(QStyle::PM_DefaultFrameWidth, nullptr, tabs);
    const int room =
        tabs->style()->subElementRect(QStyle::SE_TabWidgetTabContents, &frame, tabs).height();

    int needed = 0;
    for (int i = 0; i < tabs->count(); ++i) {
        const auto widgets =
            tabs->widget(i)->findChildren<QWidget *>(QString(), Qt::FindDirectChildrenOnly);
        for (const QWidget *w : widgets)
            needed = qMax(needed, w->geometry().bottom() + 1);
    }
    const int missing = needed - room;
    if (missing <= 0)
        return;
    tabs->setFixedHeight(tabs->height() + missing);
    dialog->setFixedHeight(dialog->height() + missing);
}

} // namespace

editor::editor(QWidget *parent)
    : QDialog(parent)
{
    ui = new Ui_editor;
    ui->setupUi(this);
    fitPagesUnderTabBar(this, ui->tabWidget);
    fileOk = false;

    uploadMovie = new QMovie(QStringLiteral(":/ftp2.gif"), QByteArray(), this);
    ui->ftpMovie->setMovie(uploadMovie);
    ui->ftpMovie->hide();

    setModal(true);
    modelCodes = SettingsRules::modelCodes();
    setWindowFlags(windowFlags() & ~Qt::WindowContextHelpButtonHint);

    ftpDriver = new UI(this);

    webNameRule = SettingsRules::rule(SettingsRules::webNamePattern());
    ipRule = SettingsRules::rule(SettingsRules::ipPattern());

    // The slot a click runs tells the two actions apart by this property.
    ui->ok->setProperty("type", 0);
    ui->refresh->setProperty("type", 1);

    rowNumber = 0;
    setWindowIcon(QIcon(QStringLiteral(":/ico2.png")));

    connect(ftpDriver, &UI::command, this, &editor::ftpCommand);
    connect(ftpDriver, &UI::error, this, &editor::ftpError);
    connect(ui->ok, &QPushButton::clicked, this, &editor::makeDataPack);
    connect(ui->refresh, &QPushButton::clicked, this, &editor::updateVersion);
    connect(ui->chooseFile, &QPushButton::clicked, this, &editor::chooseFile);
    connect(ui->cancel, &QPushButton::clicked, this, &QDialog::reject);
    connect(ui->cancel2, &QPushButton::clicked, this, &QDialog::reject);
    // However the dialog ends, an upload still running ends with it, and
    // nothing the driver reports afterwards reaches the dialog: no log line,
    // no accept after a reject.
    connect(this, &QDialog::finished, this, [this] {
        disconnect(ftpDriver, nullptr, this, nullptr);
        ftpDriver->closeCon();
    });
}

editor::~editor()
{
    delete ui;
}

void editor::setDevice(DeviceInfo device)
{
    if (!device.valid)
        return;

    ui->ip->setText(device.ip);
    ftpDriver->host = device.ip;
    ui->comboBox->setCurrentText(device.devicetype);
    ui->mask->setText(device.mask);
    ui->gate->setText(device.gate);
    ui->lantrName->setText(device.name);
    ui->enableWeb->setChecked(device.gui);
    boardVersion = device.version;

    if (rowNumber != 0) {
        setWindowTitle(QString::number(rowNumber) + QStringLiteral("   |   ") + device.name +
                       QStringLiteral(" (") + device.macText + QLatin1Char(')'));
    } else {
        setWindowTitle(device.macText + QStringLiteral(" (") + device.name + QLatin1Char(')'));
    }

    mac = device.macNum;
    if (device.state == Reachable)
        ui->tab_2->setEnabled(true);

    // Connected only now, so that loading the fields does not recolour them.
    connect(ui->ip, &QLineEdit::textChanged, this, &editor::testCorrect);
    connect(ui->gate, &QLineEdit::textChanged, this, &editor::testCorrect);
    connect(ui->mask, &QLineEdit::textChanged, this, &editor::testCorrect);
    connect(ui->newUser, &QLineEdit::textChanged, this, &editor::testCorrect);
    connect(ui->newPass, &QLineEdit::textChanged, this, &editor::testCorrect);
    connect(ui->lantrName, &QLineEdit::textChanged, this, &editor::testCorrect);
}

QByteArray editor::toPadded64(const QString &text)
{
    return SettingsPacket::toPadded64(text);
}

void editor::makeDataPack()
{
    const SettingsRules::Fields fields = pageFields(ui);
    const QString failure = SettingsRules::firstFailure(boardVersion, fields, ipRule, webNameRule);
    if (!failure.isEmpty()) {
        QMessageBox::critical(this, QStringLiteral("Ошибка!"), failure, QMessageBox::Ok);
        return;
    }

    pass *auth = new pass(this);
    if (auth->exec() != QDialog::Accepted) {
        delete auth;
        return;
    }

    SettingsPacket::PageValues page;
    page.ip = fields.ip;
    page.mask = fields.mask;
    page.gate = fields.gate;
    page.name = fields.lantrName;
    page.modelCode = modelCodes.value(fields.comboBox);
    page.gui = ui->enableWeb->isChecked();
    page.newUser = fields.newUser;
    page.newPass = fields.newPass;
    const DeviceInfo record =
        SettingsPacket::settingsRecord(page, auth->getLogin(), auth->getPassword(), mac);
    const QByteArray datagram = SettingsPacket::setParametersPacket(record);

    const QObject *button = sender();
    firmwareMode = button && button->property("type").toInt() == 1;
    pack = datagram;
    accept();
    delete auth;
}

void editor::makeResetPack()
{
    pass *auth = new pass(this);
    if (auth->exec() != QDialog::Accepted) {
        delete auth;
        return;
    }
    pack = SettingsPacket::resetPacket(mac, auth->getLogin(), auth->getPassword());
    accept();
    delete auth;
}

void editor::check()
{
    qDebug() << "checked!!!";
    accept();
}

void editor::testCorrect()
{
    const SettingsRules::Fields fields = pageFields(ui);
    const SettingsRules::LiveResult result =
        SettingsRules::liveStyles(fields, pageStyles(ui), modelCodes, ipRule, webNameRule);
    if (result.converted) {
        const QStringList octets = fields.mask.split(QLatin1Char('.'));
        for (const QString &octet : octets)
            qDebug() << octet.toUInt();
    }
    restyle(ui, result.styles);
}
