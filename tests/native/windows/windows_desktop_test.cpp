// The Windows backend on a real desktop (Wine's under the tests): what GDI capture sees, where a
// click lands, what typing puts in an edit control, and DPAPI's binding to this program. Windows
// are made on the test's thread, which pumps their messages while it waits for what it expects.
#include "core_library.h"

#include <gtest/gtest.h>

#include <windows.h>
#include <dpapi.h>

#include <chrono>
#include <functional>
#include <string>
#include <vector>

namespace ostrel::test {
namespace {

const CoreLibrary &core()
{
    return CoreLibrary::get();
}

// Pumps this thread's messages until `done` holds or the generous limit passes.
bool pumpUntil(const std::function<bool()> &done,
               std::chrono::milliseconds limit = std::chrono::seconds(20))
{
    const auto deadline = std::chrono::steady_clock::now() + limit;
    for (;;) {
        MSG message;
        while (PeekMessageW(&message, nullptr, 0, 0, PM_REMOVE)) {
            TranslateMessage(&message);
            DispatchMessageW(&message);
        }
        if (done())
            return true;
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0)
            return false;
        // Wakes for the next message, or after a little while to ask `done` again (the desktop
        // being captured changes without a message to us).
        MsgWaitForMultipleObjects(0, nullptr, FALSE, DWORD(std::min<long long>(left.count(), 20)),
                                  QS_ALLINPUT);
    }
}

// What a test window received, in client coordinates.
struct Received {
    std::vector<UINT> buttons;
    POINT lastClick{-1, -1};
    int wheel = 0, horizontalWheel = 0;
    COLORREF colour = RGB(0, 0, 0);
};

LRESULT CALLBACK windowProcedure(HWND window, UINT message, WPARAM w, LPARAM l)
{
    auto *received = reinterpret_cast<Received *>(GetWindowLongPtrW(window, GWLP_USERDATA));
    switch (message) {
    case WM_LBUTTONDOWN:
    case WM_LBUTTONUP:
    case WM_RBUTTONDOWN:
    case WM_RBUTTONUP:
        if (received) {
            received->buttons.push_back(message);
            received->lastClick = {short(LOWORD(l)), short(HIWORD(l))};
        }
        return 0;
    case WM_MOUSEWHEEL:
        if (received)
            received->wheel += GET_WHEEL_DELTA_WPARAM(w);
        return 0;
    case WM_MOUSEHWHEEL:
        if (received)
            received->horizontalWheel += GET_WHEEL_DELTA_WPARAM(w);
        return 0;
    case WM_ERASEBKGND:
        return 1;
    case WM_PAINT: {
        PAINTSTRUCT paint;
        HDC dc = BeginPaint(window, &paint);
        RECT client;
        GetClientRect(window, &client);
        HBRUSH brush = CreateSolidBrush(received ? received->colour : RGB(0, 0, 0));
        FillRect(dc, &client, brush);
        DeleteObject(brush);
        EndPaint(window, &paint);
        return 0;
    }
    default:
        return DefWindowProcW(window, message, w, l);
    }
}

// A borderless top-level window at a known place of the virtual desktop, painted one colour,
// recording what it receives.
class TestWindow {
public:
    TestWindow(int x, int y, int width, int height, COLORREF colour)
    {
        static const ATOM windowClass = [] {
            WNDCLASSW c{};
            c.lpfnWndProc = windowProcedure;
            c.hInstance = GetModuleHandleW(nullptr);
            c.hCursor = LoadCursorW(nullptr, MAKEINTRESOURCEW(32512)); // the arrow
            c.lpszClassName = L"OstrelDeskTestWindow";
            return RegisterClassW(&c);
        }();
        received.colour = colour;
        m_window = CreateWindowExW(WS_EX_TOPMOST,
                                   reinterpret_cast<LPCWSTR>(ULONG_PTR(windowClass)), L"test",
                                   WS_POPUP | WS_VISIBLE, x, y, width, height, nullptr, nullptr,
                                   GetModuleHandleW(nullptr), nullptr);
        SetWindowLongPtrW(m_window, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(&received));
        SetForegroundWindow(m_window);
        InvalidateRect(m_window, nullptr, FALSE);
        UpdateWindow(m_window);
    }
    ~TestWindow() { DestroyWindow(m_window); }
    HWND handle() const { return m_window; }
    void repaint(COLORREF colour)
    {
        received.colour = colour;
        InvalidateRect(m_window, nullptr, FALSE);
        UpdateWindow(m_window);
    }

