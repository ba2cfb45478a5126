// PlayFileStem: names the playlist and subtitle files of one Play request.
#ifndef PLAYFILESTEM_H
#define PLAYFILESTEM_H

#include <QString>

class QTime;

class PlayFileStem
{
public:
    // The time of day as "hhmmsszzz"; when an earlier request of this process took the same stem,
    // "-1", "-2" ... is appended, so that requests handled in the same millisecond (one per agent)
    // never share a file. Any thread.
    static QString reserve(const QTime &time);
};

#endif // PLAYFILESTEM_H
