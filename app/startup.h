#pragma once

#include <QtGlobal>

class QString;

// Start-up steps, to run before the QApplication exists but for the
// translation, which needs it. The two for a large
// site are the Linux speed-ups (the CMake option LINKTUNE_EPOLL, on by default
// on Linux); in a build without them they do nothing and Qt's own event
// dispatcher serves.

// The forms place every widget by fixed pixels drawn at 96 dpi, so on a denser
// screen the whole window is scaled by the screen's exact factor: 1.5 at
// 144 dpi, 1.25 at 120 dpi. Rounding that factor to a whole number makes Qt
// give the fonts the rest (144 dpi at a factor of 1), which no longer fit
// their fixed boxes, or shrinks them (72 dpi at a factor of 2). Passing it
// through keeps the fonts at 96 dpi, the size the forms were drawn for. Icons
// are drawn from their full-size images at the screen's own density.
void enableHighDpiScaling();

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

// Qt's own texts (the file dialog's, an input field's context menu) in
// Russian, like every text of the program's own: Qt's translation qtbase_ru
// from Qt's translations folder (Debian's qttranslations5-l10n). To run once
// the application exists. Without the file those texts stay English and the
// program runs on; the debug output says so.
void useQtTranslation();
// The same from folder: false, and nothing installed, where it lacks the file.
bool installQtTranslation(const QString &folder);
// The names QSettings files what the program keeps between runs under
// (on Linux ~/.config/linktune/linktune.conf).
void setApplicationNames();

// The soft open-files limit now in force, for the debug output; -1 in a build
// without the steps above, which does not read it.
qint64 openFilesLimit();
