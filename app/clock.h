#pragma once

#include <QtGlobal>

// "now" for the reachability age rule, in ms since the epoch. Tests freeze it
// so that the 30000 ms limit can be checked without waiting.
namespace Clock {
qint64 nowMs();
// Freezes nowMs() at ms until release() is called.
void freezeAt(qint64 ms);
void release();
} // namespace Clock
