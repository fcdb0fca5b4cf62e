#include "settings/settingsrules.h"

#include <QStringList>

namespace SettingsRules {

const char *const styleOk = "color: #000;";
const char *const styleBad = "color: #f00;";
const char *const styleBadShort = "color: #f00";

QString ipPattern()
{
    return QStringLiteral(
        R"(^((\d|[1-9]\d|1\d{2}|2[0-4]\d|25[0-5])\.){3}(\d|[1-9]\d|1\d{2}|2[0-4]\d|25[0-5])$)");
}

QString webNamePattern()
{
    return QStringLiteral(R"(^[a-zA-Zа-яА-Я0-9\._\s!#-:\(\)\{\}]{3,30}$)");
}

QString loginPattern()
{
    return QStringLiteral("^[A-Za-z0-9]{4,32}$");
}

QRegExp rule(const QString &pattern)
{
    return QRegExp(pattern, Qt::CaseSensitive, QRegExp::RegExp);
}

bool passes(const QRegExp &rule, const QString &text)
{
    return text.indexOf(rule, 0) == 0;
}

QMap<QString, QString> modelCodes()
{
    QMap<QString, QString> codes;
    codes.insert(QStringLiteral("TQ-340/e"), QStringLiteral("E"));
    codes.insert(QStringLiteral("TQ-340/ra"), QStringLiteral("RA"));
    codes.insert(QStringLiteral("TQ-340/rb"), QStringLiteral("RB"));
    codes.insert(QStringLiteral("TQ-340/v"), QStringLiteral("V"));
    codes.insert(QStringLiteral("TQ-MLP"), QStringLiteral("MLP"));
    return codes;
}

bool firmwareAccepted(const QString &version)
{
    return QString::compare(version, QLatin1String("1.47"), Qt::CaseSensitive) >= 0;
}

quint32 addressNumber(const QString &dotted)
{
    const QStringList parts = dotted.split(QLatin1Char('.'));
    quint32 n = 0;
    for (int k = 0; k < 4 && k < parts.size(); ++k)
        n += quint32(parts.at(k).toUInt()) << (24 - 8 * k);
    return n;
}

bool maskShapeOk(quint32 mask)
{
    for (int i = 0; i <= 30; ++i) {
        if ((mask >> i & 1u) && !(mask >> (i + 1) & 1u))
            return false;
    }
    // Lowest one-bit at bit 2 or higher; no one-bit at all fails too.
    return (mask & 0x3u) == 0 && mask != 0;
}

namespace {

// What one run of the rules looks at.
struct Input
{
    Input(const Fields &f, const QRegExp &addressRule, const QRegExp &nameRule)
        : fields(f)
        , ipRule(addressRule)
        , webNameRule(nameRule)
        , loginRule(rule(loginPattern()))
        , ip(addressNumber(f.ip))
        , mask(addressNumber(f.mask))
        , gate(addressNumber(f.gate))
        , host(~mask)
    {
    }

