// SPDX-License-Identifier: MIT
// The keymap a Wayland compositor gives its clients for the seat's
// keyboards (wl_keyboard.keymap): one keymap for all keyboards of a seat,
// the server's new one too.
#pragma once

#include <optional>
#include <string>

namespace lumotrace {

// The first seat's keymap in XKB's text format, from WAYLAND_DISPLAY's
// compositor. Empty if no compositor answers or no seat has a keyboard;
// throws keymap_error for a keymap that cannot be read.
std::optional<std::string> wayland_seat_keymap();

} // namespace lumotrace
