// Maps the 64-bit handles given to callers to the objects behind them. A handle is a counter, never
// a pointer, so a stale or made-up handle is refused instead of dereferenced; a handle is never
// reused within a load of the library.
//
// Thread-safe. An object stays alive while a call that looked it up still uses it, even if another
// thread destroys the handle meanwhile.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <unordered_map>

namespace ostrel::native {

template <typename T>
class HandleRegistry {
public:
    std::int64_t add(std::shared_ptr<T> object)
    {
        std::lock_guard lock(m_mutex);
        const std::int64_t handle = ++m_last;
        m_objects.emplace(handle, std::move(object));
        return handle;
    }

    std::shared_ptr<T> find(std::int64_t handle) const
    {
        std::lock_guard lock(m_mutex);
        const auto it = m_objects.find(handle);
        return it == m_objects.end() ? nullptr : it->second;
    }

    void remove(std::int64_t handle)
    {
        std::shared_ptr<T> doomed; // destroyed outside the lock: codec teardown can take a while
        std::lock_guard lock(m_mutex);
        if (const auto it = m_objects.find(handle); it != m_objects.end()) {
            doomed = std::move(it->second);
            m_objects.erase(it);
        }
    }

private:
    mutable std::mutex m_mutex;
    std::int64_t m_last = 0;
    std::unordered_map<std::int64_t, std::shared_ptr<T>> m_objects;
};

} // namespace ostrel::native
