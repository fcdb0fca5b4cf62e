#pragma once

#include "batch/batchjob.h"

#include <QString>
#include <QStringList>

// What the rows of a firmware batch say, in plain Russian.
namespace batchtext {

// The state column: "в очереди", "загрузка 37%", "обновлено до 1.52",
// "ошибка: неверный пароль FTP", ...
QString stateText(const BatchJob &job);

// The columns of the result table, and one row of it as text (the progress
// as a percentage, empty where the row has no bar).
enum Column { NameColumn, MacColumn, IpColumn, VersionColumn, ProgressColumn, StateColumn };
QStringList header();
QStringList rowTexts(const BatchJob &job);
// Whether a row shows a progress bar: while uploading and after.
bool showsProgress(const BatchJob &job);

// A time-out as the rows give it: "180 с", "1,5 с".
QString seconds(int ms);

} // namespace batchtext
