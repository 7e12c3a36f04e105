#include "app/application_lock.h"

#include "platform/file_lock.h"
#include "platform/paths.h"
#include "platform/private_files.h"


#include <optional>

namespace ostrel {

namespace {
// Deliberately process-wide and never released: the lock must last exactly as long as the
// process, whatever the main window's objects do.
std::optional<ExclusiveFileLock> g_applicationLock;
} // namespace

ApplicationLockState acquireApplicationLock() {
    if (g_applicationLock && g_applicationLock->isHeld()) return ApplicationLockState::held;

    const QString folder = storeFolder();
    if (!ensurePrivateFolder(folder)) return ApplicationLockState::unavailable;
    auto lock = ExclusiveFileLock::tryAcquire(joinPath(folder, QStringLiteral("ostreldesk.lock")));
    switch (lock.status()) {
    case ExclusiveFileLock::Status::acquired:
        g_applicationLock.emplace(std::move(lock));
        return ApplicationLockState::held;
    case ExclusiveFileLock::Status::heldElsewhere:
        return ApplicationLockState::heldByAnotherProcess;
    case ExclusiveFileLock::Status::unavailable:
        break;
    }
    return ApplicationLockState::unavailable;
}

} // namespace ostrel
