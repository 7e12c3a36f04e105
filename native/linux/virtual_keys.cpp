/*
 * Turns Windows virtual-key codes and UTF-8 text into X keysyms by arithmetic and fixed tables,
 * with no X connection and no shared state, so a result never depends on the layout in use. Key
 * codes go through keysymForVirtualKey, which names a key by its unshifted symbol; text goes
 * through keysymsForText, which decodes it and passes each character to keysymForCodePoint.
 * NoSymbol marks input without a keysym, and one such character rejects the whole text. The XK_
 * macros select the groups that keysymdef.h defines, so they must stay above its include.
 */
#include "virtual_keys.h"

#include "utf8.h"

#define XK_MISCELLANY
#define XK_LATIN1
#define XK_XKB_KEYS
#include <X11/XF86keysym.h>
#include <X11/keysymdef.h>

namespace ostrel::native {

// Codes whose keysyms run in the same order are computed as an offset from the first of the run;
// the switch handles the rest, and its cases do not overlap those runs.
KeySym keysymForVirtualKey(std::uint16_t vk)
{
    if (vk >= '0' && vk <= '9')
        return XK_0 + (vk - '0');
    // The codes equal ASCII capitals but the result is lower case: 0x43 ('C') gives XK_a + 2,
    // which is XK_c. A capital needs Shift as a key of its own.
    if (vk >= 'A' && vk <= 'Z')
        return XK_a + (vk - 'A');
    if (vk >= 0x60 && vk <= 0x69) // VK_NUMPAD0..9
        return XK_KP_0 + (vk - 0x60);
    if (vk >= 0x70 && vk <= 0x87) // VK_F1..F24
        return XK_F1 + (vk - 0x70);
    switch (vk) {
    case 0x08: return XK_BackSpace;
    case 0x09: return XK_Tab;
    case 0x0C: return XK_Clear;
    case 0x0D: return XK_Return;
    // The generic code and the left-hand code 0xA0 give the same keysym, so a press sent as one
    // and a release sent as the other meet on the same key.
    case 0x10: return XK_Shift_L;    // VK_SHIFT
    case 0x11: return XK_Control_L;  // VK_CONTROL
    case 0x12: return XK_Alt_L;      // VK_MENU
    case 0x13: return XK_Pause;
    case 0x14: return XK_Caps_Lock;
    case 0x1B: return XK_Escape;
    case 0x20: return XK_space;
    case 0x21: return XK_Prior;
    case 0x22: return XK_Next;
    case 0x23: return XK_End;
    case 0x24: return XK_Home;
    case 0x25: return XK_Left;
    case 0x26: return XK_Up;
    case 0x27: return XK_Right;
    case 0x28: return XK_Down;
    case 0x29: return XK_Select;
    case 0x2A: return XK_Print;      // VK_PRINT
    case 0x2B: return XK_Execute;
    case 0x2C: return XK_Print;      // VK_SNAPSHOT
    case 0x2D: return XK_Insert;
    case 0x2E: return XK_Delete;
    case 0x2F: return XK_Help;
    case 0x5B: return XK_Super_L;    // VK_LWIN
    case 0x5C: return XK_Super_R;    // VK_RWIN
    case 0x5D: return XK_Menu;       // VK_APPS
    case 0x5F: return XF86XK_Sleep;
    case 0x6A: return XK_KP_Multiply;
    case 0x6B: return XK_KP_Add;
    case 0x6C: return XK_KP_Separator;
    case 0x6D: return XK_KP_Subtract;
    case 0x6E: return XK_KP_Decimal;
    case 0x6F: return XK_KP_Divide;
    case 0x90: return XK_Num_Lock;
    case 0x91: return XK_Scroll_Lock;
    case 0xA0: return XK_Shift_L;
    case 0xA1: return XK_Shift_R;
    case 0xA2: return XK_Control_L;
    case 0xA3: return XK_Control_R;
    case 0xA4: return XK_Alt_L;
    case 0xA5: return XK_Alt_R;
    case 0xA6: return XF86XK_Back;
    case 0xA7: return XF86XK_Forward;
    case 0xA8: return XF86XK_Refresh;
    case 0xA9: return XF86XK_Stop;
    case 0xAA: return XF86XK_Search;
    case 0xAB: return XF86XK_Favorites;
    case 0xAC: return XF86XK_HomePage;
    case 0xAD: return XF86XK_AudioMute;
    case 0xAE: return XF86XK_AudioLowerVolume;
    case 0xAF: return XF86XK_AudioRaiseVolume;
    case 0xB0: return XF86XK_AudioNext;
    case 0xB1: return XF86XK_AudioPrev;
    case 0xB2: return XF86XK_AudioStop;
    case 0xB3: return XF86XK_AudioPlay;
    case 0xB4: return XF86XK_Mail;
    case 0xB5: return XF86XK_AudioMedia;
    case 0xB6: return XF86XK_Launch0;
    case 0xB7: return XF86XK_Launch1;
    case 0xBA: return XK_semicolon;    // VK_OEM_1
    // Names the key, not the shifted character: plus on a US layout is this key with Shift held.
    case 0xBB: return XK_equal;        // VK_OEM_PLUS
    case 0xBC: return XK_comma;        // VK_OEM_COMMA
    case 0xBD: return XK_minus;        // VK_OEM_MINUS
    case 0xBE: return XK_period;       // VK_OEM_PERIOD
    case 0xBF: return XK_slash;        // VK_OEM_2
    case 0xC0: return XK_grave;        // VK_OEM_3
    case 0xDB: return XK_bracketleft;  // VK_OEM_4
    case 0xDC: return XK_backslash;    // VK_OEM_5
    case 0xDD: return XK_bracketright; // VK_OEM_6
    case 0xDE: return XK_apostrophe;   // VK_OEM_7
    case 0xE2: return XK_less;         // VK_OEM_102, the extra key of ISO keyboards
    default: return NoSymbol;
    }
}

KeySym keysymForCodePoint(char32_t cp)
{
    switch (cp) {
    case U'\n':
    case U'\r': return XK_Return;
    case U'\t': return XK_Tab;
    case U'\b': return XK_BackSpace;
    default: break;
    }
    // Covers the remaining C0 controls, DEL and the C1 range 0x80 to 0x9F. This must follow the
    // switch, or Return, Tab and BackSpace would be refused here.
    if (cp < 0x20 || (cp >= 0x7f && cp < 0xa0))
        return NoSymbol;
    // Latin-1 keysyms equal their code points; every other character has the Unicode keysym range.
    if (cp < 0x100)
        return KeySym(cp);
    // For example, the euro sign U+20AC becomes 0x010020AC.
    return KeySym(0x01000000u | cp);
}

// An empty decoded text gives an empty vector, which callers must tell apart from nullopt, the
// refusal.
std::optional<std::vector<TypedCharacter>> keysymsForText(const char *utf8)
{
    const std::optional<std::u32string> decoded = decodeTypedText(utf8);
    if (!decoded)
        return std::nullopt;
    std::vector<TypedCharacter> characters;
    characters.reserve(decoded->size());
    for (const char32_t cp : *decoded) {
        const KeySym sym = keysymForCodePoint(cp);
        // Characters gathered so far are dropped with the vector, so a caller never receives half
        // a text.
        if (sym == NoSymbol)
            return std::nullopt;
        characters.push_back({cp, sym});
    }
    return characters;
}

} // namespace ostrel::native
