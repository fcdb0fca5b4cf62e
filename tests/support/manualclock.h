#pragma once

#include "board/clock.h"

// A clock that stands still until the test moves it.
class ManualClock : public Clock
{
public:
    explicit ManualClock(qint64 startMs = 0)
        : ms(startMs)
    {
    }
    qint64 nowMs() const override { return ms; }
    qint64 ms;
};
