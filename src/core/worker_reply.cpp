/*
 * Counts live worker threads under a mutex; each end wakes the waiters, who recheck for zero until
 * their limit passes.
 */
#include "core/worker_reply.h"

namespace ostrel {

void LiveWorkerCount::added()
{
    std::lock_guard lock(m_mutex);
    ++m_count;
}

void LiveWorkerCount::ended()
{
    std::lock_guard lock(m_mutex);
    --m_count;
    m_changed.notify_all();
}

bool LiveWorkerCount::waitUntilNone(std::chrono::milliseconds limit)
{
    std::unique_lock lock(m_mutex);
    return m_changed.wait_for(lock, limit, [&] { return m_count == 0; });
}

} // namespace ostrel
