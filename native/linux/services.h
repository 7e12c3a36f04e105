// The operating-system services behind the C entry points. Each has one implementation per backend
// in a sibling file named after it (capture_x11.cpp, secret_protector_keyfile.cpp, ...); this
// file's accessors pick the implementation, so the entry points never name a backend.
//
// Every method returns an OSTRELDESK_STATUS_* code. The X11 implementations keep their state per
// calling thread (one X connection each), so the services may be called from any thread.
#pragma once

#include "ostreldesk_core.h"

#include <cstdint>

namespace ostrel::native {

class ScreenCapturer {
public:
    virtual ~ScreenCapturer() = default;
    // Number of monitors; 0 without a display.
    virtual std::uint32_t displayCount() = 0;
    // Fills `frame` (empty on entry) with monitor `display`, at most `largestWidth` wide.
    virtual std::int32_t capture(std::uint32_t display, std::uint32_t largestWidth,
                                 _OstrelFrameNative &frame) = 0;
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
};

// The services of this build (backend_linux.cpp picks them).
ScreenCapturer &screenCapturer();
InputInjector &inputInjector();
AppWindows &appWindows();
SecretProtector &secretProtector();

// Implementations, each in its own file.
ScreenCapturer &x11ScreenCapturer();
InputInjector &x11InputInjector();
AppWindows &x11AppWindows();
SecretProtector &keyFileSecretProtector();

} // namespace ostrel::native
