// PlayFileStem: time-of-day file stems that stay distinct within this process.
#include "PlayFileStem.h"

#include <QMutex>
#include <QMutexLocker>
#include <QTime>

#include <algorithm>
#include <deque>

namespace {

// Only the most recent stems are remembered: a collision needs two requests in one millisecond,
// and the same time of day on a later day may reuse a stem, replacing that day's files.
const size_t kRemembered = 64;

QMutex g_lock;
std::deque<QString> g_recent; // guarded by g_lock

} // namespace

QString PlayFileStem::reserve(const QTime &time)
{
    const QString stamp = time.toString(QStringLiteral("hhmmsszzz"));
    QMutexLocker locker(&g_lock);
    QString stem = stamp;
    for (int n = 1; std::find(g_recent.begin(), g_recent.end(), stem) != g_recent.end(); ++n)
        stem = stamp + QLatin1Char('-') + QString::number(n);
    g_recent.push_back(stem);
    if (g_recent.size() > kRemembered)
        g_recent.pop_front();
    return stem;
}
