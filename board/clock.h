#pragma once

#include <QtGlobal>

// Where the main window reads "now" for the reachability age rule, in ms
// since the epoch. A window may be given another clock, so that the
// 30000 ms limit can be checked without waiting.
class Clock
{
public:
    virtual ~Clock() = default;
    virtual qint64 nowMs() const;

    // The wall clock every window starts with.
    static const Clock &system();
};
