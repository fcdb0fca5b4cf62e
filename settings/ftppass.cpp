/*
 * Builds the password dialog from its form and wires OK to accept and Cancel to reject.
 * getPassword returns the typed text from the form's field.
 */
#include "settings/ftppass.h"

#include "ui_ftppass.h"

ftpPass::ftpPass(QWidget *parent)
    : QDialog(parent)
    , ui(new Ui::ftpPass)
{
    ui->setupUi(this);
    setWindowTitle(QStringLiteral("Введите пароль"));
    connect(ui->ok, &QPushButton::clicked, this, &QDialog::accept);
    connect(ui->cancel, &QPushButton::clicked, this, &QDialog::reject);
}

ftpPass::~ftpPass()
{
    delete ui;
}

QString ftpPass::getPassword() const
{
    return ui->pass->text();
}
