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

struct Numbers
{
    quint32 ip;
    quint32 mask;
    quint32 gate;
    quint32 host; // NOT mask
};

Numbers numbers(const Fields &f)
{
    Numbers n;
    n.ip = addressNumber(f.ip);
    n.mask = addressNumber(f.mask);
    n.gate = addressNumber(f.gate);
    n.host = ~n.mask;
    return n;
}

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

} // namespace

QString firstFailure(const QString &boardVersion, const Fields &f, const QRegExp &ipRule,
                     const QRegExp &webNameRule)
{
    if (!firmwareAccepted(boardVersion))
        return QStringLiteral("На плату TCP/IP установлена старая версия ПО. Обновите версию.");
    if (!addressForm(ipRule, f.ip))
        return QStringLiteral("Некорректный IP-адрес");
    if (!addressForm(ipRule, f.mask))
        return QStringLiteral("Неправильная маска подсети");
    if (!addressForm(ipRule, f.gate))
        return QStringLiteral("Некорректный основной шлюз");
    const Numbers n = numbers(f);
    if (!maskShapeOk(n.mask))
        return QStringLiteral("Неправильная маска подсети");
    if (((n.ip ^ n.gate) & n.mask) != 0)
        return QStringLiteral("IP-адрес и основной шлюз находятся в разных сегментах сети");
    if (n.ip == n.gate)
        return QStringLiteral("IP-адрес и основной шлюз должны различаться");
    if (hostPartBad(n.ip, n.host))
        return QStringLiteral("Некорректный IP-адрес");
    if (hostPartBad(n.gate, n.host))
        return QStringLiteral("Некорректный основной шлюз");
    const QRegExp loginRule = rule(loginPattern());
    if (credentialBad(loginRule, f.newUser))
        return QStringLiteral(
            "Логин должен содержать от 4 до 32 символов латинского алфавита и/или цифр");
    if (credentialBad(loginRule, f.newPass))
        return QStringLiteral(
            "Пароль должен содержать от 4 до 32 символов латинского алфавита и/или цифр");
    if (!passes(webNameRule, f.name))
        return QStringLiteral("Имя в WEB-интерфейсе должно содержать от 3 до 30 символов "
                              "русского/латинского алфавита, цифр и/или знаков ().,/!#%&*+");
    return QString();
}

bool operator==(const Styles &a, const Styles &b)
{
    return a.mask == b.mask && a.ip == b.ip && a.gate == b.gate && a.newUser == b.newUser &&
        a.newPass == b.newPass && a.lantrName == b.lantrName && a.comboBox == b.comboBox;
}

LiveResult liveStyles(const Fields &f, const Styles &current,
                      const QMap<QString, QString> &modelCodes, const QRegExp &ipRule,
                      const QRegExp &webNameRule)
{
    LiveResult out;
    Styles &s = out.styles;
    s = current;
    const QString bad = QLatin1String(styleBad);

    if (!modelCodes.contains(f.model)) {
        s.comboBox = QLatin1String(styleBadShort);
        return out;
    }
    // The first address that is not yet one stops the run; the other widgets
    // keep what the last full run gave them.
    if (!addressForm(ipRule, f.ip)) {
        s.ip = bad;
        return out;
    }
    if (!addressForm(ipRule, f.mask)) {
        s.mask = bad;
        return out;
    }
    if (!addressForm(ipRule, f.gate)) {
        s.gate = bad;
        return out;
    }
    const Numbers n = numbers(f);
    out.converted = true;

    const QString ok = QLatin1String(styleOk);
    s.mask = s.ip = s.gate = s.newUser = s.newPass = s.lantrName = s.comboBox = ok;

    if (!maskShapeOk(n.mask))
        s.mask = bad;
    if (((n.ip ^ n.gate) & n.mask) != 0)
        s.mask = s.ip = s.gate = bad;
    if (n.ip == n.gate)
        s.ip = s.gate = bad;
    if (hostPartBad(n.ip, n.host))
        s.mask = s.ip = bad;
    if (hostPartBad(n.gate, n.host)) {
        s.gate = bad;
        s.mask = QLatin1String(styleBadShort);
    }
    const QRegExp loginRule = rule(loginPattern());
    if (credentialBad(loginRule, f.newUser))
        s.newUser = bad;
    if (credentialBad(loginRule, f.newPass))
        s.newPass = bad;
    if (!passes(webNameRule, f.name))
        s.lantrName = bad;
    return out;
}

} // namespace SettingsRules
