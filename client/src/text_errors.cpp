// SPDX-License-Identifier: MIT
#include "lumotrace/text_errors.hpp"

#include "utf8.hpp"

#include <cstdio>

namespace lumotrace {

namespace {

bool control(char32_t c)
{
    return c < 0x20 || (c >= 0x7F && c < 0xA0);
}

// U+00E9 'é' at 3 (no key of us makes it), or byte 0xFF at 3 (invalid UTF-8)
std::string describe(const untypable_character& c)
{
    char code[16];
    std::string text;
    if (c.reason == invalid_utf8_reason) {
        std::snprintf(code, sizeof code, "byte 0x%02X", static_cast<unsigned>(c.code_point));
        text = code;
    } else {
        std::snprintf(code, sizeof code, "U+%04X", static_cast<unsigned>(c.code_point));
        text = code;
        if (!control(c.code_point))
            text += " '" + encode_utf8(c.code_point) + "'";
    }
    return text + " at " + std::to_string(c.position) + " (" + c.reason + ")";
}

std::string message(const std::vector<untypable_character>& characters)
{
    std::string text = "cannot type ";
    if (characters.size() > 1)
        text += std::to_string(characters.size()) + " characters: ";
    for (std::size_t i = 0; i < characters.size(); ++i) {
        if (i > 0)
            text += "; ";
        text += describe(characters[i]);
    }
    return text;
}

} // namespace

untypable_text::untypable_text(std::vector<untypable_character> characters)
    : std::runtime_error(message(characters)), characters_(std::move(characters))
{
}

} // namespace lumotrace
