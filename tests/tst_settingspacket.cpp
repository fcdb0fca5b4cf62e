/*
 * Checks that SettingsPacket turns texts into 64-byte credential fields and builds the
 * set-parameters and reset datagrams. Each datagram is compared against bytes that layout places
 * at fixed offsets. Data rows supply the input texts, the expected field bytes and the expected
 * parameter string, and each test slot fetches them and compares whole packets.
 */
#include "settings/settingspacket.h"

#include <QtTest>

#include <cstring>

// The two datagrams against bytes laid out here by offset, independently of
// the builders.
namespace {

// The variable parts of one datagram; the signature, the 0xFF bytes and the code are filled in by
// layout.
struct Expected
{
    quint64 mac;
    QByteArray login; // UTF-8 bytes as the field holds them (at most 64)
    QByteArray password;
    QByteArray params; // empty for Reset
};

// The header is always 150 bytes: signature at 0–8, MAC at 9–14, six 0xFF bytes at 15–20, code at
// 21, login at 22–85 and password at 86–149. With params, the text follows at 150 and one zero
// byte ends it, so 100 bytes of params give 251 bytes. Login and password are cut to 64 bytes, and
// shorter ones keep the zeros the buffer started with.
QByteArray layout(const Expected &e, quint8 code, bool withParams)
{
    const int size = withParams ? 150 + e.params.size() + 1 : 150;
    QByteArray out(size, '\0');
    char *p = out.data();
    const unsigned char sig[9] = { 3, 4, 6, 3, 4, 6, 3, 4, 6 };
    std::memcpy(p, sig, 9);
    // The most significant byte comes first: k=0 shifts by 40, so 0x001A2B3C4D5E gives 00 1a 2b 3c
    // 4d 5e.
    for (int k = 0; k < 6; ++k)
        p[9 + k] = char((e.mac >> (8 * (5 - k))) & 0xFF);
    std::memset(p + 15, 0xFF, 6);
    p[21] = char(code);
    std::memcpy(p + 22, e.login.constData(), size_t(qMin(64, int(e.login.size()))));
    std::memcpy(p + 86, e.password.constData(), size_t(qMin(64, int(e.password.size()))));
    if (withParams)
        std::memcpy(p + 150, e.params.constData(), size_t(e.params.size()));
    return out;
}

// Forty letters from U+0430 upward, repeating after 32. Each is two bytes in UTF-8, so the text is
// 80 bytes, more than one 64-byte field holds.
QString cyrillic40()
{
    QString s;
    for (int i = 0; i < 40; ++i)
        s += QChar(0x0430 + i % 32);
    return s;
}

} // namespace

class TestSettingsPacket : public QObject
{
    Q_OBJECT
private slots:
    // Texts under 64 UTF-8 bytes are padded with zeros to exactly 64, a 64-byte text gets no
    // terminating zero, and longer texts come back uncut. For example, "пароль" is 12 bytes plus
    // 52 zeros.
    void padded64_data()
    {
        QTest::addColumn<QString>("text");
        QTest::addColumn<QByteArray>("expected");
        QTest::newRow("empty") << QString() << QByteArray(64, '\0');
        QTest::newRow("short") << "abc" << QByteArray("abc").append(61, '\0');
        QTest::newRow("63 bytes") << QString(63, 'x') << QByteArray(63, 'x').append('\0');
        QTest::newRow("64 bytes, no zero") << QString(64, 'x') << QByteArray(64, 'x');
        QTest::newRow("70 bytes unchanged") << QString(70, 'y') << QByteArray(70, 'y');
        QTest::newRow("two-byte letters")
            << QString::fromUtf8("пароль") << QByteArray("пароль").append(52, '\0');
        QTest::newRow("80 bytes unchanged") << cyrillic40() << cyrillic40().toUtf8();
    }
    void padded64()
    {
        QFETCH(QString, text);
        QFETCH(QByteArray, expected);
        QCOMPARE(SettingsPacket::toPadded64(text), expected);
    }

