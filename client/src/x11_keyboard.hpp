// SPDX-License-Identifier: MIT
// The X server as the new keyboard meets it: the moment the server has
// added and enabled the keyboard (XInput 2 hierarchy events), and the
// keymap it gives that very device, followed through the XKB notifications
// that a desktop's re-applied settings cause.
#pragma once

#include "lumotrace/keymap.hpp"

#include <xcb/xcb.h>

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

namespace lumotrace {

struct xcb_disconnect_deleter {
    void operator()(xcb_connection_t* c) const { xcb_disconnect(c); }
};
using xcb_connection_handle = std::unique_ptr<xcb_connection_t, xcb_disconnect_deleter>;

class x11_keyboard_watch {
public:
    using clock = std::chrono::steady_clock;

    // Connects to DISPLAY's server and subscribes to its device hierarchy,
    // so that a keyboard added from now on is seen. Null if DISPLAY is
    // unset, names another machine's server, or its server does not answer
    // or lacks XInput 2 or XKB.
    static std::unique_ptr<x11_keyboard_watch> open(std::string device_name);

    // Until a device of the name has been added and enabled, then until its
    // keymap has not changed for the settle: true if so before the deadline.
    bool wait_until_live(clock::time_point deadline, std::chrono::milliseconds settle);

    // The new device's keymap in the active group of the keyboard it is
    // attached to, once the server has enabled it (also when nobody waited
    // for that); before, the core keyboard's.
    keymap current_keymap();

    const std::string& display() const { return display_; }
    std::optional<std::int32_t> device() const { return device_; }

private:
    x11_keyboard_watch(xcb_connection_handle connection, std::string display, std::string device_name);

    // Handles one event; false when the deadline passed first.
    bool next_event(clock::time_point deadline);
    void handle_hierarchy(const xcb_generic_event_t* event);
    std::string device_name(std::int32_t id) const;
    void follow_keymap(std::int32_t id);

    xcb_connection_handle connection_;
    std::string display_;
    std::string device_name_;
    std::uint8_t xinput_opcode_ = 0;
    std::uint8_t xkb_event_base_ = 0;
    std::int32_t core_keyboard_ = -1;
    std::optional<std::int32_t> added_;  // seen added, not yet enabled
    std::optional<std::int32_t> device_; // added and enabled
    std::int32_t attached_to_ = -1;
    clock::time_point last_change_{};
};

} // namespace lumotrace
