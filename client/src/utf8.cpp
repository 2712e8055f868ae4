// SPDX-License-Identifier: MIT
#include "utf8.hpp"

namespace lumotrace {

namespace {

// Converts between UTF-8 and code points. Decoding reads the length from the first byte, gathers
// six bits from each continuation byte and then checks the range of the result. On failure a
// single byte is consumed and marked invalid, so decoding moves forward on any input. Encoding
// does the reverse split and makes no such checks.
bool continuation(unsigned char byte)
{
    return (byte & 0xC0) == 0x80;
}

// The length of the valid sequence at the start of bytes and its code
// point; 0 if the first byte starts no valid sequence.
std::size_t decode_one(std::string_view bytes, char32_t& code_point)
{
    // Needs at least one byte; the callers see to that.
    const auto first = static_cast<unsigned char>(bytes[0]);
    std::size_t length;
    char32_t minimum;
    if (first < 0x80) {
        code_point = first;
        return 1;
    } else if ((first & 0xE0) == 0xC0) {
        // C3 A9 starts with 3, then becomes 3 << 6 | 0x29 = 0xE9. The minimum is the smallest
        // value that needs this length.
        length = 2, minimum = 0x80, code_point = first & 0x1F;
    } else if ((first & 0xF0) == 0xE0) {
        length = 3, minimum = 0x800, code_point = first & 0x0F;
    } else if ((first & 0xF8) == 0xF0) {
        length = 4, minimum = 0x10000, code_point = first & 0x07;
    } else {
        return 0;
    }
    if (bytes.size() < length)
        return 0;
    for (std::size_t i = 1; i < length; ++i) {
        const auto byte = static_cast<unsigned char>(bytes[i]);
        if (!continuation(byte))
            return 0;
        code_point = (code_point << 6) | (byte & 0x3F);
    }
    // The minimum rejects overlong forms: C0 AF would decode to 0x2F, which fits in one byte.
    if (code_point < minimum || code_point > 0x10FFFF || (code_point >= 0xD800 && code_point <= 0xDFFF))
        return 0;
    return length;
}

} // namespace

text_character first_character(std::string_view text, std::size_t& length)
{
    char32_t code_point = 0;
    length = decode_one(text, code_point);
    if (length == 0) {
        length = 1;
        // Takes the byte from the text, since a failed decode may have left a partial value in
        // code_point.
        return {static_cast<unsigned char>(text[0]), false};
    }
    return {code_point, true};
}

std::vector<text_character> decode_utf8(std::string_view text)
{
    std::vector<text_character> characters;
    while (!text.empty()) {
        std::size_t length;
        characters.push_back(first_character(text, length));
        text.remove_prefix(length);
    }
    return characters;
}

// Expects a valid code point: a surrogate would be encoded as three bytes that decode_utf8
// rejects. U+20AC becomes E2 82 AC.
std::string encode_utf8(char32_t c)
{
    std::string out;
    if (c < 0x80) {
        out += static_cast<char>(c);
    } else if (c < 0x800) {
        out += static_cast<char>(0xC0 | (c >> 6));
        out += static_cast<char>(0x80 | (c & 0x3F));
    } else if (c < 0x10000) {
        out += static_cast<char>(0xE0 | (c >> 12));
        out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (c & 0x3F));
    } else {
        out += static_cast<char>(0xF0 | (c >> 18));
        out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
        out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (c & 0x3F));
    }
    return out;
}

} // namespace lumotrace
