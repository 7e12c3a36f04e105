/*
 * Fetches the compositor's keyboard layout over a short-lived Wayland connection and then answers
 * from it which key produces a keysym. WaylandKeymap::read drives a chain of callbacks that share
 * one Listening: the registry yields a seat, the seat a keyboard, and the keyboard the keymap
 * text. The connection is closed before xkbcommon compiles that text, so the resulting object is a
 * snapshot that does not follow later layout changes. WaylandKeymap::find then searches the
 * compiled keymap without contacting the compositor.
 */
#include "wayland_keymap.h"

#include <wayland-client.h>
#include <xkbcommon/xkbcommon.h>

#include <sys/mman.h>
#include <unistd.h>

#include <cstring>
#include <string>

namespace ostrel::native {
namespace {

// What the registry and keyboard hand over during the two round trips of a read.
struct Listening {
    wl_seat *seat = nullptr;
    wl_keyboard *keyboard = nullptr;
    std::string keymapText;
};

// Binds the first seat announced and ignores others. Binding above the advertised version is a
// protocol error, hence the minimum: an advertised 9 is bound as 5, a 3 as 3.
void onGlobal(void *data, wl_registry *registry, std::uint32_t name, const char *interface,
              std::uint32_t version)
{
    auto *listening = static_cast<Listening *>(data);
    if (!listening->seat && std::strcmp(interface, wl_seat_interface.name) == 0)
        listening->seat = static_cast<wl_seat *>(
            wl_registry_bind(registry, name, &wl_seat_interface, std::min(version, 5u)));
}

void onGlobalRemove(void *, wl_registry *, std::uint32_t) {}

// The descriptor belongs to the receiver, so it is closed on every path, including an unsupported
// format or a failed mapping. The text is copied out because the mapping ends here.
void onKeymap(void *data, wl_keyboard *, std::uint32_t format, int fd, std::uint32_t size)
{
    auto *listening = static_cast<Listening *>(data);
    if (format == WL_KEYBOARD_KEYMAP_FORMAT_XKB_V1 && size > 0) {
        void *mapped = mmap(nullptr, size, PROT_READ, MAP_PRIVATE, fd, 0);
        if (mapped != MAP_FAILED) {
            // The text ends with its NUL inside `size`.
            listening->keymapText.assign(static_cast<const char *>(mapped), strnlen(static_cast<const char *>(mapped), size));
            munmap(mapped, size);
        }
    }
    close(fd);
}

// These events carry nothing needed here, but libwayland aborts the process when an event arrives
// for a null listener entry, so each slot needs a function.
void onEnter(void *, wl_keyboard *, std::uint32_t, wl_surface *, wl_array *) {}
void onLeave(void *, wl_keyboard *, std::uint32_t, wl_surface *) {}
void onKey(void *, wl_keyboard *, std::uint32_t, std::uint32_t, std::uint32_t, std::uint32_t) {}
void onModifiers(void *, wl_keyboard *, std::uint32_t, std::uint32_t, std::uint32_t, std::uint32_t,
                 std::uint32_t) {}
void onRepeatInfo(void *, wl_keyboard *, std::int32_t, std::int32_t) {}

void onCapabilities(void *data, wl_seat *seat, std::uint32_t capabilities)
{
    auto *listening = static_cast<Listening *>(data);
    // Capabilities can be announced more than once; the second test keeps a repeat from replacing
    // the keyboard and leaking the first.
    if ((capabilities & WL_SEAT_CAPABILITY_KEYBOARD) && !listening->keyboard) {
        // Static because libwayland keeps the pointer to the listener, not a copy.
        static const wl_keyboard_listener keyboardListener = {onKeymap, onEnter, onLeave,
                                                              onKey, onModifiers, onRepeatInfo};
        listening->keyboard = wl_seat_get_keyboard(seat);
        wl_keyboard_add_listener(listening->keyboard, &keyboardListener, listening);
    }
}

void onSeatName(void *, wl_seat *, const char *) {}

} // namespace

std::unique_ptr<WaylandKeymap> WaylandKeymap::read()
{
    wl_display *display = wl_display_connect(nullptr);
    if (!display)
        return nullptr;
    // Lives on the stack although callbacks hold its address: they run inside the round trips
    // below, and the connection is gone before this function returns.
    Listening listening;
    wl_registry *registry = wl_display_get_registry(display);
    static const wl_registry_listener registryListener = {onGlobal, onGlobalRemove};
    wl_registry_add_listener(registry, &registryListener, &listening);
    wl_display_roundtrip(display); // the globals, so the seat is bound
    if (listening.seat) {
        static const wl_seat_listener seatListener = {onCapabilities, onSeatName};
        // Must be added before the next round trip, which delivers the capabilities event.
        wl_seat_add_listener(listening.seat, &seatListener, &listening);
        wl_display_roundtrip(display); // the capabilities, so the keyboard is asked for
        wl_display_roundtrip(display); // its keymap
    }
    if (listening.keyboard)
        wl_keyboard_destroy(listening.keyboard);
    if (listening.seat)
        wl_seat_destroy(listening.seat);
    wl_registry_destroy(registry);
    wl_display_disconnect(display);
    // Also reached when there was no seat or keyboard, the format was not XKB, or the mapping
    // failed.
    if (listening.keymapText.empty())
        return nullptr;

    xkb_context *context = xkb_context_new(XKB_CONTEXT_NO_FLAGS);
    if (!context)
        return nullptr;
    xkb_keymap *keymap = xkb_keymap_new_from_string(context, listening.keymapText.c_str(),
                                                    XKB_KEYMAP_FORMAT_TEXT_V1,
                                                    XKB_KEYMAP_COMPILE_NO_FLAGS);
    // The keymap holds its own reference to the context, so ours can go at once, whether or not
    // compiling succeeded.
    xkb_context_unref(context);
    if (!keymap)
        return nullptr;
    return std::unique_ptr<WaylandKeymap>(new WaylandKeymap(keymap));
}

WaylandKeymap::~WaylandKeymap()
{
    xkb_keymap_unref(m_keymap);
}

// Levels are the outer loop, so a lower level beats a lower keycode: a keysym at keycode 12 level
// 1 and keycode 94 level 0 yields {86, 0}.
WaylandKeymap::Key WaylandKeymap::find(std::uint32_t keysym) const
{
    const xkb_keycode_t first = xkb_keymap_min_keycode(m_keymap);
    const xkb_keycode_t last = xkb_keymap_max_keycode(m_keymap);
    for (int level = 0; level <= 2; ++level) {
        for (xkb_keycode_t keycode = first; keycode <= last; ++keycode) {
            // Keycodes without a key report zero levels and are skipped; a two-level key is
            // skipped at level 2.
            if (int(xkb_keymap_num_levels_for_key(m_keymap, keycode, 0)) <= level)
                continue;
            const xkb_keysym_t *syms = nullptr;
            const int count = xkb_keymap_key_get_syms_by_level(m_keymap, keycode, 0, xkb_level_index_t(level), &syms);
            // One level may carry several keysyms, and a match on any of them counts. Keycodes
            // below 8 are excluded because the unsigned subtraction would wrap; keycode 38 gives
            // evdev code 30.
            for (int i = 0; i < count; ++i)
                if (syms[i] == keysym && keycode >= 8)
                    return {keycode - 8, level}; // XKB keycodes are evdev codes plus 8
        }
    }
    return {};
}

} // namespace ostrel::native