    Received received;

private:
    HWND m_window = nullptr;
};

// The RGBA pixel at (x, y) of monitor 0's capture, or nothing when the capture failed.
bool capturedPixel(int x, int y, std::uint8_t rgb[3])
{
    _OstrelFrameNative frame{};
    if (core().capture_rgba_display(0, 8192, &frame) != OSTRELDESK_STATUS_OK)
        return false;
    const bool inside = x < int(frame.width) && y < int(frame.height);
    if (inside)
        std::copy_n(frame.data + (std::size_t(y) * frame.width + x) * 4, 3, rgb);
    core().frame_free(&frame);
    return inside;
}

bool capturedColourIs(int x, int y, COLORREF colour)
{
    std::uint8_t rgb[3];
    return capturedPixel(x, y, rgb) && rgb[0] == GetRValue(colour) && rgb[1] == GetGValue(colour) &&
           rgb[2] == GetBValue(colour);
}

// The 0..65535 coordinate that the core maps to pixel `pixel` of a span of `pixels`.
std::uint16_t wireCoordinate(int pixel, int pixels)
{
    return std::uint16_t((std::int64_t(pixel) * 65535 + (pixels - 1) / 2) / (pixels - 1));
}

class WindowsDesktop : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_GE(core().display_count(), 1u);
        // Monitor 0's size, as the core captures it.
        _OstrelFrameNative frame{};
        ASSERT_EQ(core().capture_rgba_display(0, 8192, &frame), OSTRELDESK_STATUS_OK);
        m_width = int(frame.width);
        m_height = int(frame.height);
        core().frame_free(&frame);
        // The pointer out of the way of the windows below.
        ASSERT_EQ(core().mouse_move_display(0, 65535, 65535), OSTRELDESK_STATUS_OK);
    }

    void moveTo(int x, int y)
    {
        ASSERT_EQ(core().mouse_move_display(0, wireCoordinate(x, m_width), wireCoordinate(y, m_height)),
                  OSTRELDESK_STATUS_OK);
        POINT at{};
        ASSERT_TRUE(pumpUntil([&] { return GetCursorPos(&at) && at.x == x && at.y == y; }))
            << "pointer at " << at.x << "," << at.y << ", asked for " << x << "," << y;
    }

    int m_width = 0, m_height = 0;
};

TEST_F(WindowsDesktop, GdiCaptureSeesAPaintedWindowAndWhereItChanged)
{
    constexpr COLORREF red = RGB(230, 40, 20), green = RGB(30, 200, 60);
    TestWindow window(120, 90, 200, 150, red);
    ASSERT_TRUE(pumpUntil([&] { return capturedColourIs(220, 165, red); }));
    // Its corners, and not beyond them.
    EXPECT_TRUE(capturedColourIs(120, 90, red));
    EXPECT_TRUE(capturedColourIs(319, 239, red));
    EXPECT_FALSE(capturedColourIs(119, 90, red));
    EXPECT_FALSE(capturedColourIs(320, 239, red));

    // After a capture, only the repainted window counts as changed.
    _OstrelRectNative area{};
    ASSERT_EQ(core().display_changed_area(0, &area), OSTRELDESK_STATUS_OK);
    ASSERT_TRUE(capturedColourIs(220, 165, red));
    window.repaint(green);
    ASSERT_TRUE(pumpUntil([&] {
        return core().display_changed_area(0, &area) == OSTRELDESK_STATUS_OK && area.width > 0;
    }));
    EXPECT_GE(area.x, 120);
    EXPECT_GE(area.y, 90);
    EXPECT_LE(area.x + std::int64_t(area.width), 320);
    EXPECT_LE(area.y + std::int64_t(area.height), 240);
    EXPECT_TRUE(pumpUntil([&] { return capturedColourIs(220, 165, green); }));
}

