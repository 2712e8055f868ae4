// SPDX-License-Identifier: MIT
#include "latin_fallback.hpp"

#include <linux/input-event-codes.h>

namespace lumotrace {

namespace {

// Finds the us key for a Latin letter or digit by range check and table lookup, since evdev codes
// follow the rows of the keyboard and not the alphabet.
constexpr unsigned short letter_keys[26] = {
    KEY_A, KEY_B, KEY_C, KEY_D, KEY_E, KEY_F, KEY_G, KEY_H, KEY_I, KEY_J, KEY_K, KEY_L, KEY_M,
    KEY_N, KEY_O, KEY_P, KEY_Q, KEY_R, KEY_S, KEY_T, KEY_U, KEY_V, KEY_W, KEY_X, KEY_Y, KEY_Z,
};

// KEY_0 comes after KEY_9 in evdev's numbering, so adding the digit to KEY_0 would give wrong
// keys.
constexpr unsigned short digit_keys[10] = {
    KEY_0, KEY_1, KEY_2, KEY_3, KEY_4, KEY_5, KEY_6, KEY_7, KEY_8, KEY_9,
};

} // namespace

std::optional<us_key> us_key_of(xkb_keysym_t sym)
{
    if (sym >= XKB_KEY_a && sym <= XKB_KEY_z)
        return us_key{letter_keys[sym - XKB_KEY_a], false};
    // XKB_KEY_C is 2 past XKB_KEY_A, which picks KEY_C with shift.
    if (sym >= XKB_KEY_A && sym <= XKB_KEY_Z)
        return us_key{letter_keys[sym - XKB_KEY_A], true};
    if (sym >= XKB_KEY_0 && sym <= XKB_KEY_9)
        return us_key{digit_keys[sym - XKB_KEY_0], false};
    return std::nullopt;
}

} // namespace lumotrace
