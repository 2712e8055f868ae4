// SPDX-License-Identifier: MIT
// What the mapper throws when a text, a chord or a keymap cannot be used.
#pragma once

#include <cstddef>
#include <stdexcept>
#include <string>
#include <vector>

namespace lumotrace {

// The keymap does not compile from the names given, or a Compose table
// needed for it does not load. what(): "cannot compile the keymap LAYOUT..."
class keymap_error : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// The reason given for a byte that is not part of valid UTF-8.
inline constexpr const char* invalid_utf8_reason = "invalid UTF-8";

// One character of a text that the keymap cannot type. position counts the
// characters of the text from 1 (an invalid UTF-8 byte counts as one);
// code_point is the byte itself for invalid UTF-8.
struct untypable_character {
    char32_t code_point;
    std::size_t position;
    std::string reason;
};

// A text with characters the keymap cannot type; nothing of it is typed.
// what(): "cannot type U+00E9 'é' at 3 (no key of us makes it)", or for
// several "cannot type 2 characters: U+00E9 'é' at 3 (...); byte 0xFF at 5
// (invalid UTF-8)". Control characters are named by code point only.
class untypable_text : public std::runtime_error {
public:
    explicit untypable_text(std::vector<untypable_character> characters);
    const std::vector<untypable_character>& characters() const { return characters_; }

private:
    std::vector<untypable_character> characters_;
};

// A chord with a name that is no modifier, keysym, key name or code, or
// that is not names joined by '+': a usage error.
class unknown_key_name : public std::invalid_argument {
public:
    using std::invalid_argument::invalid_argument;
};

// A chord with a key that exists but that the server's keyboard cannot
// press (Super, for one), or a keysym no usable key makes.
class untypable_key : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

} // namespace lumotrace
