// SPDX-License-Identifier: MIT
// Whether a keymap that a server gave numbers its keys as the server's
// keyboard is read: evdev code + 8. X servers without evdev keycodes (the
// older "xfree86" set) agree on the letters but not on keys like the arrows.
#pragma once

#include <xkbcommon/xkbcommon.h>

#include <string>

namespace lumotrace {

// Throws keymap_error naming what (the keymap's origin) if not.
void check_evdev_keycodes(xkb_keymap* keymap, const std::string& what);

} // namespace lumotrace