TEST_F(WindowsDesktop, ClicksAndWheelLandWhereAsked)
{
    TestWindow window(300, 200, 240, 160, RGB(90, 90, 200));
    ASSERT_TRUE(pumpUntil([&] { return IsWindowVisible(window.handle()); }));
    moveTo(360, 250);
    ASSERT_EQ(core().mouse_click(OSTRELDESK_BUTTON_LEFT), OSTRELDESK_STATUS_OK);
    ASSERT_TRUE(pumpUntil([&] { return window.received.buttons.size() >= 2; }));
    EXPECT_EQ(window.received.buttons, (std::vector<UINT>{WM_LBUTTONDOWN, WM_LBUTTONUP}));
    EXPECT_EQ(window.received.lastClick.x, 60);
    EXPECT_EQ(window.received.lastClick.y, 50);

    moveTo(539, 359); // the window's last pixel
    ASSERT_EQ(core().mouse_button(OSTRELDESK_BUTTON_RIGHT, 1), OSTRELDESK_STATUS_OK);
    ASSERT_EQ(core().mouse_button(OSTRELDESK_BUTTON_RIGHT, 0), OSTRELDESK_STATUS_OK);
    ASSERT_TRUE(pumpUntil([&] { return window.received.buttons.size() >= 4; }));
    EXPECT_EQ(window.received.buttons[2], UINT(WM_RBUTTONDOWN));
    EXPECT_EQ(window.received.buttons[3], UINT(WM_RBUTTONUP));
    EXPECT_EQ(window.received.lastClick.x, 239);
    EXPECT_EQ(window.received.lastClick.y, 159);

    // Positive vertical is down (negative wheel delta), positive horizontal is right.
    ASSERT_EQ(core().mouse_scroll(0, 2), OSTRELDESK_STATUS_OK);
    ASSERT_EQ(core().mouse_scroll(-1, 0), OSTRELDESK_STATUS_OK);
    ASSERT_TRUE(pumpUntil([&] {
        return window.received.wheel == -2 * WHEEL_DELTA &&
               window.received.horizontalWheel == -WHEEL_DELTA;
    })) << window.received.wheel << " " << window.received.horizontalWheel;
}

