// SPDX-License-Identifier: MIT
// The keys of the server's keyboard, as evdev codes.
#pragma once

#include "lumotrace/protocol.hpp"

#include <xkbcommon/xkbcommon.h>

namespace lumotrace {

// The codes that the server's keyboard enables, and no other.
inline bool usable_key(unsigned code)
{
    return protocol::is_enabled_key(code);
}
inline constexpr unsigned last_usable_key = protocol::last_enabled_key;

// XKB numbers keys as the X server did: evdev code + 8.
inline xkb_keycode_t xkb_key(unsigned code)
{
    return code + 8;
}

} // namespace lumotrace
