/*
 * Routes Qt's message output through one static handler that appends each message to the newest
 * capture. Captures form a stack linked through outer, guarded by a file-wide mutex, and each
 * capture has its own mutex for its lines.
 */
#include "support/debugcapture.h"

#include <QMutexLocker>

namespace {

QMutex activeMutex;
DebugCapture *active = nullptr;

} // namespace

DebugCapture::DebugCapture(Kinds which)
    : kinds(which)
{
    QMutexLocker lock(&activeMutex);
    outer = active;
    active = this;
    previous = qInstallMessageHandler(&DebugCapture::handle);
}

DebugCapture::~DebugCapture()
{
    stop();
}

void DebugCapture::stop()
{
    QMutexLocker lock(&activeMutex);
    if (!running)
        return;
    // Clearing running first makes any later stop, including the one from the destructor, do
    // nothing.
    running = false;
    Q_ASSERT(active == this); // stopped in the reverse order of starting
    active = outer;
    qInstallMessageHandler(previous);
}

void DebugCapture::clear()
{
    QMutexLocker lock(&mutex);
    captured.clear();
}

QStringList DebugCapture::lines() const
{
    QMutexLocker lock(&mutex);
    return captured;
}

QString DebugCapture::joined() const
{
    return lines().join(QLatin1Char('\n'));
}

QStringList DebugCapture::containing(const QString &needle) const
{
    QStringList hits;
    for (const QString &m : lines()) {
        if (m.contains(needle))
            hits << m;
    }
    return hits;
}

void DebugCapture::handle(QtMsgType type, const QMessageLogContext &context, const QString &msg)
{
    QtMessageHandler next = nullptr;
    {
        QMutexLocker lock(&activeMutex);
        if (!active)
            return;
        // DebugOnly keeps only QtDebugMsg. The message goes on to the earlier handler either way.
        if (active->kinds == AllMessages || type == QtDebugMsg) {
            QMutexLocker own(&active->mutex);
            active->captured << msg;
        }
        next = active->previous;
    }
    // The earlier handler is called only after activeMutex is released, so it never runs while
    // that lock is held.
    if (next)
        next(type, context, msg);
}
