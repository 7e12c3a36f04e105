#include "viewer/remote_key_table.h"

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
        return (key.nativeKeysym == kKeysymSuperRight || key.nativeKeysym == kKeysymMetaRight) ? 92 : 91;
    default: break;
    }
    if (key.qtKey >= Qt::Key_F1 && key.qtKey <= Qt::Key_F12)
        return quint16(112 + (key.qtKey - Qt::Key_F1));
    return std::nullopt;
}

// Letters, digits and the symbol keys by their character. Qt's key codes for these keys are
// their upper-case Latin-1 characters, and so are the keysyms of Latin-1 after upper-casing.
std::optional<quint16> characterKey(quint32 character)
{
    if (character >= 'a' && character <= 'z')
        character -= 'a' - 'A';
    if ((character >= '0' && character <= '9') || (character >= 'A' && character <= 'Z'))
        return quint16(character);
    switch (character) {
    case ';': return 186;
    case '=': return 187;
    case ',': return 188;
    case '-': return 189;
    case '.': return 190;
    case '/': return 191;
    case '`': return 192;
    case '[': return 219;
    case '\\': return 220;
    case ']': return 221;
    // The quote key: its logical value is '"' in the table the host's codes come from; X and Qt
    // name the unshifted key by its apostrophe.
    case '"':
    case '\'': return 222;
    default: return std::nullopt;
    }
}

} // namespace

std::optional<quint16> virtualKeyFor(const LogicalKey &key)
{
    if (const auto named = namedKey(key))
        return named;
    if (key.keypad)
        return std::nullopt; // "Numpad 1", "Numpad -": typed as text
    if (key.unshiftedKeysym != 0) {
        if (const auto code = characterKey(key.unshiftedKeysym))
            return code;
    }
    // Unknown layout, or a key whose own character has no code (a Cyrillic letter, "ñ", "&" on a
    // French keyboard): Qt's key, which for letters pressed with Control already falls back to
    // the Latin layout.
    return characterKey(quint32(key.qtKey));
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
