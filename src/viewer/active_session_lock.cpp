#include "viewer/active_session_lock.h"

#include "core/connection_history_store.h"
#include "platform/paths.h"
#include "platform/private_files.h"

#include <QFileInfo>

namespace ostrel {

QString ActiveSessionLock::lockFile(const QString &id)
{
    return joinPath(joinPath(ConnectionHistoryStore::defaultDirectory(), QStringLiteral("active_sessions")),
                    id + QStringLiteral(".lock"));
}

ActiveSessionLock::Handle ActiveSessionLock::acquire(const QString &id)
{
    const QString path = lockFile(id);
    if (!ensurePrivateFolder(ConnectionHistoryStore::defaultDirectory()) ||
        !ensurePrivateFolder(QFileInfo(path).absolutePath()))
        return nullptr;
    auto lock = std::make_unique<ExclusiveFileLock>(ExclusiveFileLock::tryAcquire(path));
    if (!lock->isHeld())
        return nullptr;
    return lock;
}

bool ActiveSessionLock::isHeld(const QString &id)
{
    const QString path = lockFile(id);
    if (!QFileInfo::exists(path))
        return false;
    ExclusiveFileLock probe = ExclusiveFileLock::tryAcquire(path);
    // A file that cannot even be opened counts as held, as a lock taken elsewhere does: the main
    // window must not start a second window on a guess.
    return !probe.isHeld();
}

void ActiveSessionLock::release(Handle &handle)
{
    if (handle)
        handle->release();
    handle.reset();
}

} // namespace ostrel
