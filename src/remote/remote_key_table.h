#pragma once
// Qt's key events as the host understands keys: Windows virtual-key codes.

#include <QtGlobal>

#include <optional>

namespace ostrel {

// What the viewer knows about one key: Qt's logical key (layout-dependent, Qt::Key), whether it
// came from the numeric keypad, and the X keysym (tells left from right Meta).
struct LogicalKey {
    int qtKey = 0;
    bool keypad = false;
    quint32 nativeKeysym = 0;
};

// The virtual-key code of a key, or none when the key has none (it is then typed as text).
// Letters and digits by their label; the symbol keys by the character of the logical key, so
// that they match only where that character is the key's own; keypad digits and symbols have
// no code.
std::optional<quint16> virtualKeyFor(const LogicalKey &key);

// Keys that travel as key events even without a held modifier: editing and navigation keys,
// modifiers, Caps Lock and F1 to F12. Space is not one of them.
bool isAlwaysNativeKey(const LogicalKey &key);

} // namespace ostrel
