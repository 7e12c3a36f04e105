// Windows: the active layout is the thread's keyboard layout, which the system switches for the
// focused window; the key's own meaning comes from its virtual key, as Windows' key events carry.
#include "platform/keyboard_layout.h"

#include <windows.h>

namespace ostrel {

namespace {
constexpr quint32 kKeysymSuperLeft = 0xffeb;
constexpr quint32 kKeysymSuperRight = 0xffec;
constexpr quint32 kKeysymUnicodeBase = 0x01000000; // X keysyms outside Latin-1 are this + U+xxxx
} // namespace

std::optional<quint32> unshiftedKeysym(quint32 nativeScanCode, quint32)
{
    // Extended keys (bit 8 of Qt's scan code: arrows, the keypad's Enter and slash, right-hand
    // modifiers) type no character of their own.
    if (nativeScanCode == 0 || nativeScanCode > 0xff)
        return std::nullopt;
    const UINT virtualKey = MapVirtualKeyW(nativeScanCode, MAPVK_VSC_TO_VK_EX);
    if (virtualKey == 0)
        return std::nullopt;
    // The key's character without Shift under the active layout (letters in upper case); the top
    // bit marks a dead key, whose character is still the key's own.
    const UINT character = MapVirtualKeyW(virtualKey, MAPVK_VK_TO_CHAR) & 0x7fffffff;
    if (character < 0x20 || character == 0x7f)
        return std::nullopt;
    const quint32 lower = quint32(QChar::toLower(char32_t(character)));
    return lower < 0x100 ? lower : kKeysymUnicodeBase + lower;
}

std::optional<quint32> waylandUnshiftedKeysym(quint32) { return std::nullopt; }

quint32 keyIdentity(quint32 nativeVirtualKey)
{
    switch (nativeVirtualKey) {
    case VK_LWIN: return kKeysymSuperLeft;
    case VK_RWIN: return kKeysymSuperRight;
    default: return 0;
    }
}

bool typesWithAltGr(Qt::KeyboardModifiers modifiers, const QString &text)
{
    // Windows reports AltGr as Control and Alt held together; a key that then makes a printable
    // character ("@" on a Spanish keyboard) is typing, not a shortcut.
    if ((modifiers & (Qt::ControlModifier | Qt::AltModifier)) != (Qt::ControlModifier | Qt::AltModifier))
        return false;
    if (text.isEmpty())
        return false;
    for (const QChar c : text) {
        if (!c.isPrint())
            return false;
    }
    return true;
}

} // namespace ostrel
