// Input injection through the compositor's remote-desktop session (remote_desktop_session.h).
//
// Keys go by evdev code: a virtual-key code whose keysym the layout has is sent as the key that
// types it (as on X11, where a viewer's "Z" types "z" whatever this side's layout), any other by
// its key's position on a US keyboard. Text goes by keysym; the compositor picks the key and the
// Shift or third-level key itself, but only within the current layout, so a character the layout
// lacks is typed as its Unicode code through the Ctrl+Shift+U entry that GTK and IBus offer
// (there is no key to lend on Wayland, as X11's spare keycodes are). Text is typed with the
// modifier keys that injected key events hold set aside and a locked Caps Lock unlocked, and both
// put back after, so each character comes out exactly as given.
#include "remote_desktop_session.h"
#include "services.h"
#include "virtual_keys.h"
#include "wayland_keymap.h"

#include <linux/input-event-codes.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <map>
#include <mutex>
#include <set>

namespace ostrel::native {
namespace {

// Buttons as the viewer numbers them (left, right, middle) to evdev buttons.
constexpr int kEvdevButtons[] = {BTN_LEFT, BTN_RIGHT, BTN_MIDDLE};

// Keysyms the text route needs, as X defines them.
constexpr std::uint32_t kKeysymU = 0x0075;
// How long after a Caps Lock press of ours the compositor's report of the lock is not trusted.
constexpr std::chrono::milliseconds kCapsLockReportDelay{1500};

// The evdev code of the key that carries virtual-key code `vk` on a US keyboard; 0 when none.
std::uint32_t evdevForVirtualKey(std::uint16_t vk)
{
    static constexpr std::uint8_t kLetters[26] = {
        KEY_A, KEY_B, KEY_C, KEY_D, KEY_E, KEY_F, KEY_G, KEY_H, KEY_I, KEY_J, KEY_K, KEY_L, KEY_M,
        KEY_N, KEY_O, KEY_P, KEY_Q, KEY_R, KEY_S, KEY_T, KEY_U, KEY_V, KEY_W, KEY_X, KEY_Y, KEY_Z};
    static constexpr std::uint8_t kDigits[10] = {KEY_0, KEY_1, KEY_2, KEY_3, KEY_4,
                                                 KEY_5, KEY_6, KEY_7, KEY_8, KEY_9};
    static constexpr std::uint8_t kKeypad[10] = {KEY_KP0, KEY_KP1, KEY_KP2, KEY_KP3, KEY_KP4,
                                                 KEY_KP5, KEY_KP6, KEY_KP7, KEY_KP8, KEY_KP9};
    if (vk >= 'A' && vk <= 'Z')
        return kLetters[vk - 'A'];
    if (vk >= '0' && vk <= '9')
        return kDigits[vk - '0'];
    if (vk >= 0x60 && vk <= 0x69)
        return kKeypad[vk - 0x60];
    if (vk >= 0x70 && vk <= 0x7B) // F1..F12
        return vk < 0x7A ? KEY_F1 + (vk - 0x70) : KEY_F11 + (vk - 0x7A);
    if (vk >= 0x7C && vk <= 0x87) // F13..F24
        return KEY_F13 + (vk - 0x7C);
    switch (vk) {
    case 0x08: return KEY_BACKSPACE;
    case 0x09: return KEY_TAB;
    case 0x0C: return KEY_CLEAR;
    case 0x0D: return KEY_ENTER;
    case 0x10: case 0xA0: return KEY_LEFTSHIFT;
    case 0xA1: return KEY_RIGHTSHIFT;
    case 0x11: case 0xA2: return KEY_LEFTCTRL;
    case 0xA3: return KEY_RIGHTCTRL;
    case 0x12: case 0xA4: return KEY_LEFTALT;
    case 0xA5: return KEY_RIGHTALT;
    case 0x13: return KEY_PAUSE;
    case 0x14: return KEY_CAPSLOCK;
    case 0x1B: return KEY_ESC;
    case 0x20: return KEY_SPACE;
    case 0x21: return KEY_PAGEUP;
    case 0x22: return KEY_PAGEDOWN;
    case 0x23: return KEY_END;
    case 0x24: return KEY_HOME;
    case 0x25: return KEY_LEFT;
    case 0x26: return KEY_UP;
    case 0x27: return KEY_RIGHT;
    case 0x28: return KEY_DOWN;
    case 0x29: return KEY_SELECT;
    case 0x2A: case 0x2C: return KEY_SYSRQ; // VK_PRINT, VK_SNAPSHOT
    case 0x2B: return KEY_OPEN;             // VK_EXECUTE
    case 0x2D: return KEY_INSERT;
    case 0x2E: return KEY_DELETE;
    case 0x2F: return KEY_HELP;
    case 0x5B: return KEY_LEFTMETA;
    case 0x5C: return KEY_RIGHTMETA;
    case 0x5D: return KEY_COMPOSE; // VK_APPS, the menu key
    case 0x5F: return KEY_SLEEP;
    case 0x6A: return KEY_KPASTERISK;
    case 0x6B: return KEY_KPPLUS;
    case 0x6C: return KEY_KPCOMMA;
    case 0x6D: return KEY_KPMINUS;
    case 0x6E: return KEY_KPDOT;
    case 0x6F: return KEY_KPSLASH;
    case 0x90: return KEY_NUMLOCK;
    case 0x91: return KEY_SCROLLLOCK;
    case 0xA6: return KEY_BACK;
    case 0xA7: return KEY_FORWARD;
    case 0xA8: return KEY_REFRESH;
    case 0xA9: return KEY_STOP;
    case 0xAA: return KEY_SEARCH;
    case 0xAB: return KEY_BOOKMARKS;
    case 0xAC: return KEY_HOMEPAGE;
    case 0xAD: return KEY_MUTE;
    case 0xAE: return KEY_VOLUMEDOWN;
    case 0xAF: return KEY_VOLUMEUP;
    case 0xB0: return KEY_NEXTSONG;
    case 0xB1: return KEY_PREVIOUSSONG;
    case 0xB2: return KEY_STOPCD;
    case 0xB3: return KEY_PLAYPAUSE;
    case 0xB4: return KEY_MAIL;
    case 0xB5: return KEY_MEDIA;
    case 0xB6: return KEY_COMPUTER;
    case 0xB7: return KEY_CALC;
    case 0xBA: return KEY_SEMICOLON;
    case 0xBB: return KEY_EQUAL;
    case 0xBC: return KEY_COMMA;
    case 0xBD: return KEY_MINUS;
    case 0xBE: return KEY_DOT;
    case 0xBF: return KEY_SLASH;
    case 0xC0: return KEY_GRAVE;
    case 0xDB: return KEY_LEFTBRACE;
    case 0xDC: return KEY_BACKSLASH;
    case 0xDD: return KEY_RIGHTBRACE;
    case 0xDE: return KEY_APOSTROPHE;
    case 0xE2: return KEY_102ND;
    default: return 0;
    }
}

bool isModifierKey(std::uint32_t code)
{
    switch (code) {
    case KEY_LEFTSHIFT: case KEY_RIGHTSHIFT: case KEY_LEFTCTRL: case KEY_RIGHTCTRL:
    case KEY_LEFTALT: case KEY_RIGHTALT: case KEY_LEFTMETA: case KEY_RIGHTMETA:
        return true;
    default:
        return false;
    }
}

class WaylandInputInjector final : public InputInjector {
public:
    std::int32_t moveTo(std::uint32_t display, std::uint16_t x, std::uint16_t y) override
    {
        std::shared_ptr<RemoteDesktopSession> session;
        if (const std::int32_t status = RemoteDesktopSession::acquire(session))
            return status;
        const std::vector<SessionMonitor> monitors = session->monitors();
        if (display >= monitors.size())
            return OSTRELDESK_STATUS_INVALID_ARGUMENT;
        const SessionMonitor &m = monitors[display];
        // In the stream's own pixels; 0 and 65535 are the first and last pixel's centre.
        const double px = double(x) * (m.width - 1) / 65535.0 + 0.5;
        const double py = double(y) * (m.height - 1) / 65535.0 + 0.5;
        return session->pointerMotion(display, px, py);
    }

