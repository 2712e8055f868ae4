// SPDX-License-Identifier: MIT
#include "lumotrace/text_errors.hpp"

#include "utf8.hpp"

#include <cstdio>

namespace lumotrace {

namespace {

// A long text may hold many distinct characters a keymap lacks: the
// message names this many and counts the rest.
constexpr std::size_t characters_named = 10;

// U+00E9 'é' at 3 (no key of us makes it), byte 0xFF at 3 (invalid UTF-8),
// U+00F1 'ñ' 5 times, first at 2 (...)
std::string describe(const untypable_character& c)
{
    char code[16];
    std::string text;
    if (c.invalid_utf8) {
        std::snprintf(code, sizeof code, "byte 0x%02X", static_cast<unsigned>(c.code_point));
        text = code;
    } else {
        std::snprintf(code, sizeof code, "U+%04X", static_cast<unsigned>(c.code_point));
        text = code;
        if (!control_character(c.code_point))
            text += " '" + encode_utf8(c.code_point) + "'";
    }
    if (c.count > 1)
        text += " " + std::to_string(c.count) + " times, first";
    return text + " at " + std::to_string(c.position) + " (" + c.reason + ")";
}

std::string message(const std::vector<untypable_character>& characters)
{
    std::size_t total = 0;
    for (const untypable_character& c : characters)
        total += c.count;
    std::string text = "cannot type ";
    if (total > 1)
        text += std::to_string(total) + " characters: ";
    for (std::size_t i = 0; i < characters.size() && i < characters_named; ++i) {
        if (i > 0)
            text += "; ";
        text += describe(characters[i]);
    }
    if (characters.size() > characters_named)
        text += "; and " + std::to_string(characters.size() - characters_named) + " more distinct characters";
    return text;
}

} // namespace

untypable_text::untypable_text(std::vector<untypable_character> characters)
    : std::runtime_error(message(characters)), characters_(std::move(characters))
{
}

} // namespace lumotrace
