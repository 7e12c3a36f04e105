// The Wayland desktop as the core reaches it: one remote-desktop session of the compositor for the
// whole process, with a screen-cast stream per monitor (PipeWire) and input through the same
// session (D-Bus).
//
// Started on the first capture or input call and kept until the process ends or the compositor
// closes it. A closed session stays closed: every later call answers OSTRELDESK_STATUS_NO_DISPLAY,
// so the host ends the session it serves instead of showing a frozen picture (the compositor went
// away, or its user stopped the sharing).
//
// Thread-safe: any thread may capture or inject. The D-Bus signals and PipeWire's buffers are
// handled on two threads of the session's own.
#pragma once

#include "screen_picture.h"
#include "ostreldesk_core.h"

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace ostrel::native {

// A monitor of the session, in the order the core numbers them (primary first, then left to
// right and top to bottom), in the compositor's logical pixels.
struct SessionMonitor {
    std::string connector;
    int x = 0, y = 0, width = 0, height = 0;
    bool primary = false;
};

class RemoteDesktopSession {
public:
    // The process's session, started when there is none yet: through GNOME's own interfaces
    // where the compositor offers them (no dialog), else through the desktop portal (its user
    // approves once; the permission is kept where the portal can keep it). Status NOT_ALLOWED
    // once the user declined or the portal refused (never asked again in this process),
    // NO_DISPLAY when no session can be had otherwise (no session bus, neither route, or the
    // desktop closed ours).
    static std::int32_t acquire(std::shared_ptr<RemoteDesktopSession> &session);

    virtual ~RemoteDesktopSession() = default;

    virtual bool closed() const = 0;
    virtual std::vector<SessionMonitor> monitors() const = 0;

    // Calls `use` with monitor `display`'s newest picture, waiting a bounded time for its first
    // one. NO_FRAME while none has come, NO_DISPLAY once the session closed.
    virtual std::int32_t withPicture(std::uint32_t display,
                                     const std::function<std::int32_t(const ScreenPixels &)> &use) = 0;
    // The bounding box of what changed on monitor `display` since its last picture was used (see
    // ostreldesk_display_changed_area).
    virtual std::int32_t changedArea(std::uint32_t display, _OstrelRectNative &area) = 0;
    // A descriptor that becomes readable when a changed picture of monitor `display` arrives or
    // the session closes (see ostreldesk_display_change_descriptor); -1 when a change is known
    // already. It lives as long as the session, which lives as long as the process.
    virtual std::int32_t changeDescriptor(std::uint32_t display, std::int32_t &descriptor) = 0;

    // Input on the session's own pointer and keyboard. Each answers OK, NO_DISPLAY once the
    // session closed, SYSTEM_FAILURE when the desktop refused the call.
    // The pointer to (x, y) of monitor `display`, in its logical pixels.
    virtual std::int32_t pointerMotion(std::uint32_t display, double x, double y) = 0;
    virtual std::int32_t pointerButton(int evdevButton, bool down) = 0;
    // Wheel steps on one axis; positive goes down or right.
    virtual std::int32_t pointerSteps(bool horizontal, int steps) = 0;
    virtual std::int32_t keyboardKeycode(std::uint32_t evdevCode, bool down) = 0;
    // The desktop picks the key (and the Shift or third-level key) within its current layout.
    virtual std::int32_t keyboardKeysym(std::uint32_t keysym, bool down) = 0;
    // The session's Caps Lock state as the compositor reports it; false where it does not tell.
    virtual bool capsLocked() = 0;
    virtual bool reportsCapsLock() const { return true; }
};

} // namespace ostrel::native
