// The keyboard layout under Qt's Wayland platform: the compositor's keymap and the active layout
// group, read from a keyboard object of our own on the toolkit's own connection (its events go to
// a queue of ours, so the toolkit's keyboard is not disturbed). The compositor sends every
// keyboard of the client the same keymap and modifier state, so ours knows the group that the
// window's key event was typed in.
#include "platform/keyboard_layout.h"

#include <QGuiApplication>
#include <qpa/qplatformnativeinterface.h>

#include <sys/mman.h>
#include <unistd.h>
#include <wayland-client.h>
#include <xkbcommon/xkbcommon.h>

#include <cstring>
#include <string>

namespace ostrel {
namespace {

// Our keyboard on the toolkit's connection. Event thread only; lives as long as the process.
class LayoutWatcher {
public:
    static LayoutWatcher *instance()
    {
        static LayoutWatcher *watcher = [] {
            auto *native = qGuiApp ? qGuiApp->platformNativeInterface() : nullptr;
            auto *display = native ? static_cast<wl_display *>(native->nativeResourceForIntegration("wl_display"))
                                   : nullptr;
            auto *seat = native ? static_cast<wl_seat *>(native->nativeResourceForIntegration("wl_seat")) : nullptr;
            return display && seat ? new LayoutWatcher(display, seat) : nullptr;
        }();
        return watcher;
    }

    std::optional<quint32> unshifted(quint32 keycode)
    {
        // Whatever the toolkit has read for our queue by now: the keymap and modifier state sent
        // before this key event.
        wl_display_dispatch_queue_pending(m_display, m_queue);
        if (!m_keymap || keycode < xkb_keymap_min_keycode(m_keymap) || keycode > xkb_keymap_max_keycode(m_keymap))
            return std::nullopt;
        const xkb_layout_index_t layouts = xkb_keymap_num_layouts_for_key(m_keymap, keycode);
        if (layouts == 0)
            return std::nullopt;
        // A key with fewer layouts than the keymap wraps around, as XKB does by default.
        const xkb_layout_index_t layout = m_group % layouts;
        const xkb_keysym_t *syms = nullptr;
        if (xkb_keymap_key_get_syms_by_level(m_keymap, keycode, layout, 0, &syms) < 1 || syms[0] == XKB_KEY_NoSymbol)
            return std::nullopt;
        return quint32(syms[0]);
    }

private:
    LayoutWatcher(wl_display *display, wl_seat *seat) : m_display(display)
    {
        m_context = xkb_context_new(XKB_CONTEXT_NO_FLAGS);
        m_queue = wl_display_create_queue(display);
        auto *seatOnQueue = static_cast<wl_seat *>(wl_proxy_create_wrapper(seat));
        wl_proxy_set_queue(reinterpret_cast<wl_proxy *>(seatOnQueue), m_queue);
        m_keyboard = wl_seat_get_keyboard(seatOnQueue);
        wl_proxy_wrapper_destroy(seatOnQueue);
        static const wl_keyboard_listener listener = {&LayoutWatcher::onKeymap, &LayoutWatcher::onEnter,
                                                      &LayoutWatcher::onLeave,  &LayoutWatcher::onKey,
                                                      &LayoutWatcher::onModifiers, &LayoutWatcher::onRepeatInfo};
        wl_keyboard_add_listener(m_keyboard, &listener, this);
        wl_display_roundtrip_queue(display, m_queue); // the keymap comes at once
    }

    static void onKeymap(void *data, wl_keyboard *, std::uint32_t format, int fd, std::uint32_t size)
    {
        auto *self = static_cast<LayoutWatcher *>(data);
        if (format == WL_KEYBOARD_KEYMAP_FORMAT_XKB_V1 && size > 0 && self->m_context) {
            void *mapped = mmap(nullptr, size, PROT_READ, MAP_PRIVATE, fd, 0);
            if (mapped != MAP_FAILED) {
                const std::string text(static_cast<const char *>(mapped), strnlen(static_cast<const char *>(mapped), size));
                munmap(mapped, size);
                if (xkb_keymap *keymap = xkb_keymap_new_from_string(self->m_context, text.c_str(),
                                                                   XKB_KEYMAP_FORMAT_TEXT_V1,
                                                                   XKB_KEYMAP_COMPILE_NO_FLAGS)) {
                    xkb_keymap_unref(self->m_keymap);
                    self->m_keymap = keymap;
                }
            }
        }
        close(fd);
    }
    static void onModifiers(void *data, wl_keyboard *, std::uint32_t, std::uint32_t, std::uint32_t, std::uint32_t,
                            std::uint32_t group)
    {
        static_cast<LayoutWatcher *>(data)->m_group = group;
    }
    static void onEnter(void *, wl_keyboard *, std::uint32_t, wl_surface *, wl_array *) {}
    static void onLeave(void *, wl_keyboard *, std::uint32_t, wl_surface *) {}
    static void onKey(void *, wl_keyboard *, std::uint32_t, std::uint32_t, std::uint32_t, std::uint32_t) {}
    static void onRepeatInfo(void *, wl_keyboard *, std::int32_t, std::int32_t) {}

    wl_display *m_display;
    wl_event_queue *m_queue = nullptr;
    wl_keyboard *m_keyboard = nullptr;
    xkb_context *m_context = nullptr;
    xkb_keymap *m_keymap = nullptr;
    std::uint32_t m_group = 0;
};

} // namespace

std::optional<quint32> waylandUnshiftedKeysym(quint32 nativeScanCode)
{
    LayoutWatcher *watcher = LayoutWatcher::instance();
    return watcher ? watcher->unshifted(nativeScanCode) : std::nullopt;
}

} // namespace ostrel
