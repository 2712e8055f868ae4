// SPDX-License-Identifier: MIT
// Shortcuts on layouts without Latin letters (ru, el, ...): desktops bind
// Ctrl+C there to the key that types c on us, and so does a chord.
#pragma once

#include <xkbcommon/xkbcommon.h>

#include <optional>

namespace lumotrace {

struct us_key {
    unsigned short code;
    bool shift; // an upper-case letter
};

// The key that types the keysym on us, for the Latin letters a-z and A-Z
// and the digits 0-9; nothing for any other keysym.
std::optional<us_key> us_key_of(xkb_keysym_t sym);

} // namespace lumotrace
