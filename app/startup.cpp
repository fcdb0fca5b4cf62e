/*
 * Gathers the program's start-up steps: Qt's high-dpi attributes, Qt's Russian translation and the
 * names QSettings files its data under. With LINKTUNE_EPOLL set it also raises the open-files soft
 * limit, installs the epoll event dispatcher and reads the limit back; without it those three do
 * nothing or return -1.
 */
#include "app/startup.h"

#include <QCoreApplication>
#include <QDebug>
#include <QGuiApplication>
#include <QLibraryInfo>
#include <QTranslator>

void enableHighDpiScaling()
{
    QCoreApplication::setAttribute(Qt::AA_EnableHighDpiScaling);
    QCoreApplication::setAttribute(Qt::AA_UseHighDpiPixmaps);
    QGuiApplication::setHighDpiScaleFactorRoundingPolicy(
        Qt::HighDpiScaleFactorRoundingPolicy::PassThrough);
}

void useQtTranslation()
{
    installQtTranslation(QLibraryInfo::location(QLibraryInfo::TranslationsPath));
}

bool installQtTranslation(const QString &folder)
{
    const QString name = QStringLiteral("qtbase_ru");
    // Parented to the application instance so it lives as long as the application, which must
    // already exist; on a failed load or install it is deleted here instead.
    auto *translator = new QTranslator(QCoreApplication::instance());
    if (!translator->load(name, folder) || !QCoreApplication::installTranslator(translator)) {
        qDebug() << "no Qt translation" << name << "in" << folder
                 << ": Qt's own texts stay English";
        delete translator;
        return false;
    }
    return true;
}

void setApplicationNames()
{
    QCoreApplication::setOrganizationName(QStringLiteral("linktune"));
    QCoreApplication::setApplicationName(QStringLiteral("linktune"));
}

#if LINKTUNE_EPOLL

#include "app/eventdispatcher.h"

#include <QtGlobal>

#include <cerrno>
#include <cstring>
#include <sys/resource.h>

void raiseOpenFilesLimit()
{
    // Enough for tens of thousands of boards; a huge limit only slows code
    // that walks every descriptor.
    const rlim_t enough = 65536;
    rlimit files {};
    if (getrlimit(RLIMIT_NOFILE, &files) != 0)
        return;
    // Capped by the hard limit: a hard limit of 4096 gives 4096, one of 1048576 gives 65536.
    const rlim_t wanted = qMin(files.rlim_max, enough);
    if (files.rlim_cur >= wanted)
        return;
    const rlim_t before = files.rlim_cur;
    files.rlim_cur = wanted;
    if (setrlimit(RLIMIT_NOFILE, &files) != 0)
        qDebug() << "open files limit stays" << quint64(before) << ":" << std::strerror(errno);
}

void installEventDispatcher()
{
    auto *dispatcher = new EpollEventDispatcher;
    // An invalid dispatcher is deleted and Qt makes its usual one.
    if (dispatcher->isValid()) {
        QCoreApplication::setEventDispatcher(dispatcher); // the application takes it
        return;
    }
    qWarning("no epoll set: Qt's own event dispatcher serves");
    delete dispatcher;
}

qint64 openFilesLimit()
{
    rlimit files {};
    // An unlimited soft limit reads as -1, as does a failed read.
    if (getrlimit(RLIMIT_NOFILE, &files) != 0 || files.rlim_cur == RLIM_INFINITY)
        return -1;
    return qint64(files.rlim_cur);
}

#else

void raiseOpenFilesLimit() { }

void installEventDispatcher() { }

qint64 openFilesLimit()
{
    return -1;
}

#endif
