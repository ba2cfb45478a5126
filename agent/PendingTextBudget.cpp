// PendingTextBudget: a process-wide counter shared by the agent threads of both ports.
#include "PendingTextBudget.h"

#include <atomic>

namespace {

std::atomic<size_t> g_used{0};

} // namespace

bool PendingTextBudget::reserve(size_t bytes)
{
    size_t used = g_used.load(std::memory_order_relaxed);
    do {
        if (bytes > Limit - used)
            return false;
    } while (!g_used.compare_exchange_weak(used, used + bytes, std::memory_order_relaxed));
    return true;
}

void PendingTextBudget::release(size_t bytes)
{
    g_used.fetch_sub(bytes, std::memory_order_relaxed);
}

size_t PendingTextBudget::used()
{
    return g_used.load(std::memory_order_relaxed);
}
