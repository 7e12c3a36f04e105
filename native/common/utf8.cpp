/*
 * Walks UTF-8 bytes with one shared decoder that returns a code point and always moves the index
 * forward, so both loops over it end. The strict path gives up at the first ill-formed sequence,
 * while the UTF-16 path puts in a replacement and carries on. Typed text takes the strict path,
 * then has its line breaks folded in place.
 */
#include "utf8.h"

namespace ostrel::native {
namespace {

// Decodes one code point at `i`, advancing it; nothing for an ill-formed sequence (then `i` moves
// past the first byte only).
std::optional<char32_t> next(std::string_view text, std::size_t &i)
{
    const auto byte = [&](std::size_t k) { return static_cast<unsigned char>(text[k]); };
    const unsigned char lead = byte(i);
    int extra;
    char32_t cp;
    char32_t minimum;
    if (lead < 0x80) {
        ++i;
        return lead;
    } else if ((lead & 0xe0) == 0xc0) {
        extra = 1, cp = lead & 0x1f, minimum = 0x80;
    } else if ((lead & 0xf0) == 0xe0) {
        extra = 2, cp = lead & 0x0f, minimum = 0x800;
    } else if ((lead & 0xf8) == 0xf0) {
        extra = 3, cp = lead & 0x07, minimum = 0x10000;
    } else {
        ++i;
        return std::nullopt;
    }
    // The lead byte needs `extra` more after it, so exactly `extra` bytes left is still too short:
    // E2 82 at the end has 2 left and needs 3.
    if (text.size() - i <= std::size_t(extra)) {
        ++i;
        return std::nullopt;
    }
    for (int k = 1; k <= extra; ++k) {
        const unsigned char c = byte(i + k);
        if ((c & 0xc0) != 0x80) {
            ++i;
            return std::nullopt;
        }
        cp = (cp << 6) | (c & 0x3f);
    }
    // `minimum` catches overlong forms: C0 80 decodes to 0, below 0x80.
    if (cp < minimum || cp > 0x10ffff || (cp >= 0xd800 && cp <= 0xdfff)) {
        ++i;
        return std::nullopt;
    }
    i += extra + 1;
    return cp;
}

} // namespace

std::optional<std::u32string> decodeUtf8(std::string_view text)
{
    std::u32string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size();) {
        const std::optional<char32_t> cp = next(text, i);
        if (!cp)
            return std::nullopt;
        out.push_back(*cp);
    }
    return out;
}

std::optional<std::u32string> decodeTypedText(const char *text)
{
    if (!text)
        return std::nullopt;
    std::optional<std::u32string> decoded = decodeUtf8(text);
    if (!decoded)
        return std::nullopt;
    std::u32string &characters = *decoded;
    // `kept` never passes `i`, so writing in place cannot overwrite an unread character.
    std::size_t kept = 0;
    for (std::size_t i = 0; i < characters.size(); ++i) {
        if (characters[i] == U'\r' && i + 1 < characters.size() && characters[i + 1] == U'\n')
            continue;
        characters[kept++] = characters[i];
    }
    characters.resize(kept);
    return decoded;
}

std::u16string utf8ToUtf16(std::string_view text)
{
    std::u16string out;
    for (std::size_t i = 0; i < text.size();) {
        const char32_t cp = next(text, i).value_or(U'\uFFFD');
        if (cp >= 0x10000) {
            // U+1F600 leaves 0xF600 after the subtraction; its top ten bits give D83D, its low ten
            // DE00.
            out.push_back(char16_t(0xd800 + ((cp - 0x10000) >> 10)));
            out.push_back(char16_t(0xdc00 + ((cp - 0x10000) & 0x3ff)));
        } else {
            out.push_back(char16_t(cp));
        }
    }
    return out;
}

} // namespace ostrel::native
