// PlayFileStem: time-of-day file stems that stay distinct within this process.
#include "PlayFileStem.h"


#include <algorithm>
#include <cstdio>
#include <ctime>
#include <deque>
#include <mutex>

namespace {

// Only the most recent stamps are remembered: a collision needs two requests in one millisecond,
// and the same time of day on a later day may reuse a stem, replacing that day's files.
const size_t kRemembered = 64;

struct RecentStamp
{
    QString stamp;
    int nextSuffix;
};

std::mutex g_lock; // a standard mutex, so that ThreadSanitizer sees what it guards
std::deque<RecentStamp> g_recent; // guarded by g_lock

} // namespace

QString PlayFileStem::stamp(int hour, int minute, int second, int millisecond)
{
    char digits[16];
    std::snprintf(digits, sizeof(digits), "%02d%02d%02d%03d", hour % 100, minute % 100, second % 100,
                  millisecond % 1000);
    return QString::fromLatin1(digits);
}

QString PlayFileStem::stampNow()
{
    timespec now = {};
    ::clock_gettime(CLOCK_REALTIME, &now);
    tm local = {};
    if (!::localtime_r(&now.tv_sec, &local))
        ::gmtime_r(&now.tv_sec, &local);
    // A leap second (tm_sec 60) keeps the stamp at nine digits.
    return stamp(local.tm_hour, local.tm_min, std::min(local.tm_sec, 59), int(now.tv_nsec / 1000000));
}

QString PlayFileStem::reserve()
{
    return reserve(stampNow());
}

QString PlayFileStem::reserve(const QString &stamp)
{
    std::lock_guard<std::mutex> lock(g_lock);
    const auto recent = std::find_if(g_recent.begin(), g_recent.end(),
                                     [&stamp](const RecentStamp &entry) { return entry.stamp == stamp; });
    if (recent != g_recent.end())
        return stamp + QLatin1Char('-') + QString::number(recent->nextSuffix++);
    g_recent.push_back(RecentStamp{stamp, 1});
    if (g_recent.size() > kRemembered)
        g_recent.pop_front();
    return stamp;
}
