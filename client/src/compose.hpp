// SPDX-License-Identifier: MIT
// The Compose table a desktop uses for dead keys: what it makes of a keysym
// alone or of the keysyms of modifier keys, and the characters that only a
// dead-key sequence makes on a keymap.
#pragma once

#include "key_table.hpp"
#include "xkb_handles.hpp"

#include <map>
#include <optional>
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

// The text a sequence just finished makes, whole, however long.
std::string composed_text(xkb_compose_state* state);

// What the desktop's Compose state makes of the modifier keys' keysyms.
// Some it ignores; others (ISO_Level5_Shift in libxkbcommon before 1.6)
// it takes as keys that end any sequence in progress, and Multi_key or a
// dead key would start one.
struct compose_effect {
    bool inert = true;   // starts and makes nothing from a fresh state
    bool ignored = true; // leaves a sequence in progress alone
};
compose_effect effect_of(xkb_compose_table* compose, const std::vector<xkb_keysym_t>& keysyms);

// What a desktop makes of the keysym alone, Compose table first: no text
// while it starts a sequence, and a one-keysym sequence's text instead of
// the keysym's own (Arabic lam-alef ligatures become two letters).
struct typed_alone {
    bool composing = false;
    std::optional<std::string> composed;
};
typed_alone type_alone(xkb_compose_table* compose, xkb_keysym_t sym);

struct dead_key_sequences {
    // For every character that no key message makes but a sequence of them
    // does (a dead key, or several, or Multi_key, then a base): the
    // messages, the shortest sequence first, then the fewest modifiers,
    // then the lowest codes.
    std::map<char32_t, key_messages> sequences;
    // The same for texts of several characters that a sequence makes and
    // that have no composed form (a letter and a combining mark).
    std::map<std::u32string, key_messages> texts;
    // The characters that only sequences with a keysym no key message
    // makes would give, and why that keysym cannot be typed.
    std::map<char32_t, std::string> reasons;
};

// Sequences of any length the table holds: listed by libxkbcommon where it
// can (1.6 and later), else searched breadth first, every prefix of the
// table's sequences that the keymap's keysyms spell fed once with each
// keysym. The same results either way.
dead_key_sequences find_compositions(xkb_compose_table* table, const key_table& keys);

} // namespace lumotrace
