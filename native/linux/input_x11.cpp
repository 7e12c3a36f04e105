// Input injection through XTest.
//
// Keys and characters are found in the server's current keyboard mapping, fetched afresh for each
// call (our connections read no events, so Xlib's own cached mapping would go stale). A keysym that
// no key produces is typed through a spare keycode (one the mapping leaves empty) that is mapped to
// it for the moment and given back its empty mapping at the next key or text call (or when the
// connection closes), so a busy client has until then to read it. Text is typed with the modifiers
// that the keyboard holds at that moment set aside (HeldModifiers); key events keep them.
#include "monitors_x11.h"
#include "services.h"
#include "virtual_keys.h"
#include "x_connection.h"

#define XK_MISCELLANY
#include <X11/XKBlib.h>
#include <X11/extensions/XTest.h>
#include <X11/keysymdef.h>

#include <algorithm>
#include <chrono>
#include <map>
#include <thread>
#include <vector>

namespace ostrel::native {
namespace {

// The least time a temporary key mapping stays after its key was used. Clients translate a key
// event with the mapping they fetch after the MappingNotify that precedes it; restoring too early
// would make them read the empty mapping, and a client on a busy machine reads its events a good
// while after they were sent. Only input that follows a character missing from the layout within
// this time waits for it.
constexpr std::chrono::milliseconds kRemapHold{250};

// Buttons as the viewer numbers them (left, right, middle) to X button numbers.
constexpr unsigned int kXButtons[] = {1, 3, 2};

// The server's core keyboard mapping at one moment.
struct KeyboardMapping {
    int minKeycode = 0;
    int maxKeycode = 0;
    int perKeycode = 0;
    std::vector<KeySym> syms;

    bool load(Display *display)
    {
        XDisplayKeycodes(display, &minKeycode, &maxKeycode);
        const int count = maxKeycode - minKeycode + 1;
        KeySym *raw = XGetKeyboardMapping(display, KeyCode(minKeycode), count, &perKeycode);
        if (!raw)
            return false;
        syms.assign(raw, raw + std::size_t(count) * perKeycode);
        XFree(raw);
        return true;
    }

    KeySym at(int keycode, int level) const
    {
        if (keycode < minKeycode || keycode > maxKeycode || level >= perKeycode)
            return NoSymbol;
        return syms[std::size_t(keycode - minKeycode) * perKeycode + level];
    }

    // The key that produces `sym` unshifted (level 0) or with Shift (level 1), preferring level 0.
    struct Found {
        KeyCode keycode = 0;
        bool shift = false;
    };
    Found find(KeySym sym) const
    {
        for (int level = 0; level < std::min(2, perKeycode); ++level)
            for (int k = minKeycode; k <= maxKeycode; ++k)
                if (at(k, level) == sym)
                    return {KeyCode(k), level == 1};
        return {};
    }

    std::vector<KeyCode> spareKeycodes() const
    {
        std::vector<KeyCode> spare;
        // From the top: the high keycodes are the least likely to be claimed by real devices.
        for (int k = maxKeycode; k >= minKeycode; --k) {
            bool empty = true;
            for (int level = 0; level < perKeycode && empty; ++level)
                empty = at(k, level) == NoSymbol;
            if (empty)
                spare.push_back(KeyCode(k));
        }
        return spare;
    }
};

void setMapping(Display *display, KeyCode keycode, KeySym sym)
{
    // The same keysym on both levels, so that a held Shift does not change what the key types.
    KeySym syms[2] = {sym, sym};
    XChangeKeyboardMapping(display, keycode, 2, syms, 1);
}

// What the keyboard holds at one moment that would change what a typed key means: modifier keys
// that are down (Shift, Control, Alt, AltGr, Super; pressed by the viewer's key events or by a
// local user), a locked Caps Lock and a layout group other than the first. Text is typed with all
// of it set aside and put back after, so that each character comes out with the modifiers its own
// key needs and no others: the viewer sends Shift as a key, and a "/" that its layout makes with
// Shift would otherwise come out of this side's "/" key as "?".
//
// Lock keys that are down stay down: a second press of Caps Lock or Num Lock would toggle it. A
// locked Num Lock is kept, as it only changes keypad keys and typing never uses them.
class HeldModifiers {
public:
    static HeldModifiers read(Display *display, const KeyboardMapping &mapping)
    {
        HeldModifiers held;
        char down[32] = {};
        XQueryKeymap(display, down);
        if (XModifierKeymap *modifiers = XGetModifierMapping(display)) {
            for (int i = 0; i < 8 * modifiers->max_keypermod; ++i) {
                const KeyCode keycode = modifiers->modifiermap[i];
                if (keycode == 0 || !(down[keycode / 8] & (1 << (keycode % 8))))
                    continue;
                const KeySym sym = mapping.at(keycode, 0);
                if (sym == XK_Caps_Lock || sym == XK_Shift_Lock || sym == XK_Num_Lock ||
                    sym == XK_Scroll_Lock)
                    continue;
                if (std::find(held.m_keys.begin(), held.m_keys.end(), keycode) == held.m_keys.end())
                    held.m_keys.push_back(keycode);
            }
            XFreeModifiermap(modifiers);
        }
        XkbStateRec state{};
        if (XkbGetState(display, XkbUseCoreKbd, &state) == Success) {
            held.m_capsLocked = (state.locked_mods & LockMask) != 0;
            held.m_lockedGroup = state.locked_group;
        }
        return held;
    }

