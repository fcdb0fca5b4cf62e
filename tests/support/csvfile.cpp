#include "support/csvfile.h"

#include "support/privatenet.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QProcess>

// Hands the file to the system Python's csv reader, which prints the rows as a JSON array of
// string arrays, and rebuilds them as a list of string lists.
QList<QStringList> readCsv(const QString &path, QString *error)
{
    QProcess python;
    python.start(privatenet::systemPython(),
                 { QStringLiteral("-c"),
                   QStringLiteral("import csv, json, sys\n"
                                  "with open(sys.argv[1], encoding='utf-8-sig', newline='') as f:\n"
                                  "    print(json.dumps(list(csv.reader(f, delimiter=';', "
                                  "strict=True))))\n"),
                   path });
    // A run that outlasts 20 seconds, crashes or exits non-zero (for instance on a malformed row
    // under strict mode) yields no rows, with Python's stderr in error. error must therefore point
    // to a string.
    if (!python.waitForFinished(20000) || python.exitStatus() != QProcess::NormalExit ||
        python.exitCode() != 0) {
        *error = QStringLiteral("python: ") + QString::fromUtf8(python.readAllStandardError());
        return {};
    }
    QList<QStringList> rows;
    const QJsonArray lines = QJsonDocument::fromJson(python.readAllStandardOutput()).array();
    for (const QJsonValue &line : lines) {
        QStringList fields;
        const QJsonArray values = line.toArray();
        for (const QJsonValue &f : values)
            fields << f.toString();
        rows << fields;
    }
    return rows;
}
