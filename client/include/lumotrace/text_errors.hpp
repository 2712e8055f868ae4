// SPDX-License-Identifier: MIT
// What keymap::map_text throws for a text it cannot type.
#pragma once

#include <cstddef>
#include <stdexcept>
#include <string>
#include <vector>

namespace lumotrace {

// A character of a text that the keymap cannot type, or a byte that is not
// part of valid UTF-8. position counts the characters of the text as given
// from 1 (after a byte order mark at its start; an invalid byte counts as
// one) and is that of its first occurrence; count is how often it occurs.
// A character that NFC composed from several (e and U+0301 into é) is at
// the position of the first of them.
struct untypable_character {
    // The code point, or the byte itself for invalid UTF-8.
    char32_t code_point;
    std::size_t position;
    std::string reason;
    bool invalid_utf8 = false;
    std::size_t count = 1;
};

// A text with characters the keymap cannot type; nothing of it is typed.
// characters(): each distinct one once, in the order of their first
// positions. what(): "cannot type U+00E9 'é' at 3 (no key of us makes
// it)", or for several "cannot type 2 characters: U+00E9 'é' at 3, 2 times
// (...); byte 0xFF at 5 (invalid UTF-8)", naming the first 10 and then
// "and N more". Control characters are named by code point only.
class untypable_text : public std::runtime_error {
public:
    explicit untypable_text(std::vector<untypable_character> characters);
    const std::vector<untypable_character>& characters() const { return characters_; }

private:
    std::vector<untypable_character> characters_;
};

} // namespace lumotrace