    bool empty() const { return m_keys.empty() && !m_capsLocked && m_lockedGroup == 0; }

    void setAside(Display *display) const
    {
        for (const KeyCode keycode : m_keys)
            XTestFakeKeyEvent(display, keycode, False, CurrentTime);
        if (m_capsLocked)
            XkbLockModifiers(display, XkbUseCoreKbd, LockMask, 0);
        if (m_lockedGroup != 0)
            XkbLockGroup(display, XkbUseCoreKbd, 0);
    }

    void putBack(Display *display) const
    {
        if (m_lockedGroup != 0)
            XkbLockGroup(display, XkbUseCoreKbd, unsigned(m_lockedGroup));
        if (m_capsLocked)
            XkbLockModifiers(display, XkbUseCoreKbd, LockMask, LockMask);
        for (const KeyCode keycode : m_keys)
            XTestFakeKeyEvent(display, keycode, True, CurrentTime);
    }

private:
    std::vector<KeyCode> m_keys;
    bool m_capsLocked = false;
    int m_lockedGroup = 0;
};

// Keys that went down through a temporary mapping and are still held, by virtual-key code, and the
// temporary mappings whose keys were used and that wait to be given back. Owned by the connection.
class InputState : public XAttachment {
public:
    explicit InputState(XConnection &connection) : m_connection(connection) {}
    ~InputState() override
    {
        if (!m_connection.lost() && !m_toGiveBack.empty()) {
            giveBack();
            m_connection.syncAndCheck();
        }
    }

    // Their keys were just used.
    void giveBackLater(std::vector<KeyCode> keycodes)
    {
        m_toGiveBack.insert(m_toGiveBack.end(), keycodes.begin(), keycodes.end());
        m_lastUse = std::chrono::steady_clock::now();
    }

    // Empties every mapping waiting to be given back, at least kRemapHold after its last use; the
    // caller syncs (the mapping it loads next does).
    void giveBack()
    {
        if (m_toGiveBack.empty())
            return;
        std::this_thread::sleep_until(m_lastUse + kRemapHold);
        for (const KeyCode keycode : m_toGiveBack)
            setMapping(m_connection.display(), keycode, NoSymbol);
        m_toGiveBack.clear();
    }

    std::map<std::uint16_t, KeyCode> remappedHeld;

private:
    XConnection &m_connection;
    std::vector<KeyCode> m_toGiveBack;
    std::chrono::steady_clock::time_point m_lastUse;
};

InputState &inputState(XConnection &connection)
{
    auto *state = static_cast<InputState *>(connection.attachment(XConnection::Slot::Input));
    if (!state) {
        connection.setAttachment(XConnection::Slot::Input, std::make_unique<InputState>(connection));
        state = static_cast<InputState *>(connection.attachment(XConnection::Slot::Input));
    }
    return *state;
}

class X11InputInjector final : public InputInjector {
public:
    std::int32_t moveTo(std::uint32_t display, std::uint16_t x, std::uint16_t y) override
    {
        XConnection *c = nullptr;
        if (const std::int32_t status = connect(c); status != OSTRELDESK_STATUS_OK)
            return status;
        const std::vector<MonitorRect> monitors = queryMonitors(*c);
        if (c->lost())
            return OSTRELDESK_STATUS_NO_DISPLAY;
        if (display >= monitors.size())
            return OSTRELDESK_STATUS_INVALID_ARGUMENT;
        const MonitorRect &m = monitors[display];
        // 0 and 65535 are the first and last pixel; rounded to the nearest pixel between.
        const int px = m.x + int((std::int64_t(x) * (m.width - 1) + 32767) / 65535);
        const int py = m.y + int((std::int64_t(y) * (m.height - 1) + 32767) / 65535);
        XTestFakeMotionEvent(c->display(), c->screen(), px, py, CurrentTime);
        return finish(*c);
    }

