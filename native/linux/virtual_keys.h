// Windows virtual-key codes, the key codes that viewers send, and the X keysyms that stand for them.
#pragma once

#include <X11/X.h>

#include <cstdint>

namespace ostrel::native {

// The keysym for a virtual-key code, or NoSymbol for a code without a meaning here. Letters map to
// their lower-case keysym (the unshifted key), generic modifiers to their left-hand key, and the OEM
// punctuation codes to the characters of their keys on a US layout.
KeySym keysymForVirtualKey(std::uint16_t virtualKey);

// The keysym that types Unicode code point `codePoint`, or NoSymbol for a control character
// without a key of its own.
KeySym keysymForCodePoint(char32_t codePoint);

} // namespace ostrel::native
