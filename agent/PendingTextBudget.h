// PendingTextBudget: the one bound on request text held over all connections of the process, so
// that many connections with unfinished requests cannot exhaust memory together.
#ifndef PENDINGTEXTBUDGET_H
#define PENDINGTEXTBUDGET_H

#include <cstddef>

class PendingTextBudget
{
public:
    static const size_t Limit = 64 * 1024 * 1024;

    // Counts bytes against the bound; false (and nothing counted) when they would pass it. Any thread.
    static bool reserve(size_t bytes);
    static void release(size_t bytes);
    static size_t used();
};

#endif // PENDINGTEXTBUDGET_H
