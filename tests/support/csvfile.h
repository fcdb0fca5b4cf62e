#pragma once

#include <QList>
#include <QString>
#include <QStringList>

// A CSV file as a real CSV reader takes it: Python's csv module (Debian's
// /usr/bin/python3), with the ";" of a Russian desktop and the byte order
// mark taken off as Excel does. Empty, with the reason in error, when it
// cannot be read.
QList<QStringList> readCsv(const QString &path, QString *error);
