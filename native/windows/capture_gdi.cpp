#include "capture_gdi.h"

#include <algorithm>
#include <cstring>

namespace ostrel::native {
namespace {

// Draws the pointer as the user sees it into `dc`, whose origin is the monitor's (left, top).
void drawCursor(HDC dc, const RECT &rect)
{
    CURSORINFO cursor{};
    cursor.cbSize = sizeof cursor;
    if (!GetCursorInfo(&cursor) || !(cursor.flags & CURSOR_SHOWING) || !cursor.hCursor)
        return;
    ICONINFO icon{};
    if (!GetIconInfo(cursor.hCursor, &icon))
        return;
    // The bitmaps GetIconInfo makes belong to the caller.
    if (icon.hbmMask)
        DeleteObject(icon.hbmMask);
    if (icon.hbmColor)
        DeleteObject(icon.hbmColor);
    const int x = cursor.ptScreenPos.x - int(icon.xHotspot) - rect.left;
    const int y = cursor.ptScreenPos.y - int(icon.yHotspot) - rect.top;
    DrawIconEx(dc, x, y, cursor.hCursor, 0, 0, 0, nullptr, DI_NORMAL);
}

// Whether two pixels differ in their colour (the pad byte is whatever GDI left there).
inline bool differs(std::uint32_t a, std::uint32_t b)
{
    return ((a ^ b) & 0x00ffffffu) != 0;
}

} // namespace

std::unique_ptr<GdiCapture> GdiCapture::create(int width, int height)
{
    if (width <= 0 || height <= 0)
        return nullptr;
    std::unique_ptr<GdiCapture> capture(new GdiCapture(width, height));
    for (Surface &surface : capture->m_surfaces) {
        BITMAPINFO info{};
        info.bmiHeader.biSize = sizeof info.bmiHeader;
        info.bmiHeader.biWidth = width;
        info.bmiHeader.biHeight = -height; // top-down rows, as every other picture of the core
        info.bmiHeader.biPlanes = 1;
        info.bmiHeader.biBitCount = 32;
        info.bmiHeader.biCompression = BI_RGB;
        void *bits = nullptr;
        surface.dc = CreateCompatibleDC(nullptr);
        surface.bitmap = CreateDIBSection(nullptr, &info, DIB_RGB_COLORS, &bits, nullptr, 0);
        if (!surface.dc || !surface.bitmap || !bits)
            return nullptr; // the destructor frees what was made
        surface.bits = static_cast<std::uint8_t *>(bits);
        surface.previous = SelectObject(surface.dc, surface.bitmap);
    }
    return capture;
}

GdiCapture::~GdiCapture()
{
    for (Surface &surface : m_surfaces) {
        if (surface.dc && surface.previous)
            SelectObject(surface.dc, surface.previous);
        if (surface.bitmap)
            DeleteObject(surface.bitmap);
        if (surface.dc)
            DeleteDC(surface.dc);
    }
}

bool GdiCapture::read(const RECT &rect, Surface &into)
{
    HDC screen = GetDC(nullptr);
    if (!screen)
        return false;
    // CAPTUREBLT: layered (translucent, tool-tip) windows are part of what the user sees.
    const BOOL copied = BitBlt(into.dc, 0, 0, m_width, m_height, screen, rect.left, rect.top,
                               SRCCOPY | CAPTUREBLT);
    ReleaseDC(nullptr, screen);
    if (!copied)
        return false;
    drawCursor(into.dc, rect);
    GdiFlush(); // the DIB's memory is read directly next
    return true;
}

std::int32_t GdiCapture::capture(const RECT &rect, ScreenPixels &out)
{
    const int target = m_captured == 0 ? 1 : 0;
    const bool fresh =
        m_changedRead && std::chrono::steady_clock::now() - m_readAt <= kFreshFor;
    m_changedRead = false;
    if (!fresh && !read(rect, m_surfaces[target]))
        return OSTRELDESK_STATUS_NO_FRAME;
    m_captured = target;
    out = {m_surfaces[target].bits, m_width * 4, m_width, m_height, true};
    return OSTRELDESK_STATUS_OK;
}

std::int32_t GdiCapture::changedSinceCapture(const RECT &rect, _OstrelRectNative &area)
{
    area = {};
    if (m_captured < 0) {
        area.width = std::uint32_t(m_width);
        area.height = std::uint32_t(m_height);
        return OSTRELDESK_STATUS_OK;
    }
    Surface &now = m_surfaces[1 - m_captured];
    m_changedRead = false;
    if (!read(rect, now)) {
        // Unreadable now: whether it changed is unknown, so it counts as changed; the capture
        // that follows answers that there is no picture.
        area.width = std::uint32_t(m_width);
        area.height = std::uint32_t(m_height);
        return OSTRELDESK_STATUS_OK;
    }
    const std::uint8_t *before = m_surfaces[m_captured].bits;
    const std::size_t rowBytes = std::size_t(m_width) * 4;
    int top = -1, bottom = -1, left = m_width, right = -1;
    for (int y = 0; y < m_height; ++y) {
        const std::uint8_t *a = before + std::size_t(y) * rowBytes;
        const std::uint8_t *b = now.bits + std::size_t(y) * rowBytes;
        if (std::memcmp(a, b, rowBytes) == 0)
            continue;
        const auto *pa = reinterpret_cast<const std::uint32_t *>(a);
        const auto *pb = reinterpret_cast<const std::uint32_t *>(b);
        int first = 0;
        while (first < m_width && !differs(pa[first], pb[first]))
            ++first;
        if (first == m_width)
            continue; // only pad bytes differ
        int last = m_width - 1;
        while (!differs(pa[last], pb[last]))
            --last;
        if (top < 0)
            top = y;
        bottom = y;
        left = std::min(left, first);
        right = std::max(right, last);
    }
    if (top >= 0) {
        m_changedRead = true;
        m_readAt = std::chrono::steady_clock::now();
        area.x = left;
        area.y = top;
        area.width = std::uint32_t(right - left + 1);
        area.height = std::uint32_t(bottom - top + 1);
    }
    return OSTRELDESK_STATUS_OK;
}

} // namespace ostrel::native
