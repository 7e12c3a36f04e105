// Windows virtual-key codes, the key codes that viewers send, and the X keysyms that stand for them.
#pragma once

#include <X11/X.h>

#include <cstdint>
#include <optional>
#include <vector>

namespace ostrel::native {

// The keysym for a virtual-key code, or NoSymbol for a code without a meaning here. Letters map to
// their lower-case keysym (the unshifted key), generic modifiers to their left-hand key, and the OEM
// punctuation codes to the characters of their keys on a US layout.
KeySym keysymForVirtualKey(std::uint16_t virtualKey);

// The keysym that types Unicode code point `codePoint`, or NoSymbol for a control character
// without a key of its own.
KeySym keysymForCodePoint(char32_t codePoint);

// A typed text's characters, each with the keysym that types it; none when the text is not valid
// UTF-8 or holds a character without a keysym, so nothing of it is typed.
struct TypedCharacter {
    char32_t codePoint;
    KeySym keysym;
};
std::optional<std::vector<TypedCharacter>> keysymsForText(const char *utf8);

} // namespace ostrel::native
