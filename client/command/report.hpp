// SPDX-License-Identifier: MIT
// What --verbose says on standard error: the keymap and the socket chosen,
// and at the end what was typed in what time.
#pragma once

#include "command_line.hpp"

#include <cstddef>
#include <string>

namespace lumotrace::command {

// "keymap: rules evdev, model pc105, layout de (from --layout), variant
// none, options none"; for a keymap a server gave, where from. choice, if
// the names were given, says where the variant and options came from.
std::string keymap_report(const keymap_origin& origin, const keymap_choice* choice);

// "socket: PATH (from --socket)", or the environment, or the service's.
std::string socket_report(const command_line& line);

struct typing_totals {
    std::size_t characters = 0; // of texts and lines
    std::size_t chords = 0;
    std::size_t messages = 0;
    std::size_t events = 0;
};

// "typed 5 characters and 1 chord: 6 key messages, 24 events in 0.62 s";
// "printed" for a dry run.
std::string totals_report(const typing_totals& totals, bool dry_run, double seconds);

// The characters of a UTF-8 text: the bytes that begin one.
std::size_t character_count(const std::string& utf8);

} // namespace lumotrace::command