    std::int32_t button(std::uint8_t button, bool down) override
    {
        if (button > 2)
            return OSTRELDESK_STATUS_INVALID_ARGUMENT;
        XConnection *c = nullptr;
        if (const std::int32_t status = connect(c); status != OSTRELDESK_STATUS_OK)
            return status;
        XTestFakeButtonEvent(c->display(), kXButtons[button], down, CurrentTime);
        return finish(*c);
    }

    std::int32_t click(std::uint8_t button) override
    {
        if (button > 2)
            return OSTRELDESK_STATUS_INVALID_ARGUMENT;
        XConnection *c = nullptr;
        if (const std::int32_t status = connect(c); status != OSTRELDESK_STATUS_OK)
            return status;
        XTestFakeButtonEvent(c->display(), kXButtons[button], True, CurrentTime);
        XTestFakeButtonEvent(c->display(), kXButtons[button], False, CurrentTime);
        return finish(*c);
    }

    std::int32_t scroll(std::int16_t horizontal, std::int16_t vertical) override
    {
        XConnection *c = nullptr;
        if (const std::int32_t status = connect(c); status != OSTRELDESK_STATUS_OK)
            return status;
        // X wheels are buttons: 4 up, 5 down, 6 left, 7 right; one press and release per step.
        const auto steps = [&](int count, unsigned int negative, unsigned int positive) {
            const unsigned int button = count < 0 ? negative : positive;
            for (int i = 0; i < std::abs(count); ++i) {
                XTestFakeButtonEvent(c->display(), button, True, CurrentTime);
                XTestFakeButtonEvent(c->display(), button, False, CurrentTime);
            }
        };
        steps(vertical, 4, 5);
        steps(horizontal, 6, 7);
        return finish(*c);
    }

    std::int32_t key(std::uint16_t virtualKey, std::uint8_t action) override
    {
        if (action > OSTRELDESK_KEY_REPEAT)
            return OSTRELDESK_STATUS_INVALID_ARGUMENT;
        const KeySym sym = keysymForVirtualKey(virtualKey);
        if (sym == NoSymbol)
            return OSTRELDESK_STATUS_NO_KEYCODE;
        XConnection *c = nullptr;
        if (const std::int32_t status = connect(c); status != OSTRELDESK_STATUS_OK)
            return status;
        Display *display = c->display();
        InputState &state = inputState(*c);

        const auto held = state.remappedHeld.find(virtualKey);
        if (held != state.remappedHeld.end()) {
            const KeyCode keycode = held->second;
            if (action != OSTRELDESK_KEY_UP) {
                if (action == OSTRELDESK_KEY_REPEAT)
                    XTestFakeKeyEvent(display, keycode, False, CurrentTime);
                XTestFakeKeyEvent(display, keycode, True, CurrentTime);
                return finish(*c);
            }
            XTestFakeKeyEvent(display, keycode, False, CurrentTime);
            state.remappedHeld.erase(held);
            state.giveBackLater({keycode});
            return finish(*c);
        }

        state.giveBack();
        KeyboardMapping mapping;
        if (!mapping.load(display))
            return c->lost() ? OSTRELDESK_STATUS_NO_DISPLAY : OSTRELDESK_STATUS_SYSTEM_FAILURE;
        KeyCode keycode = mapping.find(sym).keycode;
        if (keycode == 0) {
            if (action == OSTRELDESK_KEY_UP)
                return OSTRELDESK_STATUS_OK; // never went down here: nothing to release
            std::vector<KeyCode> spare = mapping.spareKeycodes();
            // Keys already lent to other held keys are not empty in this mapping, so they are
            // not offered again.
            if (spare.empty())
                return OSTRELDESK_STATUS_NO_KEYCODE;
            keycode = spare.front();
            setMapping(display, keycode, sym);
            if (const std::int32_t status = finish(*c); status != OSTRELDESK_STATUS_OK)
                return status;
            state.remappedHeld[virtualKey] = keycode;
        }
        if (action == OSTRELDESK_KEY_REPEAT) {
            // The server drops a second press of a key that is down; X's own auto-repeat sends a
            // release and a press, and so do we.
            XTestFakeKeyEvent(display, keycode, False, CurrentTime);
        }
        XTestFakeKeyEvent(display, keycode, action != OSTRELDESK_KEY_UP, CurrentTime);
        return finish(*c);
    }

