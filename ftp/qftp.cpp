#include "ftp/qftp.h"

QFtp::QFtp(QObject *parent)
    : QObject(parent)
{
}

QFtp::~QFtp() = default;

void QFtp::setTimeoutsForTesting(int, int) { }
int QFtp::connectToHost(const QString &, quint16) { return 0; }
int QFtp::login(const QString &, const QString &) { return 0; }
int QFtp::put(const QByteArray &, const QString &, TransferType) { return 0; }
int QFtp::close() { return 0; }
void QFtp::abort() { }