    std::int32_t button(std::uint8_t button, bool down) override
    {
        if (button > 2)
            return OSTRELDESK_STATUS_INVALID_ARGUMENT;
        std::shared_ptr<RemoteDesktopSession> session;
        if (const std::int32_t status = RemoteDesktopSession::acquire(session))
            return status;
        return session->pointerButton(kEvdevButtons[button], down);
    }

    std::int32_t click(std::uint8_t button) override
    {
        if (const std::int32_t status = this->button(button, true))
            return status;
        return this->button(button, false);
    }

    std::int32_t scroll(std::int16_t horizontal, std::int16_t vertical) override
    {
        std::shared_ptr<RemoteDesktopSession> session;
        if (const std::int32_t status = RemoteDesktopSession::acquire(session))
            return status;
        // Positive steps go down and right, as on the wire.
        if (vertical != 0)
            if (const std::int32_t status = session->pointerSteps(false, vertical))
                return status;
        if (horizontal != 0)
            return session->pointerSteps(true, horizontal);
        return OSTRELDESK_STATUS_OK;
    }

    std::int32_t key(std::uint16_t virtualKey, std::uint8_t action) override
    {
        if (action > OSTRELDESK_KEY_REPEAT)
            return OSTRELDESK_STATUS_INVALID_ARGUMENT;
        std::lock_guard lock(m_mutex);
        std::uint32_t code = 0;
        const auto held = m_heldKeys.find(virtualKey);
        if (held != m_heldKeys.end()) {
            code = held->second; // released (or repeated) on the key it went down on
        } else {
            code = keyFor(virtualKey);
            if (code == 0)
                return OSTRELDESK_STATUS_NO_KEYCODE;
        }
        std::shared_ptr<RemoteDesktopSession> session;
        if (const std::int32_t status = RemoteDesktopSession::acquire(session))
            return status;
        if (action == OSTRELDESK_KEY_UP) {
            if (held == m_heldKeys.end())
                return OSTRELDESK_STATUS_OK; // never went down here: nothing to release
            m_heldKeys.erase(held);
            return sendKey(*session, code, false);
        }
        if (held != m_heldKeys.end()) {
            // The compositor ignores a second press of a key that is down: a repeat is a release
            // and a press, as a keyboard's own repeat looks to clients.
            if (const std::int32_t status = sendKey(*session, code, false))
                return status;
        }
        m_heldKeys[virtualKey] = code;
        if (code == KEY_CAPSLOCK)
            return toggleCapsLock(*session, [&] { return sendKey(*session, code, true); });
        return sendKey(*session, code, true);
    }

