// ProcessIdentity: tells one process apart from a later one that got the same process id.
#ifndef PROCESSIDENTITY_H
#define PROCESSIDENTITY_H

#include <QtGlobal>

class ProcessIdentity
{
public:
    // The start time of the process with this id, in a unit fixed by the platform (clock ticks
    // since boot on Linux, microseconds since the epoch on macOS); 0 when no such process runs,
    // also when it has ended and only waits to be reaped.
    // Two processes that held the same id one after the other have different start times.
    static quint64 startTime(qint64 pid);
};

#endif // PROCESSIDENTITY_H
