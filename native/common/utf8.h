// Strict UTF-8 decoding and UTF-16 encoding for the few texts the core handles itself.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace ostrel::native {

// Code points of `text`, or nothing when it is not well-formed UTF-8 (overlong forms, surrogates
// and values above U+10FFFF are refused).
std::optional<std::u32string> decodeUtf8(std::string_view text);

// The characters of typed text: `text` decoded as above, with each Windows line break ("\r\n")
// folded into one "\n", since it is one press of Enter. Nothing for a null or malformed text.
std::optional<std::u32string> decodeTypedText(const char *text);

// UTF-16 code units of well-formed UTF-8 `text`; bytes that do not decode count as U+FFFD.
std::u16string utf8ToUtf16(std::string_view text);

} // namespace ostrel::native
