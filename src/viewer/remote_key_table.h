#pragma once
// Qt's key events as the host understands keys: Windows virtual-key codes.

#include <QtGlobal>

#include <optional>

namespace ostrel {

// What the viewer knows about one key: Qt's logical key (layout-dependent, Qt::Key, and shifted:
// Shift+1 is Qt::Key_Exclam), whether it came from the numeric keypad, the X keysym of the event
// (tells left from right Meta), and the keysym of the physical key at its first shift level under
// the active layout (0 when unknown).
struct LogicalKey {
    int qtKey = 0;
    bool keypad = false;
    quint32 nativeKeysym = 0;
    quint32 unshiftedKeysym = 0;
};

// The virtual-key code of a key, or none when the key has none (it is then typed as text).
// Named keys (editing, navigation, modifiers, F1 to F12) by Qt's key. Letters, digits and the
// symbol keys by the key's own unshifted character under the layout, so that Shift or Caps Lock
// held with them does not change the code and a symbol key matches only where that character is
// the key's own; by Qt's key when the unshifted character gives no code or is unknown. Keypad
// digits and symbols have no code.
std::optional<quint16> virtualKeyFor(const LogicalKey &key);

// Keys that travel as key events even without a held modifier: editing and navigation keys,
// modifiers, Caps Lock and F1 to F12. Space is not one of them. AltGr (ISO_Level3_Shift) is not a
// modifier here and has no code: it selects a level of the viewer's layout, and the characters it
// makes travel as text.
bool isAlwaysNativeKey(const LogicalKey &key);

} // namespace ostrel
