#include "support/csvfile.h"
#include "support/programmain.h"
#include "table/tabletext.h"

#include <QTemporaryDir>
#include <QtTest>

// Rows as text for other programs: what a spreadsheet and a real CSV reader
// make of them.
namespace {

// The rows as a CSV reader takes them back from a file.
QList<QStringList> readBack(const QByteArray &csv, QString *error)
{
    QTemporaryDir dir;
    const QString path = dir.filePath("rows.csv");
    QFile file(path);
    if (!file.open(QIODevice::WriteOnly) || file.write(csv) != csv.size()) {
        *error = QStringLiteral("cannot write ") + path;
        return {};
    }
    file.close();
    return readCsv(path, error);
}

const QStringList header { "Имя", "IP-адрес" };

} // namespace

class TestTableText : public QObject
{
    Q_OBJECT

private slots:
    void spreadsheetField_data()
    {
        QTest::addColumn<QString>("field");
        QTest::addColumn<QString>("safe");
        QTest::newRow("formula") << "=HYPERLINK(\"http://x\";\"y\")"
                                 << "'=HYPERLINK(\"http://x\";\"y\")";
        QTest::newRow("plus") << "+7 495"
                              << "'+7 495";
        QTest::newRow("minus") << "-1+1"
                               << "'-1+1";
        QTest::newRow("at") << "@SUM(A1)"
                            << "'@SUM(A1)";
        QTest::newRow("tab") << "\t=1"
                             << "'\t=1";
        QTest::newRow("carriage return") << "\r=1"
                                         << "'\r=1";
        QTest::newRow("plain") << "Насосная 2"
                               << "Насосная 2";
        QTest::newRow("inside") << "a=b+c"
                                << "a=b+c";
        QTest::newRow("empty") << ""
                               << "";
    }

    void spreadsheetField()
    {
        QFETCH(QString, field);
        QFETCH(QString, safe);
        QCOMPARE(tabletext::spreadsheetField(field), safe);
    }

    // What a spreadsheet pastes as columns: one line per row, one tab
    // between fields, none inside one.
    void tsv()
    {
        const QString text = tabletext::toTsv(
            header, { { "=1+2", "10.0.0.9" }, { "Щит\t2\nверх\r", "" }, { "Склад", "-" } });
        QCOMPARE(text,
                 QString("Имя\tIP-адрес\n"
                         "'=1+2\t10.0.0.9\n"
                         "Щит 2 верх \t\n"
                         "Склад\t'-\n"));
        QCOMPARE(tabletext::toTsv(header, {}), QString("Имя\tIP-адрес\n"));
    }

    // Every field as it went in, but for the apostrophe in front of what
    // would be a formula: quotes, separators and line breaks inside a field
    // included, the Cyrillic intact.
    void csvReadBack()
    {
        const QList<QStringList> rows {
            { "=1+2", "10.0.0.9" },
            { "Щит \"Север\"; корпус 2", "10.0.0.10" },
            { "две\r\nстроки", "" },
            { "@cmd", "+1" },
            { "", "ё" },
        };
        const QByteArray csv = tabletext::toCsv(header, rows);
        QVERIFY(csv.startsWith("\xEF\xBB\xBF\"Имя\";\"IP-адрес\"\r\n"));
        QString error;
        const QList<QStringList> back = readBack(csv, &error);
        QVERIFY2(error.isEmpty(), qPrintable(error));
        QCOMPARE(back.size(), 1 + rows.size());
        QCOMPARE(back[0], header);
        for (int r = 0; r < rows.size(); ++r) {
            QStringList expected;
            for (const QString &f : rows[r])
                expected << tabletext::spreadsheetField(f);
            QCOMPARE(back[r + 1], expected);
        }
        QCOMPARE(back[1][0], QString("'=1+2"));
        QCOMPARE(back[2][0], QString("Щит \"Север\"; корпус 2"));
    }
};

LT_PROGRAM_GUILESS_TEST_MAIN(TestTableText)
#include "tst_tabletext.moc"