TEST_F(WindowsDesktop, TypedTextAndKeysReachAnEditControl)
{
    TestWindow window(200, 150, 400, 80, RGB(255, 255, 255));
    HWND edit = CreateWindowExW(0, L"EDIT", L"", WS_CHILD | WS_VISIBLE | ES_AUTOHSCROLL, 0, 0, 400,
                                80, window.handle(), nullptr, GetModuleHandleW(nullptr), nullptr);
    ASSERT_NE(edit, nullptr);
    SetForegroundWindow(window.handle());
    SetFocus(edit);
    ASSERT_TRUE(pumpUntil([&] { return GetFocus() == edit; }));
    const auto text = [&] {
        wchar_t buffer[64] = {};
        GetWindowTextW(edit, buffer, 64);
        return std::wstring(buffer);
    };

    ASSERT_EQ(core().input_text("ñú€"), OSTRELDESK_STATUS_OK);
    ASSERT_TRUE(pumpUntil([&] { return text() == L"ñú€"; }));
    ASSERT_EQ(core().key_event(VK_BACK, OSTRELDESK_KEY_DOWN), OSTRELDESK_STATUS_OK);
    ASSERT_EQ(core().key_event(VK_BACK, OSTRELDESK_KEY_UP), OSTRELDESK_STATUS_OK);
    ASSERT_EQ(core().key_event(VK_SHIFT, OSTRELDESK_KEY_DOWN), OSTRELDESK_STATUS_OK);
    ASSERT_EQ(core().key_event('A', OSTRELDESK_KEY_DOWN), OSTRELDESK_STATUS_OK);
    ASSERT_EQ(core().key_event('A', OSTRELDESK_KEY_UP), OSTRELDESK_STATUS_OK);
    ASSERT_EQ(core().key_event(VK_SHIFT, OSTRELDESK_KEY_UP), OSTRELDESK_STATUS_OK);
    ASSERT_TRUE(pumpUntil([&] { return text() == L"ñúA"; }));

    // A character beyond the basic plane arrives as its surrogate pair; a repeat is a second key.
    ASSERT_EQ(core().input_text("a\xf0\x9d\x84\x9e"), OSTRELDESK_STATUS_OK);
    ASSERT_EQ(core().key_event('B', OSTRELDESK_KEY_DOWN), OSTRELDESK_STATUS_OK);
    ASSERT_EQ(core().key_event('B', OSTRELDESK_KEY_REPEAT), OSTRELDESK_STATUS_OK);
    ASSERT_EQ(core().key_event('B', OSTRELDESK_KEY_UP), OSTRELDESK_STATUS_OK);
    EXPECT_TRUE(pumpUntil([&] { return text() == L"ñúAa\xd834\xdd1e" L"bb"; }))
        << "edit holds " << text().size() << " units";
}

TEST_F(WindowsDesktop, OwnWindowsMinimiseAndRestore)
{
    TestWindow window(50, 50, 100, 100, RGB(10, 10, 10));
    ASSERT_EQ(core().minimize_app_window(), OSTRELDESK_STATUS_OK);
    EXPECT_TRUE(pumpUntil([&] { return IsIconic(window.handle()) != FALSE; }));
    ASSERT_EQ(core().restore_app_window(), OSTRELDESK_STATUS_OK);
    EXPECT_TRUE(pumpUntil([&] { return !IsIconic(window.handle()); }));
    // A window the program hid stays hidden.
    ShowWindow(window.handle(), SW_HIDE);
    EXPECT_EQ(core().restore_app_window(), OSTRELDESK_STATUS_NOT_FOUND);
    EXPECT_FALSE(IsWindowVisible(window.handle()));
}

TEST(WindowsSecrets, AnotherProgramsBlobIsNotAuthentic)
{
    // The same user's DPAPI blob, made without this program's entropy.
    char secret[] = "contraseña";
    DATA_BLOB in{DWORD(sizeof secret - 1), reinterpret_cast<BYTE *>(secret)};
    DATA_BLOB blob{};
    ASSERT_TRUE(CryptProtectData(&in, nullptr, nullptr, nullptr, nullptr,
                                 CRYPTPROTECT_UI_FORBIDDEN, &blob));
    _OstrelBytesNative out{};
    EXPECT_EQ(core().unprotect_secret(blob.pbData, blob.cbData, &out),
              OSTRELDESK_STATUS_NOT_AUTHENTIC);
    EXPECT_EQ(out.data, nullptr);
    LocalFree(blob.pbData);

    // And ours is not readable without it.
    _OstrelBytesNative ours{};
    ASSERT_EQ(core().protect_secret(reinterpret_cast<const std::uint8_t *>(secret),
                                    sizeof secret - 1, &ours),
              OSTRELDESK_STATUS_OK);
    DATA_BLOB form{DWORD(ours.length), ours.data};
    DATA_BLOB plain{};
    EXPECT_FALSE(CryptUnprotectData(&form, nullptr, nullptr, nullptr, nullptr,
                                    CRYPTPROTECT_UI_FORBIDDEN, &plain));
    core().bytes_free(&ours);
}

} // namespace
} // namespace ostrel::test
