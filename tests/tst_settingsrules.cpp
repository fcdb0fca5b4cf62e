/*
 * Checks the settings-page rules in SettingsRules with data-driven Qt tests. good() builds a
 * Fields record that the tests expect to pass, and each row changes one or two fields by widget
 * name through setField before the check. chain compares the message from firstFailure with the
 * expected text, and maskShape tests the prefix-length rule and addressNumber directly. live runs
 * liveStyles and compares the per-widget styles it returns, written as a seven-letter code.
 * styles() and code() translate between that code and Styles through styleSheet and styleLetter,
 * always in the order mask, ip, gate, newUser, newPass, lantrName, comboBox.
 */
#include "settings/settingsrules.h"
#include "support/settingstexts.h"

#include <QtTest>

using SettingsRules::Fields;
using SettingsRules::Styles;
using namespace settingstexts;

namespace {

Fields good()
{
    Fields f;
    f.ip = "192.168.1.10";
    f.mask = "255.255.255.0";
    f.gate = "192.168.1.1";
    f.lantrName = "Board";
    f.comboBox = "TQ-340/e";
    return f;
}

// Builds a Styles from a seven-letter code, one letter per widget in the fixed order. For example,
// "-R-R---" puts R on ip and newUser and '-' on the other five. The size assert stops a mistyped
// row in live_data before any comparison runs.
Styles styles(const QString &code)
{
    Q_ASSERT(code.size() == 7);
    Styles s;
    s.mask = styleSheet(code[0]);
    s.ip = styleSheet(code[1]);
    s.gate = styleSheet(code[2]);
    s.newUser = styleSheet(code[3]);
    s.newPass = styleSheet(code[4]);
    s.lantrName = styleSheet(code[5]);
    s.comboBox = styleSheet(code[6]);
    return s;
}

// Inverse of styles(): reads each style back through styleLetter in the same widget order. A test
// can then compare the whole outcome of liveStyles as one string such as "KRKKKKK".
QString code(const Styles &s)
{
    QString out;
    for (const QString &v : { s.mask, s.ip, s.gate, s.newUser, s.newPass, s.lantrName, s.comboBox })
        out += styleLetter(v);
    return out;
}

// Sets the field of f named after its widget; an empty name sets nothing.
void setField(Fields &f, const QString &name, const QString &v)
{
    if (name.isEmpty())
        return;
    // Member pointers keyed by the widget names that the data rows use, so a row's field column
    // must be one of these seven names.
    const QMap<QString, QString SettingsRules::PageWidgets::*> fields {
        { "ip", &Fields::ip },
        { "mask", &Fields::mask },
        { "gate", &Fields::gate },
        { "newUser", &Fields::newUser },
        { "newPass", &Fields::newPass },
        { "lantrName", &Fields::lantrName },
        { "comboBox", &Fields::comboBox },
    };
    // A misspelt name in a data row aborts the run instead of quietly testing the unchanged
    // baseline.
    if (!fields.contains(name))
        qFatal("no field %s", qPrintable(name));
    // Assigns through the member pointer; for example, name "gate" writes v into f.gate.
    f.*fields.value(name) = v;
}

} // namespace

// The two compiled rules are built once for the test object and passed as arguments to every call
// of firstFailure and liveStyles.
class TestSettingsRules : public QObject
{
    Q_OBJECT

