// SPDX-License-Identifier: MIT
// The Compose table a desktop uses for dead keys, and the characters that
// only a dead-key sequence makes on a keymap.
#pragma once

#include "key_table.hpp"
#include "xkb_handles.hpp"

#include <map>
#include <string>
#include <vector>

namespace lumotrace {

// The locale whose Compose table the desktop reads: LC_ALL, else LC_CTYPE,
// else LANG, the first that is set and not empty.
std::string locale_from_environment();

struct compose_table {
    compose_table_handle table;
    // The locale it was loaded for; empty if none loaded.
    std::string locale;
};

// The locale's table; en_US.UTF-8's for the C locale, none set, or a
// locale without one. No table at all if even that is missing.
compose_table load_compose_table(xkb_context* context, const std::string& locale);

struct dead_key_sequences {
    // For every character that no key message makes but a sequence of them
    // does (a dead key, or several, or Multi_key, then a base): the
    // messages, the shortest sequence first, then the fewest modifiers,
    // then the lowest codes.
    std::map<char32_t, std::vector<key_message>> sequences;
    // The characters that only sequences with a keysym no key message
    // makes would give, and why that keysym cannot be typed.
    std::map<char32_t, std::string> reasons;
};

dead_key_sequences find_compositions(xkb_compose_table* table, const key_table& keys);

} // namespace lumotrace
