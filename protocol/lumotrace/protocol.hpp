// SPDX-License-Identifier: MIT
// What the server and its clients agree on, in one place: the datagram
// limit, the keyboard's key codes and identity, the service's socket path.
// Standard C++ only, so that every program of the project and every program
// built on the client library can include it.
#pragma once

#include <cstddef>
#include <iterator>

namespace lumotrace::protocol {

// The most bytes of one key message that the server takes; the rest of a
// longer datagram is cut off before it is read.
inline constexpr std::size_t max_datagram_size = 16384;

// The key codes (Linux evdev codes) that the server's keyboard enables, in
// the order it enables them: KEY_ESC..KEY_KP0 and KEY_ZENKAKUHANKAKU..
// KEY_PAUSE. The kernel drops events of any other code.
struct key_range {
    unsigned first;
    unsigned last;
};
inline constexpr key_range enabled_key_ranges[] = {{1, 82}, {85, 119}};
inline constexpr unsigned last_enabled_key = enabled_key_ranges[std::size(enabled_key_ranges) - 1].last;

constexpr bool is_enabled_key(unsigned code)
{
    for (const key_range& range : enabled_key_ranges)
        if (code >= range.first && code <= range.last)
            return true;
    return false;
}

// The virtual keyboard's name and identity, as the kernel shows them.
inline constexpr char device_name[] = "lumotrace-keyboard";
inline constexpr unsigned short device_bustype = 0x03; // BUS_USB
inline constexpr unsigned short device_vendor = 0x0c40;
inline constexpr unsigned short device_product = 0x800a;
inline constexpr unsigned short device_version = 1;

// Where the packaged service listens.
inline constexpr char service_socket_path[] = "/run/lumotrace/lumotrace.socket";

} // namespace lumotrace::protocol
