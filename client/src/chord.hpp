// SPDX-License-Identifier: MIT
// Chords such as "ctrl+alt+Delete" as one key message.
#pragma once

#include "key_table.hpp"

#include <string>
#include <string_view>
#include <vector>

namespace lumotrace {

// layout names the keymap in messages ("de", "us(dvorak)").
key_message chord_message(const key_table& keys, std::string_view chord, const std::string& layout);

// What chord_message chose that the chord does not say (a Latin letter
// pressed on its key on us), one line each.
std::vector<std::string> chord_notes(const key_table& keys, std::string_view chord, const std::string& layout);

} // namespace lumotrace
