#pragma once
// What a physical key of the local keyboard means under the active layout, independent of the
// modifiers held with it.

#include <QString>
#include <QtCore/qnamespace.h>
#include <QtGlobal>

#include <optional>

namespace ostrel {

// The keysym at the first shift level of a physical key, in the layout group that the event's
// native modifier state selects: the key's own meaning under the active layout, whatever Shift,
// Caps Lock or AltGr make of it at this moment (the "1" key, not the "!" it types with Shift).
// `nativeScanCode` and `nativeModifiers` are those of the toolkit's key event. None when the
// platform cannot tell (neither X11 nor Wayland, a key without symbols). On Wayland the layout
// and group come from the compositor (keyboard_layout_wayland.cpp), with no X connection.
//
// Event thread only. Asks the display server for the key's current mapping each time (one round
// trip), so a layout changed during the session is seen at once.
std::optional<quint32> unshiftedKeysym(quint32 nativeScanCode, quint32 nativeModifiers);

// The same under Qt's Wayland platform, whose key events carry the XKB keycode.
std::optional<quint32> waylandUnshiftedKeysym(quint32 nativeScanCode);

// The X keysym that tells which of a left/right pair a key is, from the toolkit's native virtual
// key: on X11 and Wayland that is the keysym itself; on Windows the keysym of the same key for the
// Windows keys, 0 for others.
quint32 keyIdentity(quint32 nativeVirtualKey);

// True when a key pressed with these modifiers types `text` through AltGr rather than making a
// shortcut: on Windows, whose key events report AltGr as Control and Alt, a printable text with
// both held. Never elsewhere (AltGr is a level of the layout there, not Control and Alt).
bool typesWithAltGr(Qt::KeyboardModifiers modifiers, const QString &text);

} // namespace ostrel
