#include "app/clock.h"

#include <QDateTime>

namespace {
bool frozen = false;
qint64 frozenMs = 0;
} // namespace

namespace Clock {

qint64 nowMs()
{
    if (frozen)
        return frozenMs;
    // The same number as currentDateTime().toMSecsSinceEpoch(), without the
    // time-zone lookup that local time costs on every call.
    return QDateTime::currentMSecsSinceEpoch();
}

void freezeAt(qint64 ms)
{
    frozen = true;
    frozenMs = ms;
}

void release()
{
    frozen = false;
}

} // namespace Clock
