// SPDX-License-Identifier: MIT
// The text that a desktop with an XKB keymap sees in a keyboard's events:
// libxkbcommon's state and the locale's Compose table, fed key by key in
// the order the events arrive. Independent of the client library, so that a
// fault of the library cannot hide behind the same fault here.
#pragma once

#include "evdev.hpp"

#include <xkbcommon/xkbcommon-compose.h>
#include <xkbcommon/xkbcommon.h>

#include <memory>
#include <string>

namespace vm {

class text_decoder {
public:
    // Rules evdev, model pc105, one layout; Compose from en_US.UTF-8, the
    // locale that a desktop without a table of its own falls back to.
    text_decoder(const std::string& layout, const std::string& variant);

    // Events other than key presses and releases are ignored; a Return
    // reads as "\n".
    void feed(const key_event& event);
    void feed(const event_list& events);

    const std::string& text() const { return decoded; }

private:
    template <typename T, void (*release)(T*)>
    struct deleter {
        void operator()(T* p) const { release(p); }
    };
    template <typename T, void (*release)(T*)>
    using handle = std::unique_ptr<T, deleter<T, release>>;

    handle<xkb_context, xkb_context_unref> context;
    handle<xkb_keymap, xkb_keymap_unref> keymap;
    handle<xkb_state, xkb_state_unref> state;
    handle<xkb_compose_table, xkb_compose_table_unref> compose_table;
    handle<xkb_compose_state, xkb_compose_state_unref> compose;
    std::string decoded;
};

} // namespace vm
