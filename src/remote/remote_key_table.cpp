/*
 * Maps a Qt logical key to a Windows virtual-key code in stages, where the first match wins.
 * virtualKeyFor handles letters and digits itself, then hands the rest to namedKey, which tries
 * editing, navigation and modifier keys, then function keys and finally symbols. The keypad flag
 * matters only for digits and symbols, so the place of the keypad check decides which keys have a
 * code. isAlwaysNativeKey is a separate test on the Qt key alone and does not consult the codes.
 */
#include "remote/remote_key_table.h"

#include <Qt>

namespace ostrel {

namespace {

constexpr quint32 kKeysymSuperRight = 0xffec;
constexpr quint32 kKeysymMetaRight = 0xffe8;

std::optional<quint16> namedKey(const LogicalKey &key)
{
    switch (key.qtKey) {
    case Qt::Key_Backspace: return 8;
    case Qt::Key_Tab:
    case Qt::Key_Backtab: return 9; // Qt reports Shift+Tab as its own key
    case Qt::Key_Return:
    case Qt::Key_Enter: return 13;
    case Qt::Key_Shift: return 16;
    case Qt::Key_Control: return 17;
    case Qt::Key_Alt: return 18;
    case Qt::Key_CapsLock: return 20;
    case Qt::Key_Escape: return 27;
    case Qt::Key_Space: return 32;
    case Qt::Key_PageUp: return 33;
    case Qt::Key_PageDown: return 34;
    case Qt::Key_End: return 35;
    case Qt::Key_Home: return 36;
    case Qt::Key_Left: return 37;
    case Qt::Key_Up: return 38;
    case Qt::Key_Right: return 39;
    case Qt::Key_Down: return 40;
    case Qt::Key_Insert: return 45;
    case Qt::Key_Delete: return 46;
    case Qt::Key_Super_L: return 91;
    case Qt::Key_Super_R: return 92;
    case Qt::Key_Meta:
        // Any keysym other than these two, including the default 0, counts as the left key.
        return (key.nativeKeysym == kKeysymSuperRight || key.nativeKeysym == kKeysymMetaRight) ? 92 : 91;
    default: break;
    }
    // Qt numbers the function keys consecutively, so F5 gives 112 + 4 = 116 and F12 gives 123.
    if (key.qtKey >= Qt::Key_F1 && key.qtKey <= Qt::Key_F12)
        return quint16(112 + (key.qtKey - Qt::Key_F1));
    // Must stay below the first switch: keypad Enter and keypad arrows have already returned their
    // codes there, while keypad minus stops here instead of becoming 189.
    if (key.keypad)
        return std::nullopt; // "Numpad 1", "Numpad -": typed as text
    switch (key.qtKey) {
    case Qt::Key_Semicolon: return 186;
    case Qt::Key_Equal: return 187;
    case Qt::Key_Comma: return 188;
    case Qt::Key_Minus: return 189;
    case Qt::Key_Period: return 190;
    case Qt::Key_Slash: return 191;
    case Qt::Key_QuoteLeft: return 192;
    case Qt::Key_BracketLeft: return 219;
    case Qt::Key_Backslash: return 220;
    case Qt::Key_BracketRight: return 221;
    // The quote key: its logical value is '"' in the table the host's codes come from; Qt names
    // the unshifted key by its apostrophe.
    case Qt::Key_QuoteDbl:
    case Qt::Key_Apostrophe: return 222;
    default: return std::nullopt;
    }
}

} // namespace

std::optional<quint16> virtualKeyFor(const LogicalKey &key)
{
    // Qt's codes for letters and digits are their upper-case characters.
    const bool digit = key.qtKey >= Qt::Key_0 && key.qtKey <= Qt::Key_9;
    const bool letter = key.qtKey >= Qt::Key_A && key.qtKey <= Qt::Key_Z;
    // A keypad digit falls through to namedKey, which has no case for it and returns none at its
    // keypad check.
    if (digit && !key.keypad)
        return quint16(key.qtKey);
    if (letter)
        return quint16(key.qtKey);
    return namedKey(key);
}

bool isAlwaysNativeKey(const LogicalKey &key)
{
    switch (key.qtKey) {
    case Qt::Key_Backspace:
    case Qt::Key_Delete:
    case Qt::Key_Return:
    case Qt::Key_Enter:
    case Qt::Key_Tab:
    case Qt::Key_Backtab:
    case Qt::Key_Escape:
    case Qt::Key_Left:
    case Qt::Key_Up:
    case Qt::Key_Right:
    case Qt::Key_Down:
    case Qt::Key_Home:
    case Qt::Key_End:
    case Qt::Key_PageUp:
    case Qt::Key_PageDown:
    case Qt::Key_Insert:
    case Qt::Key_Shift:
    case Qt::Key_Control:
    case Qt::Key_Alt:
    case Qt::Key_Meta:
    case Qt::Key_Super_L:
    case Qt::Key_Super_R:
    case Qt::Key_CapsLock:
        return true;
    default:
        return key.qtKey >= Qt::Key_F1 && key.qtKey <= Qt::Key_F12;
    }
}

} // namespace ostrel