    std::int32_t text(const char *utf8) override
    {
        const std::optional<std::vector<TypedCharacter>> characters = keysymsForText(utf8);
        if (!characters)
            return OSTRELDESK_STATUS_INVALID_ARGUMENT; // checked before anything is typed
        std::vector<KeySym> syms;
        syms.reserve(characters->size());
        for (const TypedCharacter &character : *characters)
            syms.push_back(character.keysym);
        if (syms.empty())
            return OSTRELDESK_STATUS_OK;

        XConnection *c = nullptr;
        if (const std::int32_t status = connect(c); status != OSTRELDESK_STATUS_OK)
            return status;
        Display *display = c->display();
        InputState &state = inputState(*c);
        state.giveBack();
        KeyboardMapping mapping;
        if (!mapping.load(display))
            return c->lost() ? OSTRELDESK_STATUS_NO_DISPLAY : OSTRELDESK_STATUS_SYSTEM_FAILURE;
        const KeyboardMapping::Found shiftKey = mapping.find(XK_Shift_L);
        const std::vector<KeyCode> spare = mapping.spareKeycodes();
        const bool needsSpare = std::any_of(syms.begin(), syms.end(), [&](KeySym sym) {
            const KeyboardMapping::Found found = mapping.find(sym);
            return found.keycode == 0 || (found.shift && shiftKey.keycode == 0);
        });
        if (needsSpare && spare.empty())
            return OSTRELDESK_STATUS_NO_KEYCODE; // refused before typing half of the text

        const HeldModifiers held = HeldModifiers::read(display, mapping);
        held.setAside(display);
        const std::int32_t typed = typeRuns(*c, state, mapping, spare, syms);
        if (held.empty())
            return typed;
        // Put back even after a failure: the viewer still holds its keys.
        held.putBack(display);
        const std::int32_t putBack = finish(*c);
        return typed != OSTRELDESK_STATUS_OK ? typed : putBack;
    }

private:
    // Types `syms` in runs: each run lends the spare keycodes to the characters it needs that the
    // layout lacks, types, and gives them back, so any number of such characters fits.
    static std::int32_t typeRuns(XConnection &c, InputState &state, const KeyboardMapping &mapping,
                                 const std::vector<KeyCode> &spare, const std::vector<KeySym> &syms)
    {
        Display *display = c.display();
        const KeyboardMapping::Found shiftKey = mapping.find(XK_Shift_L);
        std::size_t next = 0;
        while (next < syms.size()) {
            std::map<KeySym, KeyCode> lent;
            std::vector<std::pair<KeyCode, bool>> strokes;
            std::size_t end = next;
            for (; end < syms.size(); ++end) {
                const KeyboardMapping::Found found = mapping.find(syms[end]);
                if (found.keycode != 0 && (!found.shift || shiftKey.keycode != 0)) {
                    strokes.push_back({found.keycode, found.shift});
                    continue;
                }
                auto it = lent.find(syms[end]);
                if (it == lent.end()) {
                    if (lent.size() == spare.size())
                        break; // out of spare keycodes: type what we have, then go on
                    it = lent.emplace(syms[end], spare[lent.size()]).first;
                }
                strokes.push_back({it->second, false});
            }
            for (const auto &[sym, keycode] : lent)
                setMapping(display, keycode, sym);
            if (const std::int32_t status = finish(c); status != OSTRELDESK_STATUS_OK)
                return status;
            for (const auto &[keycode, shift] : strokes) {
                if (shift)
                    XTestFakeKeyEvent(display, shiftKey.keycode, True, CurrentTime);
                XTestFakeKeyEvent(display, keycode, True, CurrentTime);
                XTestFakeKeyEvent(display, keycode, False, CurrentTime);
                if (shift)
                    XTestFakeKeyEvent(display, shiftKey.keycode, False, CurrentTime);
            }
            std::vector<KeyCode> used;
            for (const auto &[sym, keycode] : lent)
                used.push_back(keycode);
            state.giveBackLater(std::move(used));
            if (const std::int32_t status = finish(c); status != OSTRELDESK_STATUS_OK)
                return status;
            if (end < syms.size()) {
                // Out of spare keys: the next run lends the same ones again.
                state.giveBack();
                if (const std::int32_t status = finish(c); status != OSTRELDESK_STATUS_OK)
                    return status;
            }
            next = end;
        }
        return OSTRELDESK_STATUS_OK;
    }

    // The thread's connection, when it can inject.
    static std::int32_t connect(XConnection *&c)
    {
        c = XConnection::forThisThread();
        if (!c)
            return OSTRELDESK_STATUS_NO_DISPLAY;
        return c->hasXTest() ? OSTRELDESK_STATUS_OK : OSTRELDESK_STATUS_UNSUPPORTED;
    }

    static std::int32_t finish(XConnection &c)
    {
        if (c.syncAndCheck())
            return OSTRELDESK_STATUS_OK;
        return c.lost() ? OSTRELDESK_STATUS_NO_DISPLAY : OSTRELDESK_STATUS_SYSTEM_FAILURE;
    }
};

} // namespace

InputInjector &x11InputInjector()
{
    static X11InputInjector instance;
    return instance;
}

} // namespace ostrel::native