    const QRegExp ipRule = SettingsRules::rule(SettingsRules::ipPattern());
    const QRegExp webNameRule = SettingsRules::rule(SettingsRules::webNamePattern());

private slots:
    // Each row gives the version string, up to two field edits applied on top of good(), and the
    // message firstFailure must return. An empty message means the record passes every check.
    void chain_data()
    {
        QTest::addColumn<QString>("version");
        QTest::addColumn<QString>("field");
        QTest::addColumn<QString>("value");
        QTest::addColumn<QString>("field2");
        QTest::addColumn<QString>("value2");
        QTest::addColumn<QString>("message");
        // The lambda takes the message before the optional second edit so that single-edit rows
        // can omit it. The columns, however, store the message last.
        auto row = [](const char *tag, const QString &version, const QString &field,
                      const QString &value, const QString &message, const QString &field2 = {},
                      const QString &value2 = {}) {
            QTest::newRow(tag) << version << field << value << field2 << value2 << message;
        };
        // Version gate: ordinal comparison with "1.47".
        for (const char *v : { "1.47", "1.48", "1.5", "2.0", "10" })
            row(qPrintable(QString("version %1 passes").arg(v)), v, "", "", "");
        // Compared ordinally, "1.5" beats "1.47" at the third character and "10" beats it at the
        // second ('0' sorts after '.'). "1.100" loses at the third character, since '1' sorts
        // before '4'.
        for (const char *v : { "", "1.4", "1.46", "1.100" })
            row(qPrintable(QString("version '%1' refused").arg(v)), v, "", "", msgVersion);
        // The version is judged before any field, so a bad ip paired with version 1.4 still yields
        // msgVersion.
        row("version before address", "1.4", "ip", "x", msgVersion);

        // Address forms, as typed.
        row("ip trailing blank", "1.47", "ip", "192.168.1.10 ", msgIp);
        row("ip leading blank", "1.47", "ip", " 192.168.1.10", msgIp);
        row("ip leading zero", "1.47", "ip", "010.168.1.10", msgIp);
        row("ip 256", "1.47", "ip", "192.168.1.256", msgIp);
        row("ip three parts", "1.47", "ip", "192.168.1.", msgIp);
        row("ip empty", "1.47", "ip", "", msgIp);
        row("mask blank inside", "1.47", "mask", "255.255. 255.0", msgMask);
        row("gate trailing blank", "1.47", "gate", "192.168.1.1 ", msgGate);
        // With two faults the earlier check wins: the gate is reported before the too-short login.
        row("bad gate before bad login", "1.47", "gate", "192.168.1", msgGate, "newUser", "ab");
        // Other scripts' digits match \d but are no address: they would read as 0.
        row("mask arabic-indic zero", "1.47", "mask", QString::fromUtf8("255.255.255.\u0660"),
            msgMask);
        row("ip full-width digit", "1.47", "ip", QString::fromUtf8("192.168.\uff11.10"), msgIp,
            "mask", "255.255.0.0");
        row("gate arabic-indic digit", "1.47", "gate", QString::fromUtf8("192.168.\u0661.1"),
            msgGate, "mask", "255.255.0.0");

        // Mask shape.
        row("mask /30", "1.47", "mask", "255.255.255.252", "", "gate", "192.168.1.9");
        row("mask /1", "1.47", "mask", "128.0.0.0", "");
        row("mask /31", "1.47", "mask", "255.255.255.254", msgMask);
        row("mask /32", "1.47", "mask", "255.255.255.255", msgMask);
        row("mask 0", "1.47", "mask", "0.0.0.0", msgMask);
        row("mask with a hole", "1.47", "mask", "255.0.255.0", msgMask);

        // Segment, equality and host parts.
        row("other segment", "1.47", "gate", "192.168.2.1", msgSegment);
        // A gate equal to the ip gets its own message rather than the plain gate message.
        row("equal addresses", "1.47", "gate", "192.168.1.10", msgSame);
        // Under /24 the host part .0 is all zeros and .255 is all ones; ip and gate are refused
        // alike for both.
        row("ip network address", "1.47", "ip", "192.168.1.0", msgIp);
        row("ip broadcast address", "1.47", "ip", "192.168.1.255", msgIp);
        row("gate network address", "1.47", "gate", "192.168.1.0", msgGate);
        row("gate broadcast address", "1.47", "gate", "192.168.1.255", msgGate);

        // New credentials: empty passes, else 4..32 Latin letters and digits.
        row("login 3", "1.47", "newUser", "abc", msgLogin);
        row("login 4", "1.47", "newUser", "ab12", "");
        row("login 32", "1.47", "newUser", QString(32, 'Z'), "");
        row("login 33", "1.47", "newUser", QString(33, 'Z'), msgLogin);
        // Cyrillic letters and the underscore in the next row fall outside the Latin letters and
        // digits.
        row("login cyrillic", "1.47", "newUser", "adminф", msgLogin);
        row("login underscore", "1.47", "newUser", "ad_min", msgLogin);
        // The login is checked before the password, so a bad pair reports msgLogin.
        row("login before password", "1.47", "newUser", "abc", msgLogin, "newPass", "a");
        row("password 3", "1.47", "newPass", "abc", msgPass);
        row("password underscore", "1.47", "newPass", "pass_word", msgPass);
        row("password 32", "1.47", "newPass", QString(32, '7'), "");

        // Web name: 3..30 of the admitted characters.
        row("name 2", "1.47", "lantrName", "ab", msgName);
        row("name 3", "1.47", "lantrName", "abc", "");
        row("name 30", "1.47", "lantrName", QString(30, 'n'), "");
        row("name 31", "1.47", "lantrName", QString(31, 'n'), msgName);
        row("name empty", "1.47", "lantrName", "", msgName);
        // Both Ё and ё are refused, while the Щ, и and т in the "name mixed" row pass, so the
        // admitted set is not a whole script.
        row("name with yo", "1.47", "lantrName", "Ёлка", msgName);
        row("name with small yo", "1.47", "lantrName", "ёлка", msgName);
        row("name mixed", "1.47", "lantrName", "Щит Board 12 (#3)", "");
        // Punctuation from '#' up to ':' passes, while '=' and ';', which come after ':', are
        // refused below.
        row("name # to colon range", "1.47", "lantrName", "a&b%c'd,e-f/g:h*+", "");
        row("name braces and bang", "1.47", "lantrName", "{x}!_.", "");
        row("name equals sign", "1.47", "lantrName", "a=b", msgName);
        row("name semicolon", "1.47", "lantrName", "a;b", msgName);
        // № is refused even though Щ, the blank and the digit pass.
        row("name numero sign", "1.47", "lantrName", "Щит №1", msgName);
    }
    // Applies the row's edits on top of good(), field2 after field so that both stand, then
    // compares firstFailure's message.
    void chain()
    {
        QFETCH(QString, version);
        QFETCH(QString, field);
        QFETCH(QString, value);
        QFETCH(QString, field2);
        QFETCH(QString, value2);
        QFETCH(QString, message);
        Fields f = good();
        setField(f, field, value);
        setField(f, field2, value2);
        QCOMPARE(SettingsRules::firstFailure(version, f, ipRule, webNameRule), message);
    }

