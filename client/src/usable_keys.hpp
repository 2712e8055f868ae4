// SPDX-License-Identifier: MIT
// The keys of the server's keyboard, as evdev codes.
#pragma once

#include <xkbcommon/xkbcommon.h>

namespace lumotrace {

// The server's keyboard enables 1..82 and 85..119 and no other code.
inline bool usable_key(unsigned code)
{
    return (code >= 1 && code <= 82) || (code >= 85 && code <= 119);
}
inline constexpr unsigned last_usable_key = 119;

// XKB numbers keys as the X server did: evdev code + 8.
inline xkb_keycode_t xkb_key(unsigned code)
{
    return code + 8;
}

} // namespace lumotrace
