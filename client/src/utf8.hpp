// SPDX-License-Identifier: MIT
// UTF-8 to characters and back, strictly: overlong forms, surrogates and
// values past U+10FFFF are invalid, like any stray byte.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace lumotrace {

struct text_character {
    // The code point, or the byte itself where valid is false.
    char32_t code_point;
    bool valid;
};

// The character at the start of a text that is not empty, and how many of
// its bytes it takes: one for a byte that starts no valid sequence.
text_character first_character(std::string_view text, std::size_t& length);

// Every character of the text in order; each byte of an invalid sequence
// is one invalid character of its own.
std::vector<text_character> decode_utf8(std::string_view text);

std::string encode_utf8(char32_t code_point);

// C0 and C1 control characters and DEL: no key types them as text.
inline bool control_character(char32_t c)
{
    return c < 0x20 || (c >= 0x7F && c < 0xA0);
}

} // namespace lumotrace
