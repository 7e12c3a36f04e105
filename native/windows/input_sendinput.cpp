// Input injection through SendInput. Every call sends all of its events in one SendInput, so they
// reach the system's input queue together, never interleaved with the user's own; a call whose
// events the system did not all take (the secure desktop is showing, or the receiving window runs
// at a higher integrity level) fails.
#include "monitors_windows.h"
#include "services.h"
#include "utf8.h"

#include <windows.h>

#include <algorithm>
#include <climits>
#include <cstdlib>
#include <vector>

namespace ostrel::native {
namespace {

// Keys whose scan code has the E0 prefix on a PC keyboard: without the extended flag, the system
// would take them for their twins on the numeric keypad (or for the left-hand modifier).
bool isExtendedKey(std::uint16_t vk)
{
    switch (vk) {
    case VK_CANCEL: case VK_PRIOR: case VK_NEXT: case VK_END: case VK_HOME:
    case VK_LEFT: case VK_UP: case VK_RIGHT: case VK_DOWN: case VK_SNAPSHOT:
    case VK_INSERT: case VK_DELETE: case VK_LWIN: case VK_RWIN: case VK_APPS:
    case VK_DIVIDE: case VK_NUMLOCK: case VK_RCONTROL: case VK_RMENU:
        return true;
    default:
        // Browser, volume and media keys.
        return vk >= VK_BROWSER_BACK && vk <= VK_LAUNCH_APP2;
    }
}

INPUT keyInput(std::uint16_t vk, bool down)
{
    INPUT input{};
    input.type = INPUT_KEYBOARD;
    input.ki.wVk = vk;
    input.ki.wScan = WORD(MapVirtualKeyW(vk, MAPVK_VK_TO_VSC));
    input.ki.dwFlags = (down ? 0 : KEYEVENTF_KEYUP) | (isExtendedKey(vk) ? KEYEVENTF_EXTENDEDKEY : 0);
    return input;
}

INPUT unicodeInput(char16_t unit, bool down)
{
    INPUT input{};
    input.type = INPUT_KEYBOARD;
    input.ki.wScan = unit;
    input.ki.dwFlags = KEYEVENTF_UNICODE | (down ? 0 : KEYEVENTF_KEYUP);
    return input;
}

INPUT mouseInput(DWORD flags, DWORD data = 0)
{
    INPUT input{};
    input.type = INPUT_MOUSE;
    input.mi.dwFlags = flags;
    input.mi.mouseData = data;
    return input;
}

std::int32_t send(std::vector<INPUT> &inputs)
{
    if (inputs.empty())
        return OSTRELDESK_STATUS_OK;
    if (inputs.size() > std::size_t(INT_MAX / int(sizeof(INPUT))))
        return OSTRELDESK_STATUS_INVALID_ARGUMENT;
    const UINT sent = SendInput(UINT(inputs.size()), inputs.data(), int(sizeof(INPUT)));
    return sent == inputs.size() ? OSTRELDESK_STATUS_OK : OSTRELDESK_STATUS_SYSTEM_FAILURE;
}

// The flags of a button (OSTRELDESK_BUTTON_*) going down or up. The viewer means the primary and
// secondary buttons; SendInput means the physical ones, which a left-handed user has swapped.
bool buttonFlags(std::uint8_t button, bool down, DWORD &flags)
{
    const bool swapped = GetSystemMetrics(SM_SWAPBUTTON) != 0;
    switch (button) {
    case OSTRELDESK_BUTTON_LEFT:
    case OSTRELDESK_BUTTON_RIGHT: {
        const bool physicalLeft = (button == OSTRELDESK_BUTTON_LEFT) != swapped;
        flags = physicalLeft ? (down ? MOUSEEVENTF_LEFTDOWN : MOUSEEVENTF_LEFTUP)
                             : (down ? MOUSEEVENTF_RIGHTDOWN : MOUSEEVENTF_RIGHTUP);
        return true;
    }
    case OSTRELDESK_BUTTON_MIDDLE:
        flags = down ? MOUSEEVENTF_MIDDLEDOWN : MOUSEEVENTF_MIDDLEUP;
        return true;
    default:
        return false;
    }
}

// The normalised 0..65535 coordinate of pixel `pixel` (counted from the virtual desktop's edge)
// of `span` pixels: the pixel's centre, which lands on that pixel whether the system truncates or
// rounds when it maps back.
LONG normalised(int pixel, int span)
{
    return LONG((std::int64_t(2 * pixel + 1) * 65536) / (std::int64_t(2) * span));
}

class SendInputInjector final : public InputInjector {
public:
    std::int32_t moveTo(std::uint32_t display, std::uint16_t x, std::uint16_t y) override
    {
        DpiAwareScope dpi;
        MonitorInfo m;
        std::vector<MonitorInfo> monitors;
        if (const std::int32_t status = findMonitor(display, m, &monitors))
            return status;
        // The virtual desktop is the union of the monitors, in the same physical pixels.
        RECT desk = m.rect;
        for (const MonitorInfo &other : monitors)
            UnionRect(&desk, &desk, &other.rect);
        // 0 and 65535 are the first and last pixel; rounded to the nearest pixel between.
        const int px = m.rect.left + int((std::int64_t(x) * (m.width() - 1) + 32767) / 65535);
        const int py = m.rect.top + int((std::int64_t(y) * (m.height() - 1) + 32767) / 65535);
        INPUT input = mouseInput(MOUSEEVENTF_MOVE | MOUSEEVENTF_ABSOLUTE | MOUSEEVENTF_VIRTUALDESK);
        input.mi.dx = normalised(px - desk.left, desk.right - desk.left);
        input.mi.dy = normalised(py - desk.top, desk.bottom - desk.top);
        std::vector<INPUT> inputs{input};
        return send(inputs);
    }

