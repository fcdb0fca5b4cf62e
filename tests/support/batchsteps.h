#pragma once

#include <QString>

class BatchWindow;
class ftpPass;

// What a person does in the batch window, from inside the modal dialogs it
// opens (ModalScript). Each fails the running test when the dialog does not
// come (see QTest::currentTestFailed()).
namespace batchsteps {

// Types password into the prompt and presses "Ок".
void typePassword(ftpPass *prompt, const QString &password);
// "Выбрать файл", then path in the file dialog.
void chooseArchive(BatchWindow &w, const QString &path);
// "Начать", the mixed-model question answered "Загрузить" where it comes,
// and password.
void start(BatchWindow &w, const QString &password, bool modelsQuestion = false);
// "Повторить" with password.
void retry(BatchWindow &w, const QString &password);
// The text of a cell of the window's table.
QString cell(BatchWindow &w, int row, int column);
// The state column of every row, top to bottom.
QStringList states(BatchWindow &w);

} // namespace batchsteps