    // The current login and password go into the header fields, cut to 64 bytes. In the params, an
    // empty newUser falls back to the current login and an empty newPass to the current password,
    // as the usr= and psw= values of the rows show.
    void setParameters_data()
    {
        QTest::addColumn<QString>("user");
        QTest::addColumn<QString>("pass");
        QTest::addColumn<QString>("name");
        QTest::addColumn<bool>("gui");
        QTest::addColumn<QString>("newUser");
        QTest::addColumn<QString>("newPass");
        QTest::addColumn<QByteArray>("loginField");
        QTest::addColumn<QByteArray>("passwordField");
        QTest::addColumn<QByteArray>("params");

        const QByteArray a64(64, 'a');
        QTest::newRow("empty login, fallback")
            << QString() << "secret"
            << "Board" << false << QString() << QString() << QByteArray() << QByteArray("secret")
            << QByteArray("ip=192.168.1.10&sub=255.255.255.0&gw=192.168.1.1&lantrname=Board"
                          "&devicetype=RB&gui=0&usr=&psw=secret");
        QTest::newRow("64 ascii login, web on")
            << QString(a64) << "pw12"
            << "Board" << true << "newuser"
            << "newpass1" << a64 << QByteArray("pw12")
            << QByteArray("ip=192.168.1.10&sub=255.255.255.0&gw=192.168.1.1&lantrname=Board"
                          "&devicetype=RB&gui=1&usr=newuser&psw=newpass1");
        QTest::newRow("70 ascii login cut to 64")
            << QString(70, 'b') << "pw"
            << "Board" << false << "user1" << QString() << QByteArray(64, 'b') << QByteArray("pw")
            << QByteArray("ip=192.168.1.10&sub=255.255.255.0&gw=192.168.1.1&lantrname=Board"
                          "&devicetype=RB&gui=0&usr=user1&psw=pw");
        // 40 two-byte letters: the field takes the first 32 of them.
        QTest::newRow("40 cyrillic password")
            << "admin" << cyrillic40() << "Board" << false << QString() << "abcd"
            << QByteArray("admin") << cyrillic40().left(32).toUtf8()
            << (QByteArray("ip=192.168.1.10&sub=255.255.255.0&gw=192.168.1.1&lantrname=Board"
                           "&devicetype=RB&gui=0&usr=admin&psw=abcd"));
        // The name goes into the params as it was typed, with no escaping of & or non-ASCII
        // letters.
        QTest::newRow("ampersand and cyrillic name unescaped")
            << "admin"
            << "admin" << QString::fromUtf8("Щит & №1") << true << QString() << QString()
            << QByteArray("admin") << QByteArray("admin")
            << QByteArray("ip=192.168.1.10&sub=255.255.255.0&gw=192.168.1.1&lantrname=Щит & №1"
                          "&devicetype=RB&gui=1&usr=admin&psw=admin");
    }
    void setParameters()
    {
        QFETCH(QString, user);
        QFETCH(QString, pass);
        QFETCH(QString, name);
        QFETCH(bool, gui);
        QFETCH(QString, newUser);
        QFETCH(QString, newPass);
        QFETCH(QByteArray, loginField);
        QFETCH(QByteArray, passwordField);
        QFETCH(QByteArray, params);

        SettingsPacket::PageValues page;
        page.ip = "192.168.1.10";
        page.mask = "255.255.255.0";
        page.gate = "192.168.1.1";
        page.name = name;
        page.modelCode = "RB";
        page.gui = gui;
        page.newUser = newUser;
        page.newPass = newPass;
        const quint64 mac = 0x001A2B3C4D5Eull;
        // The record carries 64 option flags; only the first may be set, and it follows gui.
        const DeviceInfo rec = SettingsPacket::settingsRecord(page, user, pass, mac);
        QCOMPARE(rec.options.size(), 64);
        QCOMPARE(rec.options.first(), gui);
        QCOMPARE(rec.options.count(true), gui ? 1 : 0);

        // Code 1 marks this datagram, and its size is the 150-byte header plus the params plus one
        // terminator. The params never end in a zero, so the final zero is the only one after
        // them.
        const QByteArray packet = SettingsPacket::setParametersPacket(rec);
        QCOMPARE(packet, layout({ mac, loginField, passwordField, params }, 1, true));
        QCOMPARE(packet.size(), 151 + params.size());
        QCOMPARE(packet.mid(9, 6), QByteArray::fromHex("001a2b3c4d5e"));
        QCOMPARE(packet.at(packet.size() - 1), '\0');
        QVERIFY(packet.at(packet.size() - 2) != '\0');
    }

    // The 70-letter login is cut to 64, while the 64-letter password fills its field with no
    // terminator.
    void reset_data()
    {
        QTest::addColumn<QString>("login");
        QTest::addColumn<QString>("password");
        QTest::addColumn<QByteArray>("loginField");
        QTest::addColumn<QByteArray>("passwordField");
        QTest::newRow("typed") << "admin"
                               << "secret" << QByteArray("admin") << QByteArray("secret");
        QTest::newRow("empty") << QString() << QString() << QByteArray() << QByteArray();
        QTest::newRow("long") << QString(70, 'l') << QString(64, 'p') << QByteArray(64, 'l')
                              << QByteArray(64, 'p');
    }
    // The reset datagram is the header alone with code 3, so it is 150 bytes whatever the login
    // and password.
    void reset()
    {
        QFETCH(QString, login);
        QFETCH(QString, password);
        QFETCH(QByteArray, loginField);
        QFETCH(QByteArray, passwordField);
        const quint64 mac = 0xC0FFEE000102ull;
        const QByteArray packet = SettingsPacket::resetPacket(mac, login, password);
        QCOMPARE(packet.size(), 150);
        QCOMPARE(packet, layout({ mac, loginField, passwordField, {} }, 3, false));
    }
};

QTEST_GUILESS_MAIN(TestSettingsPacket)
#include "tst_settingspacket.moc"