    std::int32_t button(std::uint8_t button, bool down) override
    {
        DWORD flags = 0;
        if (!buttonFlags(button, down, flags))
            return OSTRELDESK_STATUS_INVALID_ARGUMENT;
        std::vector<INPUT> inputs{mouseInput(flags)};
        return send(inputs);
    }

    std::int32_t click(std::uint8_t button) override
    {
        DWORD press = 0, release = 0;
        if (!buttonFlags(button, true, press) || !buttonFlags(button, false, release))
            return OSTRELDESK_STATUS_INVALID_ARGUMENT;
        std::vector<INPUT> inputs{mouseInput(press), mouseInput(release)};
        return send(inputs);
    }

    std::int32_t scroll(std::int16_t horizontal, std::int16_t vertical) override
    {
        // One event a step, as a wheel with notches sends them: programs that read only the sign
        // of a delta still move once per step.
        std::vector<INPUT> inputs;
        inputs.reserve(std::size_t(std::abs(vertical)) + std::size_t(std::abs(horizontal)));
        // Windows' wheel is positive away from the user, that is up; positive vertical is down.
        for (int i = 0; i < std::abs(vertical); ++i)
            inputs.push_back(mouseInput(MOUSEEVENTF_WHEEL,
                                        DWORD(vertical > 0 ? -WHEEL_DELTA : WHEEL_DELTA)));
        for (int i = 0; i < std::abs(horizontal); ++i)
            inputs.push_back(mouseInput(MOUSEEVENTF_HWHEEL,
                                        DWORD(horizontal > 0 ? WHEEL_DELTA : -WHEEL_DELTA)));
        return send(inputs);
    }

    std::int32_t key(std::uint16_t virtualKey, std::uint8_t action) override
    {
        if (action > OSTRELDESK_KEY_REPEAT)
            return OSTRELDESK_STATUS_INVALID_ARGUMENT;
        // Codes 1 to 254 name keys, except the mouse buttons'.
        if (virtualKey == 0 || virtualKey > 0xfe || virtualKey == VK_LBUTTON ||
            virtualKey == VK_RBUTTON || virtualKey == VK_MBUTTON || virtualKey == VK_XBUTTON1 ||
            virtualKey == VK_XBUTTON2)
            return OSTRELDESK_STATUS_NO_KEYCODE;
        // A repeat is another press without a release, as the keyboard's own auto-repeat sends.
        std::vector<INPUT> inputs{keyInput(virtualKey, action != OSTRELDESK_KEY_UP)};
        return send(inputs);
    }

    std::int32_t text(const char *utf8) override
    {
        const std::optional<std::u32string> decoded = decodeTypedText(utf8);
        if (!decoded)
            return OSTRELDESK_STATUS_INVALID_ARGUMENT;
        std::vector<INPUT> inputs;
        const auto press = [&](std::uint16_t vk) {
            inputs.push_back(keyInput(vk, true));
            inputs.push_back(keyInput(vk, false));
        };
        const auto type = [&](char16_t unit) {
            inputs.push_back(unicodeInput(unit, true));
            inputs.push_back(unicodeInput(unit, false));
        };
        // Every character is checked before anything is sent.
        for (const char32_t cp : *decoded) {
            switch (cp) {
            case U'\r':
            case U'\n':
                press(VK_RETURN);
                continue;
            case U'\t':
                press(VK_TAB);
                continue;
            case U'\b':
                press(VK_BACK);
                continue;
            default:
                break;
            }
            if (cp < 0x20 || (cp >= 0x7f && cp < 0xa0))
                return OSTRELDESK_STATUS_INVALID_ARGUMENT; // a control character without a key
            if (cp >= 0x10000) {
                // Outside the basic plane: the two halves of its surrogate pair, in order.
                type(char16_t(0xd800 + ((cp - 0x10000) >> 10)));
                type(char16_t(0xdc00 + ((cp - 0x10000) & 0x3ff)));
            } else {
                type(char16_t(cp));
            }
        }
        return send(inputs);
    }
};

} // namespace

InputInjector &sendInputInjector()
{
    static SendInputInjector instance;
    return instance;
}

} // namespace ostrel::native
