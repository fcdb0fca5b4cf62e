#include "app/startup.h"

#include "app/eventdispatcher.h"

#include <QByteArray>
#include <QCoreApplication>
#include <QDebug>
#include <QFileInfo>
#include <QStringList>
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
    const rlim_t wanted = qMin(files.rlim_max, enough);
    if (files.rlim_cur >= wanted)
        return;
    const rlim_t before = files.rlim_cur;
    files.rlim_cur = wanted;
    if (setrlimit(RLIMIT_NOFILE, &files) != 0)
        qDebug() << "open files limit stays" << quint64(before) << ":" << std::strerror(errno);
}

bool gtkThemeExpected(const ThemeContext &context)
{
    if (!context.gtkPluginInstalled)
        return false;
    if (!context.platformTheme.isEmpty())
        return context.platformTheme.startsWith(QLatin1String("gtk"), Qt::CaseInsensitive);
    // Only the desktop platforms take their theme from the desktop session.
    const QString platform = context.platform.section(QLatin1Char(':'), 0, 0);
    if (!platform.isEmpty() && platform != QLatin1String("xcb") &&
        !platform.startsWith(QLatin1String("wayland")))
        return false;
    static const QStringList gtkDesktops { QStringLiteral("GNOME"), QStringLiteral("X-CINNAMON"),
                                           QStringLiteral("UNITY"), QStringLiteral("MATE"),
                                           QStringLiteral("XFCE"),  QStringLiteral("LXDE") };
    const QStringList names = context.desktop.toUpper().split(QLatin1Char(':'));
    for (const QString &name : names) {
        if (gtkDesktops.contains(name))
            return true;
    }
    return false;
}

namespace {

QString argument(int argc, char **argv, const char *option, const char *variable)
{
    for (int i = 1; i + 1 < argc; ++i) {
        if (std::strcmp(argv[i], option) == 0 ||
            (argv[i][0] == '-' && std::strcmp(argv[i] + 1, option) == 0))
            return QString::fromLocal8Bit(argv[i + 1]);
    }
    return qEnvironmentVariable(variable);
}

bool gtkPluginInstalled()
{
    const QStringList paths = QCoreApplication::libraryPaths();
    for (const QString &path : paths) {
        if (QFileInfo::exists(path + QLatin1String("/platformthemes/libqgtk3.so")))
            return true;
    }
    return false;
}

} // namespace

void chooseEventDispatcher(int argc, char **argv)
{
    ThemeContext context;
    context.platform = argument(argc, argv, "-platform", "QT_QPA_PLATFORM");
    context.platformTheme = argument(argc, argv, "-platformtheme", "QT_QPA_PLATFORMTHEME");
    context.desktop = qEnvironmentVariable("XDG_CURRENT_DESKTOP");
    context.gtkPluginInstalled = gtkPluginInstalled();
    // The platform makes its GLib dispatcher unless told otherwise.
    if (!gtkThemeExpected(context))
        qputenv("QT_NO_GLIB", "1");
    auto *dispatcher = new EpollEventDispatcher;
    if (dispatcher->isValid())
        QCoreApplication::setEventDispatcher(dispatcher); // the application takes it
    else
        delete dispatcher;
}
