// PlayFileStem: names the playlist and subtitle files of one Play request.
#ifndef PLAYFILESTEM_H
#define PLAYFILESTEM_H

#include <QString>

class PlayFileStem
{
public:
    // The local time of day now as "hhmmsszzz": always nine digits. Any thread: the clock and the
    // local-time conversion used are both thread-safe.
    static QString stampNow();
    // The nine digits of a time of day.
    static QString stamp(int hour, int minute, int second, int millisecond);

    // A stem for a request handled now: its stamp, and when an earlier request of this process took
    // the same stem, "-1", "-2" ... appended, so that requests handled in the same millisecond (one
    // per agent) never share a file. Any thread.
    static QString reserve();
    static QString reserve(const QString &stamp);
};

#endif // PLAYFILESTEM_H