    std::int32_t text(const char *utf8) override
    {
        const std::optional<std::vector<TypedCharacter>> characters = keysymsForText(utf8);
        if (!characters)
            return OSTRELDESK_STATUS_INVALID_ARGUMENT; // checked before anything is typed
        if (characters->empty())
            return OSTRELDESK_STATUS_OK;

        std::lock_guard lock(m_mutex);
        std::shared_ptr<RemoteDesktopSession> session;
        if (const std::int32_t status = RemoteDesktopSession::acquire(session))
            return status;
        const WaylandKeymap *keymap = currentKeymap();

        // Set aside what would change the characters: modifier keys down, a locked Caps Lock.
        std::vector<std::uint32_t> modifiers;
        for (const auto &[vk, code] : m_heldKeys)
            if (isModifierKey(code))
                modifiers.push_back(code);
        const bool capsLocked = capsLockedNow(*session);
        std::int32_t status = OSTRELDESK_STATUS_OK;
        for (const std::uint32_t code : modifiers)
            if (!status)
                status = sendKey(*session, code, false);
        if (capsLocked && !status)
            status = toggleCapsLock(*session, [&] { return tapKey(*session, KEY_CAPSLOCK); });

        for (const TypedCharacter &character : *characters) {
            if (status)
                break;
            const auto sym = std::uint32_t(character.keysym);
            // Without the layout, only ASCII is taken to be on it (it is on the Latin layouts).
            const bool onLayout = keymap ? keymap->find(sym).evdevCode != 0 : character.codePoint < 0x80;
            status = onLayout ? tapKeysym(*session, sym) : typeUnicodeEntry(*session, keymap, character.codePoint);
        }

        // Put back even after a failure: the viewer still holds its keys.
        std::int32_t putBack = OSTRELDESK_STATUS_OK;
        if (capsLocked)
            putBack = toggleCapsLock(*session, [&] { return tapKey(*session, KEY_CAPSLOCK); });
        for (const std::uint32_t code : modifiers)
            if (!putBack)
                putBack = sendKey(*session, code, true);
        return status ? status : putBack;
    }

private:
    // The key that types virtual-key code `vk`'s keysym unshifted on this layout, else its key
    // on a US keyboard.
    std::uint32_t keyFor(std::uint16_t vk)
    {
        const std::uint32_t fixed = evdevForVirtualKey(vk);
        const std::uint32_t sym = std::uint32_t(keysymForVirtualKey(vk));
        // Modifiers, keypad and function keys stay where they are on every layout.
        const bool typesCharacter =
            (vk >= 'A' && vk <= 'Z') || (vk >= '0' && vk <= '9') || (vk >= 0xBA && vk <= 0xE2);
        if (sym == 0 || isModifierKey(fixed) || !typesCharacter)
            return fixed;
        if (const WaylandKeymap *keymap = currentKeymap()) {
            const WaylandKeymap::Key key = keymap->find(sym);
            if (key.evdevCode != 0 && key.level == 0)
                return key.evdevCode;
        }
        return fixed;
    }

