#include "settings/editor.h"

// The firmware page: choosing and checking the archive, the FTP upload and
// its log. Placeholders until the page is built.

void editor::blockUpdateButtons(bool on)
{
    Q_UNUSED(on)
}

void editor::chooseFile() { }

void editor::updateVersion() { }

void editor::ftpError(int n)
{
    Q_UNUSED(n)
}

void editor::ftpCommand(int n)
{
    Q_UNUSED(n)
}
