#pragma once
// The main window's single-instance lock: "ostreldesk.lock" in the store folder.

namespace ostrel {

enum class ApplicationLockState {
    held,                   // this process holds the lock for the rest of its life
    heldByAnotherProcess,   // another main window runs: build no screen at all
    unavailable,            // folder or file could not be made or locked: run without the lock
};

// Event thread, main-window role only. Creates the store folder when missing, then tries the
// lock without waiting. Once held, the lock stays with the process (the operating system drops
// it when the process ends), and later calls answer `held` without trying again.
ApplicationLockState acquireApplicationLock();

} // namespace ostrel