    static std::int32_t sendKey(RemoteDesktopSession &session, std::uint32_t code, bool down)
    {
        return session.keyboardKeycode(code, down);
    }

    static std::int32_t tapKey(RemoteDesktopSession &session, std::uint32_t code)
    {
        if (const std::int32_t status = sendKey(session, code, true))
            return status;
        return sendKey(session, code, false);
    }

    // Caps Lock as text typing must take it. The compositor reports a press some time after the
    // call that made it (its input runs apart from D-Bus; under load, long after), so for a while
    // after a press of ours the state we caused is the one to go by; after that, the reported one
    // (which also shows the local user's presses).
    bool capsLockedNow(RemoteDesktopSession &session)
    {
        if (!session.reportsCapsLock())
            return false;
        if (m_capsToggledAt && std::chrono::steady_clock::now() - *m_capsToggledAt < kCapsLockReportDelay)
            return m_capsExpected;
        m_capsToggledAt.reset();
        m_capsExpected = session.capsLocked();
        return m_capsExpected;
    }

    // Runs `toggle` (a Caps Lock press) and notes the state it leaves.
    template <typename Toggle>
    std::int32_t toggleCapsLock(RemoteDesktopSession &session, Toggle toggle)
    {
        const bool before = capsLockedNow(session);
        if (const std::int32_t status = toggle())
            return status;
        m_capsExpected = !before;
        m_capsToggledAt = std::chrono::steady_clock::now();
        return OSTRELDESK_STATUS_OK;
    }

    static std::int32_t tapKeysym(RemoteDesktopSession &session, std::uint32_t sym)
    {
        if (const std::int32_t status = session.keyboardKeysym(sym, true))
            return status;
        return session.keyboardKeysym(sym, false);
    }

    // Ctrl+Shift+U, the code point in hexadecimal, and a space that ends the entry.
    static std::int32_t typeUnicodeEntry(RemoteDesktopSession &session, const WaylandKeymap *keymap,
                                         char32_t cp)
    {
        const std::uint32_t uKey = keymap ? keymap->find(kKeysymU).evdevCode : KEY_U;
        if (uKey == 0)
            return OSTRELDESK_STATUS_NO_KEYCODE;
        std::int32_t status = sendKey(session, KEY_LEFTCTRL, true);
        if (!status)
            status = sendKey(session, KEY_LEFTSHIFT, true);
        if (!status)
            status = tapKey(session, uKey);
        // Released even after a failure, so no modifier stays stuck.
        const std::int32_t shiftUp = sendKey(session, KEY_LEFTSHIFT, false);
        const std::int32_t controlUp = sendKey(session, KEY_LEFTCTRL, false);
        if (!status)
            status = shiftUp ? shiftUp : controlUp;
        char hex[16];
        std::snprintf(hex, sizeof hex, "%x", unsigned(cp));
        for (const char *digit = hex; *digit && !status; ++digit)
            status = tapKeysym(session, std::uint32_t(static_cast<unsigned char>(*digit)));
        if (!status)
            status = tapKeysym(session, 0x0020);
        return status;
    }

    // The compositor's layout, read again when the last reading is older than a second (a read
    // costs a connection and compiling the keymap, milliseconds a key otherwise); null without
    // one. Under m_mutex.
    const WaylandKeymap *currentKeymap()
    {
        const auto now = std::chrono::steady_clock::now();
        if (!m_keymapRead || now - *m_keymapRead > std::chrono::seconds(1)) {
            m_keymap = WaylandKeymap::read();
            m_keymapRead = now;
        }
        return m_keymap.get();
    }

    std::mutex m_mutex;
    std::unique_ptr<WaylandKeymap> m_keymap;
    std::optional<std::chrono::steady_clock::time_point> m_keymapRead;
    bool m_capsExpected = false;
    std::optional<std::chrono::steady_clock::time_point> m_capsToggledAt;
    // Keys that went down here and are still held, by virtual-key code, with the key they went
    // down on (the layout may have changed since).
    std::map<std::uint16_t, std::uint32_t> m_heldKeys;
};

} // namespace

InputInjector &waylandInputInjector()
{
    static WaylandInputInjector instance;
    return instance;
}

} // namespace ostrel::native
