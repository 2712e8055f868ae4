// SPDX-License-Identifier: MIT
#include "xkb_desktop.hpp"

#include <stdexcept>

namespace lumotrace::testing {

// Plays key messages through libxkbcommon to find the text they make, and encodes single code
// points as UTF-8. The constructor compiles the keymap and, if a locale is given, a Compose table;
// type builds new states from them on each call, so no modifier or pending sequence carries over.
// utf8 picks one to four bytes by the size of the code point: U+00FC becomes C3 BC.
std::string utf8(char32_t c)
{
    std::string out;
    if (c < 0x80) {
        out += static_cast<char>(c);
    } else if (c < 0x800) {
        out += static_cast<char>(0xC0 | (c >> 6));
        out += static_cast<char>(0x80 | (c & 0x3F));
    } else if (c < 0x10000) {
        out += static_cast<char>(0xE0 | (c >> 12));
        out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (c & 0x3F));
    } else {
        out += static_cast<char>(0xF0 | (c >> 18));
        out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
        out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (c & 0x3F));
    }
    return out;
}

xkb_desktop::xkb_desktop(const keymap_names& names, const std::string& compose_locale)
{
    // Keeps the XKB_DEFAULT_* environment variables from filling in names that are left empty, so
    // the keymap depends on the arguments alone.
    context_.reset(xkb_context_new(XKB_CONTEXT_NO_ENVIRONMENT_NAMES));
    xkb_context_set_log_level(context_.get(), XKB_LOG_LEVEL_CRITICAL);
    const xkb_rule_names rules{"evdev", "pc105", names.layout.c_str(), names.variant.c_str(), names.options.c_str()};
    keymap_.reset(xkb_keymap_new_from_names(context_.get(), &rules, XKB_KEYMAP_COMPILE_NO_FLAGS));
    if (!compose_locale.empty())
        compose_.reset(xkb_compose_table_new_from_locale(context_.get(), compose_locale.c_str(),
                                                         XKB_COMPOSE_COMPILE_NO_FLAGS));
    // A null Compose table is an error only if a locale was asked for; type works without one.
    if (!keymap_ || (!compose_locale.empty() && !compose_))
        throw std::runtime_error("the test's desktop cannot compile " + names.layout + "(" + names.variant + ")");
}

std::string xkb_desktop::type(const key_messages& messages) const
{
    xkb_state* state = xkb_state_new(keymap_.get());
    xkb_compose_state* compose =
        compose_ ? xkb_compose_state_new(compose_.get(), XKB_COMPOSE_STATE_NO_FLAGS) : nullptr;
    std::string text;
    char buffer[64];
    for (const key_message& message : messages) {
        for (unsigned short code : message) {
            // XKB keycodes for evdev are the kernel's codes plus 8: code 30 becomes key 38.
            const xkb_keycode_t key = code + 8;
            const xkb_keysym_t sym = xkb_state_key_get_one_sym(state, key);
            bool plain = true;
            // Modifier keysyms are ignored by the feed, so Shift in the middle of a sequence does
            // not break it.
            if (compose && xkb_compose_state_feed(compose, sym) == XKB_COMPOSE_FEED_ACCEPTED) {
                switch (xkb_compose_state_get_status(compose)) {
                case XKB_COMPOSE_COMPOSING:
                // The key that breaks a sequence is swallowed and makes no text of its own.
                case XKB_COMPOSE_CANCELLED:
                    plain = false;
                    break;
                case XKB_COMPOSE_COMPOSED:
                    xkb_compose_state_get_utf8(compose, buffer, sizeof buffer);
                    text += buffer;
                    plain = false;
                    break;
                case XKB_COMPOSE_NOTHING:
                    break;
                }
            }
            if (plain) {
                xkb_state_key_get_utf8(state, key, buffer, sizeof buffer);
                text += buffer;
            }
            // Applied after the key's text is read, so a modifier acts on the keys that follow it
            // in the message: {42, 30} is Shift, then a shifted key 30.
            xkb_state_update_key(state, key, XKB_KEY_DOWN);
        }
        for (unsigned short code : message)
            xkb_state_update_key(state, code + 8, XKB_KEY_UP);
    }
    // Each pressed key has been released by now, so modifiers or a group still in effect come from
    // a lock or latch.
    if (xkb_state_serialize_mods(state, XKB_STATE_MODS_EFFECTIVE) != 0 ||
        xkb_state_serialize_layout(state, XKB_STATE_LAYOUT_EFFECTIVE) != 0 ||
        (compose && xkb_compose_state_get_status(compose) == XKB_COMPOSE_COMPOSING))
        text += "<state left behind>";
    xkb_compose_state_unref(compose);
    xkb_state_unref(state);
    return text;
}

} // namespace lumotrace::testing
