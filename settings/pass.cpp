/*
 * Builds the login dialog from its form. OK goes through check, which accepts at once, and the two
 * getters read the typed login and password.
 */
#include "settings/pass.h"

#include "ui_pass.h"

pass::pass(QWidget *parent)
    : QDialog(parent)
    , ui(new Ui_pass)
{
    ui->setupUi(this);
    connect(ui->ok, &QPushButton::clicked, this, &pass::check);
    connect(ui->cancel, &QPushButton::clicked, this, &QDialog::reject);
}

pass::~pass()
{
    delete ui;
}

QString pass::getLogin() const
{
    return ui->user->text();
}

QString pass::getPassword() const
{
    return ui->pass_2->text();
}

void pass::check()
{
    accept();
}
