// The operating-system services behind the C entry points. Each has one implementation per backend
// in a file named after it (linux/capture_x11.cpp, windows/capture_gdi.cpp, ...); each backend's
// one backend_*.cpp file picks them, so the entry points never name a backend.
//
// Every method returns an OSTRELDESK_STATUS_* code. Every implementation may be called from any
// thread: the X11 ones keep their state per calling thread (one X connection each), the Windows
// ones guard theirs.
#pragma once

#include "ostreldesk_core.h"

#include <cstdint>

namespace ostrel::native {

// Planes of an I420 picture that a capture fills in place (the encoder's input picture).
struct I420Planes {
    std::uint8_t *y = nullptr, *u = nullptr, *v = nullptr;
    int strideY = 0, strideU = 0, strideV = 0;
};

// Where a capture into I420 goes: asked with the picture's size once it is known, it answers the
// planes to fill, or null when it cannot take that size (the capture then reads no pixels).
class I420Sink {
public:
    virtual const I420Planes *planesFor(int width, int height) = 0;

protected:
    ~I420Sink() = default;
};

class ScreenCapturer {
public:
    virtual ~ScreenCapturer() = default;
    // Number of monitors; 0 without a display.
    virtual std::uint32_t displayCount() = 0;
    // See ostreldesk_desktop_access. Where nobody can refuse, a display is all it takes.
    virtual std::int32_t access()
    {
        return displayCount() > 0 ? OSTRELDESK_STATUS_OK : OSTRELDESK_STATUS_NO_DISPLAY;
    }
    // Fills `frame` (empty on entry) with monitor `display`, at most `largestWidth` wide.
    virtual std::int32_t capture(std::uint32_t display, std::uint32_t largestWidth,
                                 _OstrelFrameNative &frame) = 0;
    // Captures monitor `display` into the planes that `sink` answers for its size; `width` and
    // `height` get that size either way. OSTRELDESK_STATUS_SIZE_MISMATCH when the sink refused it.
    virtual std::int32_t captureI420(std::uint32_t display, std::uint32_t largestWidth,
                                     I420Sink &sink, int &width, int &height) = 0;
};

class ChangeTracker {
public:
    virtual ~ChangeTracker() = default;
    // See ostreldesk_display_changed_area.
    virtual std::int32_t changedArea(std::uint32_t display, _OstrelRectNative &area) = 0;
    // See ostreldesk_display_change_descriptor. A tracker that cannot report changes by itself
    // (it has to look) has none.
    virtual std::int32_t changeDescriptor(std::uint32_t display, std::int32_t &descriptor)
    {
        (void)display;
        descriptor = -1;
        return OSTRELDESK_STATUS_UNSUPPORTED;
    }
};

class InputInjector {
public:
    virtual ~InputInjector() = default;
    virtual std::int32_t moveTo(std::uint32_t display, std::uint16_t x, std::uint16_t y) = 0;
    virtual std::int32_t button(std::uint8_t button, bool down) = 0;
    virtual std::int32_t click(std::uint8_t button) = 0;
    virtual std::int32_t scroll(std::int16_t horizontal, std::int16_t vertical) = 0;
    virtual std::int32_t key(std::uint16_t virtualKey, std::uint8_t action) = 0;
    virtual std::int32_t text(const char *utf8) = 0;
};

class AppWindows {
public:
    virtual ~AppWindows() = default;
    virtual std::int32_t minimize() = 0;
    virtual std::int32_t restore() = 0;
};

class SecretProtector {
public:
    virtual ~SecretProtector() = default;
    virtual std::int32_t protect(const std::uint8_t *data, std::size_t length,
                                 _OstrelBytesNative &out) = 0;
    virtual std::int32_t unprotect(const std::uint8_t *data, std::size_t length,
                                   _OstrelBytesNative &out) = 0;
    // What protects new forms here: one of OSTRELDESK_PROTECTION_*.
    virtual std::int32_t kind() = 0;
};

// The services of this build (its backend_*.cpp picks them).
ScreenCapturer &screenCapturer();
ChangeTracker &changeTracker();
InputInjector &inputInjector();
AppWindows &appWindows();
SecretProtector &secretProtector();

} // namespace ostrel::native
