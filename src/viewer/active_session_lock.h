#pragma once
// At most one session window per remote device for this user: one locked file per device ID.

#include "platform/file_lock.h"

#include <QString>

#include <memory>

namespace ostrel {

// Static, synchronous, any thread. The lock file is "active_sessions/{id}.lock" in the store
// folder; its contents are never read or written and it is never deleted. The operating system
// drops the lock when the holder's process ends, so a crashed window never blocks later ones.
class ActiveSessionLock {
public:
    using Handle = std::unique_ptr<ExclusiveFileLock>;

    static QString lockFile(const QString &id);
    // The held lock, or null when another holder has it or the file cannot be opened.
    static Handle acquire(const QString &id);
    // True when another holder has the lock; never creates the file.
    static bool isHeld(const QString &id);
    // Unlocks and closes; a null or already released handle is allowed.
    static void release(Handle &handle);

    ActiveSessionLock() = delete;
};

} // namespace ostrel
