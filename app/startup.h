#pragma once

#include <QString>

// Start-up steps that must run before the QApplication exists.

// Every known board holds a probe socket of its own, so a large site needs
// more descriptors than a desktop session's usual soft limit of 1024: the soft
// limit is raised towards the hard one.
void raiseOpenFilesLimit();

// Where Qt will look for its platform theme, as the environment and the
// command line tell it.
struct ThemeContext
{
    QString platform; // -platform or QT_QPA_PLATFORM; empty: the desktop's own
    QString platformTheme; // -platformtheme or QT_QPA_PLATFORMTHEME
    QString desktop; // XDG_CURRENT_DESKTOP, ':'-separated
    bool gtkPluginInstalled = false; // platformthemes/libqgtk3.so in a plugin path
};

// Whether Qt will load its GTK platform theme, whose native file dialog runs
// on the GLib main loop.
bool gtkThemeExpected(const ThemeContext &context);

// Qt's event dispatchers cost the GUI thread in proportion to the number of
// sockets at every wake-up (and GLib's again whenever a notifier comes or
// goes), which with thousands of probe sockets is more than a whole discovery
// cycle may cost. The program's epoll dispatcher takes the sockets; the
// platform's own dispatcher, which it wraps, waits on the GLib main loop only
// where the GTK theme and its native file dialog need it (QT_NO_GLIB is set
// otherwise).
void chooseEventDispatcher(int argc, char **argv);
