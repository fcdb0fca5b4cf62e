#pragma once

#include <QtGlobal>

// Start-up steps for a large site, to run before the QApplication exists.
// They are the Linux speed-ups (the CMake option LINKTUNE_EPOLL, on by default
// on Linux); in a build without them both steps do nothing and Qt's own event
// dispatcher serves.

// Every known board holds a probe socket of its own, so a large site needs
// more descriptors than a desktop session's usual soft limit of 1024: the soft
// limit is raised towards the hard one.
void raiseOpenFilesLimit();

// Qt's event dispatchers cost the GUI thread in proportion to the number of
// sockets at every wake-up (and GLib's again whenever a notifier comes or
// goes), which with thousands of probe sockets is more than a whole discovery
// cycle may cost. The program's epoll dispatcher takes the sockets and wraps
// the dispatcher the platform makes as usual, GLib's or Qt's Unix one.
void installEventDispatcher();

// The soft open-files limit now in force, for the debug output; -1 in a build
// without the steps above, which does not read it.
qint64 openFilesLimit();
