#include "board/clock.h"

#include <QDateTime>

qint64 Clock::nowMs() const
{
    // The same number as currentDateTime().toMSecsSinceEpoch(), without the
    // time-zone lookup that local time costs on every call.
    return QDateTime::currentMSecsSinceEpoch();
}

const Clock &Clock::system()
{
    static const Clock wall;
    return wall;
}
