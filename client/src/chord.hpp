// SPDX-License-Identifier: MIT
// Chords such as "ctrl+alt+Delete" as one key message.
#pragma once

#include "key_table.hpp"

#include <string>
#include <string_view>

namespace lumotrace {

// layout names the keymap in messages ("de", "us(dvorak)").
key_message chord_message(const key_table& keys, std::string_view chord, const std::string& layout);

} // namespace lumotrace
