// SPDX-License-Identifier: MIT
#include "xkb_text.hpp"

#include <stdexcept>

namespace vm {

namespace {

// Evdev codes are XKB keycodes less 8.
constexpr unsigned evdev_offset = 8;

} // namespace

text_decoder::text_decoder(const std::string& layout, const std::string& variant)
    : context(xkb_context_new(XKB_CONTEXT_NO_ENVIRONMENT_NAMES))
{
    if (!context)
        throw std::runtime_error("xkb_context_new failed");
    xkb_rule_names names{"evdev", "pc105", layout.c_str(), variant.c_str(), ""};
    keymap.reset(xkb_keymap_new_from_names(context.get(), &names, XKB_KEYMAP_COMPILE_NO_FLAGS));
    if (!keymap)
        throw std::runtime_error("no keymap for layout " + layout + " variant \"" + variant + "\"");
    state.reset(xkb_state_new(keymap.get()));
    compose_table.reset(
        xkb_compose_table_new_from_locale(context.get(), "en_US.UTF-8", XKB_COMPOSE_COMPILE_NO_FLAGS));
    if (!compose_table)
        throw std::runtime_error("no Compose table for en_US.UTF-8");
    compose.reset(xkb_compose_state_new(compose_table.get(), XKB_COMPOSE_STATE_NO_FLAGS));
    if (!state || !compose)
        throw std::runtime_error("out of memory for the XKB state");
}

void text_decoder::feed(const key_event& event)
{
    if (event.type != EV_KEY || event.value == 2)
        return;
    xkb_keycode_t key = event.code + evdev_offset;
    if (event.value == 0) {
        xkb_state_update_key(state.get(), key, XKB_KEY_UP);
        return;
    }
    // The symbol of a press comes from the state before the key's own
    // effect on it, as a desktop reads it.
    xkb_keysym_t symbol = xkb_state_key_get_one_sym(state.get(), key);
    char utf8[64] = {};
    if (xkb_compose_state_feed(compose.get(), symbol) == XKB_COMPOSE_FEED_ACCEPTED) {
        switch (xkb_compose_state_get_status(compose.get())) {
        case XKB_COMPOSE_COMPOSING:
            break;
        case XKB_COMPOSE_COMPOSED:
            xkb_compose_state_get_utf8(compose.get(), utf8, sizeof utf8);
            xkb_compose_state_reset(compose.get());
            break;
        case XKB_COMPOSE_CANCELLED:
            // A desktop drops a sequence that leads nowhere.
            xkb_compose_state_reset(compose.get());
            break;
        case XKB_COMPOSE_NOTHING:
            xkb_state_key_get_utf8(state.get(), key, utf8, sizeof utf8);
            break;
        }
    }
    // Modifier keys are ignored by Compose and type no text.
    else {
        xkb_state_key_get_utf8(state.get(), key, utf8, sizeof utf8);
    }
    xkb_state_update_key(state.get(), key, XKB_KEY_DOWN);
    std::string piece = utf8;
    decoded += piece == "\r" ? "\n" : piece;
}

void text_decoder::feed(const event_list& events)
{
    for (const key_event& event : events)
        feed(event);
}

} // namespace vm
