#pragma once

#include <QDialog>
#include <QString>

namespace Ui {
class ftpPass;
}

// Asks for the board's FTP password before a firmware upload. Created for
// one run and deleted by its caller; nothing is remembered between runs.
class ftpPass : public QDialog
{
    Q_OBJECT
public:
    explicit ftpPass(QWidget *parent = nullptr);
    ~ftpPass() override;

    // The text as typed: not trimmed, possibly empty.
    QString getPassword() const;

private:
    Ui::ftpPass *ui;
};