    // Exactly the prefix lengths 1 to 30 have the mask shape.
    void maskShape()
    {
        // Builds a mask with the top len bits set; for example, len 24 gives ~0 << 8 = 0xFFFFFF00.
        // len 0 is special-cased because shifting a 32-bit value by 32 is undefined.
        for (int len = 0; len <= 32; ++len) {
            const quint32 m = len == 0 ? 0u : ~quint32(0) << (32 - len);
            QCOMPARE(SettingsRules::maskShapeOk(m), len >= 1 && len <= 30);
        }
        // 0xFF00FF00 has a hole and 0x7FFFFF00 has its top bit clear, so neither is a run of
        // leading ones.
        QVERIFY(!SettingsRules::maskShapeOk(0xFF00FF00u));
        QVERIFY(!SettingsRules::maskShapeOk(0x7FFFFF00u));
        // Octets are packed most significant first: 192=0xC0, 168=0xA8, 1=0x01, 10=0x0A.
        QCOMPARE(SettingsRules::addressNumber("192.168.1.10"), 0xC0A8010Au);
    }

    // Each row gives edits on top of good(), the styles shown before as a code, the code
    // liveStyles must return, and its converted flag. converted is false in the rows where an
    // address is unfinished or holds a foreign digit, and in the unknown-model row.
    void live_data()
    {
        QTest::addColumn<QString>("field");
        QTest::addColumn<QString>("value");
        QTest::addColumn<QString>("field2");
        QTest::addColumn<QString>("value2");
        QTest::addColumn<QString>("before");
        QTest::addColumn<QString>("after");
        QTest::addColumn<bool>("converted");
        auto row = [](const char *tag, const QString &field, const QString &value,
                      const QString &before, const QString &after, bool converted,
                      const QString &field2 = {}, const QString &value2 = {}) {
            QTest::newRow(tag) << field << value << field2 << value2 << before << after
                               << converted;
        };
        // With every field valid, all seven widgets get K, whatever letters they had before.
        row("all good from the form", "", "", "---R---", "KKKKKKK", true);
        // An unfinished address marks only its own widget. The next row shows that the others keep
        // their earlier letters, '-' included.
        row("ip halfway", "ip", "192.168.1.", "KKKKKKK", "KRKKKKK", false);
        row("ip halfway from the form", "ip", "192.168.1.", "---R---", "-R-R---", false);
        row("mask halfway", "mask", "255.255.", "KKKKKKK", "RKKKKKK", false);
        // Letters already set elsewhere stay as they were: ip, newUser and lantrName keep R, and
        // only gate changes.
        row("gate halfway keeps others", "gate", "192.", "KRKRKRK", "KRRRKRK", false);
        row("mask arabic-indic zero", "mask", QString::fromUtf8("255.255.255.\u0660"), "KKKKKKK",
            "RKKKKKK", false);
        // A complete gate outside the segment marks mask, ip and gate together.
        row("other segment", "gate", "192.168.2.1", "KKKKKKK", "RRRKKKK", true);
        // Equal addresses mark ip and gate but leave mask as K.
        row("equal addresses", "gate", "192.168.1.10", "KKKKKKK", "KRRKKKK", true);
        row("ip network address", "ip", "192.168.1.0", "KKKKKKK", "RRKKKKK", true);
        // A broadcast gate gives mask the lowercase r and gate an R, leaving ip as K.
        row("gate broadcast address", "gate", "192.168.1.255", "KKKKKKK", "rKRKKKK", true);
        row("mask /30", "mask", "255.255.255.252", "RRRRRRR", "KKKKKKK", true, "gate",
            "192.168.1.9");
        // With /31 and gate .11, mask gets r while ip and gate get R.
        row("mask /31", "mask", "255.255.255.254", "KKKKKKK", "rRRKKKK", true, "gate",
            "192.168.1.11");
        row("mask with a hole", "mask", "255.0.255.0", "KKKKKKK", "RKKKKKK", true);
        row("mask 0", "mask", "0.0.0.0", "KKKKKKK", "RKKKKKK", true);
        row("login 3", "newUser", "abc", "KKKKKKK", "KKKRKKK", true);
        // A fixed login clears only its own R.
        row("login 4", "newUser", "abcd", "KKKRKKK", "KKKKKKK", true);
        row("password underscore", "newPass", "ab_cd", "KKKKKKK", "KKKKRKK", true);
        row("name 2", "lantrName", "ab", "KKKKKKK", "KKKKKRK", true);
        row("name empty", "lantrName", "", "KKKKKKK", "KKKKKRK", true);
        // While ip stays unfinished, the now valid name keeps its R, because liveStyles leaves
        // lantrName as given in this case.
        row("name fixed while ip fails", "ip", "192.168.1", "KRKKKRK", "KRKKKRK", false,
            "lantrName", "Board");
        // An unknown model marks comboBox with r and goes no further, so the bad ip keeps its K.
        row("unknown model stops first", "comboBox", "TQ-999", "KKKKKKK", "KKKKKKr", false, "ip",
            "bad");
    }
    // Runs liveStyles on the edited record with the before-styles and the known model codes. It
    // then compares the returned styles, as a code, and the converted flag.
    void live()
    {
        QFETCH(QString, field);
        QFETCH(QString, value);
        QFETCH(QString, field2);
        QFETCH(QString, value2);
        QFETCH(QString, before);
        QFETCH(QString, after);
        QFETCH(bool, converted);
        Fields f = good();
        setField(f, field, value);
        setField(f, field2, value2);
        const SettingsRules::LiveResult r = SettingsRules::liveStyles(
            f, styles(before), SettingsRules::modelCodes(), ipRule, webNameRule);
        QCOMPARE(code(r.styles), after);
        QCOMPARE(r.converted, converted);
    }
};

QTEST_GUILESS_MAIN(TestSettingsRules)
#include "tst_settingsrules.moc"
