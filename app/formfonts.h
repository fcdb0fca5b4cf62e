#pragma once

// The forms place every widget by fixed pixels, drawn for the Windows dialog
// font (8 pt, a narrow face) and Verdana. Debian's default face is wider and
// larger, so labels, tabs and status texts would be cut short there. Where the
// narrow Liberation face is installed, use it in their place; elsewhere this
// changes nothing.
void useFormFonts();
