#pragma once

#include <QList>
#include <QString>
#include <QtGlobal>

// Reachability of a board as the status column shows it.
enum DeviceState : quint8 {
    Unreachable = 0,
    Reachable = 1,
    Rebooting = 2,
};

// One board as it last reported itself, plus the main window's reachability
// bookkeeping. A plain value type, copied freely.
struct DeviceInfo
{
    QString ip;
    QString mask;
    QString gate;
    QString httpPort;
    QString mdbPort;
    QString name;
    QString devicetype; // model name in the table, type code in a settings packet
    QList<bool> options; // first flag: web interface switch
    QString newPass;
    QString newUser;
    QString pass;
    QString user;
    quint64 macNum = 0;
    qint64 lastSeen = 0; // ms since the epoch, 0 = never
    quint8 state = Unreachable;
    QString macText;
    QString version;
    bool valid = false;
    bool gui = false;
};
