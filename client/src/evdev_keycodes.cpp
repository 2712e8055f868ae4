// SPDX-License-Identifier: MIT
#include "evdev_keycodes.hpp"

#include "lumotrace/keymap.hpp"
#include "usable_keys.hpp"

#include <linux/input-event-codes.h>

namespace lumotrace {

void check_evdev_keycodes(xkb_keymap* keymap, const std::string& what)
{
    // A letter, the Return key and two keys whose codes the older sets
    // number differently (Up is 98 in xfree86's, Right Ctrl 109).
    struct named_key {
        const char* name;
        unsigned evdev;
    };
    static constexpr named_key keys[] = {
        {"AC01", KEY_A}, {"RTRN", KEY_ENTER}, {"UP", KEY_UP}, {"RCTL", KEY_RIGHTCTRL}};
    for (const named_key& key : keys) {
        const xkb_keycode_t code = xkb_keymap_key_by_name(keymap, key.name);
        if (code != xkb_key(key.evdev))
            throw keymap_error("the keymap of " + what + " does not number its keys as evdev does (<" + key.name +
                               "> is " + (code == XKB_KEYCODE_INVALID ? std::string("missing") : std::to_string(code)) +
                               ", not " + std::to_string(xkb_key(key.evdev)) +
                               "), which the server's keyboard needs");
    }
}

} // namespace lumotrace
