#pragma once
// An exclusive, non-blocking lock on a whole file, held for as long as the object lives.

#include <QString>
#include <QtGlobal>

namespace ostrel {

// Any thread, but one owner at a time. The lock belongs to the open file, not to the process:
// a second attempt on the same path fails even from the same process, and the descriptor is
// not inherited by child processes (a child must never keep its parent's lock alive).
class ExclusiveFileLock {
public:
    enum class Status {
        acquired,      // this object holds the lock
        heldElsewhere, // another open file (usually another process) holds it
        unavailable,   // the file could not be created, opened or locked; see errorText()
    };

    // Opens `path` for appending (creating it when missing, never truncating it) and tries to
    // lock it without waiting. The folder must already exist.
    static ExclusiveFileLock tryAcquire(const QString &path);

    ExclusiveFileLock(ExclusiveFileLock &&other) noexcept;
    ExclusiveFileLock &operator=(ExclusiveFileLock &&other) noexcept;
    ExclusiveFileLock(const ExclusiveFileLock &) = delete;
    ExclusiveFileLock &operator=(const ExclusiveFileLock &) = delete;
    ~ExclusiveFileLock();

    Status status() const noexcept { return m_status; }
    bool isHeld() const noexcept { return m_status == Status::acquired; }
    // The operating system's reason when the status is `unavailable`; empty otherwise.
    const QString &errorText() const noexcept { return m_errorText; }

    // Closes the file, which drops the lock. Idempotent. Afterwards (and after being moved from)
    // the status reads `unavailable` with an empty errorText().
    void release() noexcept;

private:
    ExclusiveFileLock(Status status, qintptr handle, QString errorText);

    Status m_status;
    qintptr m_handle; // a descriptor on POSIX systems, a HANDLE on Windows; -1 when none
    QString m_errorText;
};

} // namespace ostrel
