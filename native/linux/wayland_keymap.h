// The compositor's keyboard layout, as a Wayland client receives it (wl_keyboard.keymap): which
// key types which character, so that input typed through the remote-desktop session needs no X.
#pragma once

#include <cstdint>
#include <memory>

struct xkb_keymap;

namespace ostrel::native {

class WaylandKeymap {
public:
    // The layout the compositor gives its clients now, read over a connection of its own to
    // $WAYLAND_DISPLAY; null without a compositor or keyboard.
    static std::unique_ptr<WaylandKeymap> read();
    ~WaylandKeymap();

    struct Key {
        std::uint32_t evdevCode = 0; // 0: no key types it
        int level = 0;               // 0 plain, 1 with Shift, 2 with the third-level key
    };
    // The key of the first layout that types `keysym`, preferring the lowest level; levels above
    // 2 are not offered, as the compositor's keysym route cannot reach them.
    Key find(std::uint32_t keysym) const;

private:
    explicit WaylandKeymap(xkb_keymap *keymap) : m_keymap(keymap) {}
    xkb_keymap *m_keymap;
};

} // namespace ostrel::native
