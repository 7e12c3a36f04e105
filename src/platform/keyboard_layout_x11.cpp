#include "platform/keyboard_layout.h"

#include <QGuiApplication>

#include <xcb/xcb.h>

#include <cstdlib>
#include <memory>

namespace ostrel {

std::optional<quint32> unshiftedKeysym(quint32 nativeScanCode, quint32 nativeModifiers)
{
    if (qGuiApp && QGuiApplication::platformName() == QLatin1String("wayland"))
        return waylandUnshiftedKeysym(nativeScanCode);
    const auto *x11 = qGuiApp ? qGuiApp->nativeInterface<QNativeInterface::QX11Application>() : nullptr;
    xcb_connection_t *connection = x11 ? x11->connection() : nullptr;
    if (!connection)
        return std::nullopt;
    const xcb_setup_t *setup = xcb_get_setup(connection);
    if (nativeScanCode < setup->min_keycode || nativeScanCode > setup->max_keycode)
        return std::nullopt;
    const auto keycode = xcb_keycode_t(nativeScanCode);
    std::unique_ptr<xcb_get_keyboard_mapping_reply_t, decltype(&std::free)> reply(
        xcb_get_keyboard_mapping_reply(connection, xcb_get_keyboard_mapping(connection, keycode, 1), nullptr),
        &std::free);
    if (!reply)
        return std::nullopt;
    const xcb_keysym_t *symbols = xcb_get_keyboard_mapping_keysyms(reply.get());
    const int count = xcb_get_keyboard_mapping_keysyms_length(reply.get());
    // The core mapping that XKB keeps for every key starts with group 1 levels 1 and 2, then
    // group 2 levels 1 and 2; the group is bits 13 and 14 of an XKB-aware client's event state.
    // Groups 3 and 4 are not in a fixed place there: the caller falls back to the toolkit's key.
    const quint32 group = (nativeModifiers >> 13) & 3;
    if (group > 1)
        return std::nullopt;
    xcb_keysym_t symbol = 0;
    if (group == 1 && count > 2)
        symbol = symbols[2];
    // A key with one group only means the same in every group.
    if (symbol == 0 && count > 0)
        symbol = symbols[0];
    if (symbol == 0)
        return std::nullopt;
    return quint32(symbol);
}

quint32 keyIdentity(quint32 nativeVirtualKey)
{
    return nativeVirtualKey;
}

bool typesWithAltGr(Qt::KeyboardModifiers, const QString &)
{
    return false;
}

} // namespace ostrel
