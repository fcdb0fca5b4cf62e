#pragma once

#include <QStringList>

class QTableView;
class QWidget;

// Whether the fixed-size widgets of a form show their texts whole, with the
// fonts and on the screen the test runs with. Each check returns one line per
// fault (the widget, its text, what it needs and what it has), empty when
// everything fits.
namespace formcheck {

// Every label, button and group box of form and its children is wide enough
// for each line of its text (buttons and group boxes need a few pixels of
// frame on each side) and tall enough for its lines. Rich text is left to
// outside().
QStringList textsCut(QWidget *form);

// Of a shown form: every widget that shows lies wholly inside each widget
// above it, up to the window. A label counts by the text it holds, any other
// widget as a whole. A tab widget and its pages may reach out to the right
// (the settings dialog's is wider than the dialog by design); what they hold
// may not. Checks the current page of a tab widget only.
QStringList outside(QWidget *form);

// Of a shown tab widget's tab bar: every tab is wide enough for its text and
// lies inside the bar (no elided text, no scrolling).
QStringList tabsCut(QWidget *form);

// Of a shown table: every header section is at least as large as its text
// with the header's margins, and every cell with a text as large as the
// text with the cell's margins, so the view elides nothing.
QStringList tableCut(QTableView *table);

// Of a shown frame, as the screen shows it: each of its four sides has a line
// darker than the window and the frame's base colours (a frame line) in the
// outermost device pixels, so that none is covered by what the frame holds.
QStringList frameLinesMissing(QWidget *frame);

} // namespace formcheck