    const Fields &fields;
    const QRegExp &ipRule;
    const QRegExp &webNameRule;
    const QRegExp loginRule;
    QString boardVersion; // the submission's only
    const QMap<QString, QString> *modelCodes = nullptr; // the live check's only
    // The address numbers; the rules read them only once the three texts
    // passed the address form.
    quint32 ip;
    quint32 mask;
    quint32 gate;
    quint32 host; // NOT mask
};

bool hostPartBad(quint32 address, quint32 host)
{
    const quint32 part = address & host;
    return part == 0 || part == host;
}

// QRegExp's \d takes any Unicode decimal digit (Arabic-Indic, full-width),
// which toUInt reads as 0: the checks would judge another address than the
// one the board gets. Only ASCII digits make an address.
bool addressForm(const QRegExp &ipRule, const QString &text)
{
    for (const QChar c : text) {
        if (c.unicode() > 0x7f)
            return false;
    }
    return passes(ipRule, text);
}

bool credentialBad(const QRegExp &loginRule, const QString &text)
{
    return !text.isEmpty() && !passes(loginRule, text);
}

enum class Stage {
    // The texts are not yet what the later rules read. A failure ends the
    // live run and leaves every other widget as the last full run coloured it.
    Form,
    // Read after the widgets were reset to black; every one is tested and a
    // failure turns its widgets red.
    Value,
};

// A widget that a failing rule turns red, and with which of the two sheets.
struct Mark
{
    QString PageWidgets::*widget;
    const char *sheet;
};

// The checks that run a rule. Each gives the inputs of its own rules only
// (see Input), so a row says which of them runs it.
enum Checks : unsigned {
    Submission = 1,
    Live = 2,
    Both = Submission | Live,
};

struct Rule
{
    Checks checks;
    Stage stage;
    // What "Применить" shows when the rule fails.
    const char *message;
    bool (*holds)(const Input &);
    // What the live check turns red, in the order written; an empty widget
    // ends the list.
    Mark red[3];
};

const char *const msgIp = "Некорректный IP-адрес";
const char *const msgMask = "Неправильная маска подсети";
const char *const msgGate = "Некорректный основной шлюз";

// The settings rules in the order both checks apply them.
const Rule rules[] = {
    { Submission,
      Stage::Form,
      "На плату TCP/IP установлена старая версия ПО. Обновите версию.",
      [](const Input &in) { return firmwareAccepted(in.boardVersion); },
      {} },
    // The combo box offers nothing but the model names.
    { Live,
      Stage::Form,
      nullptr,
      [](const Input &in) { return in.modelCodes->contains(in.fields.comboBox); },
      { { &PageWidgets::comboBox, styleBadShort } } },
    { Both,
      Stage::Form,
      msgIp,
      [](const Input &in) { return addressForm(in.ipRule, in.fields.ip); },
      { { &PageWidgets::ip, styleBad } } },
    { Both,
      Stage::Form,
      msgMask,
      [](const Input &in) { return addressForm(in.ipRule, in.fields.mask); },
      { { &PageWidgets::mask, styleBad } } },
    { Both,
      Stage::Form,
      msgGate,
      [](const Input &in) { return addressForm(in.ipRule, in.fields.gate); },
      { { &PageWidgets::gate, styleBad } } },
    { Both,
      Stage::Value,
      msgMask,
      [](const Input &in) { return maskShapeOk(in.mask); },
      { { &PageWidgets::mask, styleBad } } },
    { Both,
      Stage::Value,
      "IP-адрес и основной шлюз находятся в разных сегментах сети",
      [](const Input &in) { return ((in.ip ^ in.gate) & in.mask) == 0; },
      { { &PageWidgets::mask, styleBad },
        { &PageWidgets::ip, styleBad },
        { &PageWidgets::gate, styleBad } } },
    { Both,
      Stage::Value,
      "IP-адрес и основной шлюз должны различаться",
      [](const Input &in) { return in.ip != in.gate; },
      { { &PageWidgets::ip, styleBad }, { &PageWidgets::gate, styleBad } } },
    { Both,
      Stage::Value,
      msgIp,
      [](const Input &in) { return !hostPartBad(in.ip, in.host); },
      { { &PageWidgets::mask, styleBad }, { &PageWidgets::ip, styleBad } } },
    { Both,
      Stage::Value,
      msgGate,
      [](const Input &in) { return !hostPartBad(in.gate, in.host); },
      { { &PageWidgets::gate, styleBad }, { &PageWidgets::mask, styleBadShort } } },
    { Both,
      Stage::Value,
      "Логин должен содержать от 4 до 32 символов латинского алфавита и/или цифр",
      [](const Input &in) { return !credentialBad(in.loginRule, in.fields.newUser); },
      { { &PageWidgets::newUser, styleBad } } },
    { Both,
      Stage::Value,
      "Пароль должен содержать от 4 до 32 символов латинского алфавита и/или цифр",
      [](const Input &in) { return !credentialBad(in.loginRule, in.fields.newPass); },
      { { &PageWidgets::newPass, styleBad } } },
    { Both,
      Stage::Value,
      "Имя в WEB-интерфейсе должно содержать от 3 до 30 символов "
      "русского/латинского алфавита, цифр и/или знаков ().,/!#%&*+",
      [](const Input &in) { return passes(in.webNameRule, in.fields.lantrName); },
      { { &PageWidgets::lantrName, styleBad } } },
};

// Colours the widgets of one rule, each with its mark's sheet or all with the
// given one.
void paint(Styles &s, const Rule &r, const char *sheet = nullptr)
{
    for (const Mark &m : r.red) {
        if (m.widget)
            s.*m.widget = QLatin1String(sheet ? sheet : m.sheet);
    }
}

} // namespace

QString firstFailure(const QString &boardVersion, const Fields &fields, const QRegExp &ipRule,
                     const QRegExp &webNameRule)
{
    Input in(fields, ipRule, webNameRule);
    in.boardVersion = boardVersion;
    for (const Rule &r : rules) {
        if ((r.checks & Submission) && !r.holds(in))
            return QString::fromUtf8(r.message);
    }
    return QString();
}

LiveResult liveStyles(const Fields &fields, const Styles &current,
                      const QMap<QString, QString> &modelCodes, const QRegExp &ipRule,
                      const QRegExp &webNameRule)
{
    Input in(fields, ipRule, webNameRule);
    in.modelCodes = &modelCodes;
    LiveResult out;
    Styles &s = out.styles;
    s = current;
    for (const Rule &r : rules) {
        if (!(r.checks & Live))
            continue;
        if (r.stage == Stage::Value && !out.converted) {
            out.converted = true;
            // Black again: the widgets of every live rule, which are all of
            // Styles.
            for (const Rule &each : rules) {
                if (each.checks & Live)
                    paint(s, each, styleOk);
            }
        }
        if (r.holds(in))
            continue;
        paint(s, r);
        if (r.stage == Stage::Form)
            return out;
    }
    return out;
}

} // namespace SettingsRules
