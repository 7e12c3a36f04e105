// One monitor read through GDI: BitBlt from the screen into a DIB section, the pointer drawn in
// the way the system draws it. GDI says nothing about what changed, so the changes since a capture
// are found by reading the screen again and comparing it with the captured picture; two DIB
// sections take turns, so neither a capture nor a comparison copies a picture. A capture right
// after a comparison that found changes takes the picture that comparison read instead of reading
// the screen again (the screen read is most of the cost) when it comes at most kFreshFor after that
// read ended, as the host's capture does right after asking; what changed since is found by the
// next comparison, against it.
//
// Not thread-safe: owned by one monitor's state and used under its lock.
#pragma once

#include "ostreldesk_core.h"
#include "screen_picture.h"

#include <windows.h>

#include <chrono>
#include <cstdint>
#include <memory>

namespace ostrel::native {

class GdiCapture {
public:
    static constexpr std::chrono::milliseconds kFreshFor{10};

    // Null when GDI cannot give pictures of that size.
    static std::unique_ptr<GdiCapture> create(int width, int height);
    ~GdiCapture();
    GdiCapture(const GdiCapture &) = delete;
    GdiCapture &operator=(const GdiCapture &) = delete;

    int width() const { return m_width; }
    int height() const { return m_height; }

    // Reads the monitor at `rect` (virtual-desktop pixels, of this capture's size); the picture in
    // `out` (B, G, R, pad) stays valid until the next call. OSTRELDESK_STATUS_NO_FRAME when the
    // screen cannot be read now (another desktop is showing).
    std::int32_t capture(const RECT &rect, ScreenPixels &out);
    // The bounding box of what differs now from the last captured picture, in the monitor's
    // pixels; width 0 when nothing does, the whole monitor before the first capture.
    std::int32_t changedSinceCapture(const RECT &rect, _OstrelRectNative &area);

private:
    struct Surface {
        HDC dc = nullptr;
        HBITMAP bitmap = nullptr;
        HGDIOBJ previous = nullptr;
        std::uint8_t *bits = nullptr;
    };

    GdiCapture(int width, int height) : m_width(width), m_height(height) {}
    bool read(const RECT &rect, Surface &into);

    int m_width;
    int m_height;
    Surface m_surfaces[2];
    int m_captured = -1; // index of the surface holding the last captured picture
    // The other surface holds what a comparison that found changes read, finished at m_readAt.
    bool m_changedRead = false;
    std::chrono::steady_clock::time_point m_readAt;
};

} // namespace ostrel::native
