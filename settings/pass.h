#pragma once

#include <QDialog>
#include <QString>

class Ui_pass;

// Asks for the board's current login and password before a packet is built.
// Checks nothing: it only hands back what was typed.
class pass : public QDialog
{
    Q_OBJECT

public:
    explicit pass(QWidget *parent = nullptr);
    ~pass() override;

    QString getLogin() const;
    QString getPassword() const;

public slots:
    void check();

private:
    Ui_pass *ui;
};
